#include "Ornal/Net/ClientConnectionManager.h"

#include "ServerTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ornal_net_test {
namespace {

using Ornal::Net::ClientConnection;
using Ornal::Net::ClientConnectionInformation;
using Ornal::Net::ClientConnectionManager;

ClientConnectionInformation infoFor(const std::string& address, uint16_t serverPort = 29777) {
    ClientConnectionInformation info;
    info.address = Poco::Net::SocketAddress(address);
    info.serverPort = serverPort;
    return info;
}

std::string loopbackPeer(int port) {
    return "[::1]:" + std::to_string(port);
}

// Records info as an accept does; the connection as a request names it
// (serial 0 when refused).
ClientConnection accept(ClientConnectionManager& manager, ClientConnectionInformation& info) {
    uint64_t serial = 0;
    if (manager.addConnection(info, serial)) {
        info.serial = serial;
    }
    return ClientConnection{info.address, info.localAddress, serial};
}

TEST(ClientConnectionManagerTest, TheTotalLimitAdmits200RecordsAndRefusesThe201st) {
    HostEnvironment env;
    ClientConnectionManager manager;
    EXPECT_EQ(200u, manager.getMaxConnectionCountTotal());
    EXPECT_FALSE(manager.isReadyForConnections());
    manager.notifyServerHasBeenStarted();
    EXPECT_TRUE(manager.isReadyForConnections());
    ClientConnection last;
    for (int port = 1; port <= 200; ++port) {
        // 40 applications of 5 connections each: no share nor the reserve
        // is reached before the total.
        ClientConnectionInformation admitted = infoFor(loopbackPeer(port));
        admitted.peerIdentified = true;
        admitted.peerUid = 1000 + port % 40;
        last = accept(manager, admitted);
        ASSERT_NE(0u, last.serial) << port;
    }
    EXPECT_TRUE(manager.isMaxConnectionCountReached());
    EXPECT_FALSE(manager.addConnection(infoFor(loopbackPeer(201))));
    EXPECT_TRUE(env.waitLog("ClientConnectionManager.addClient: reached maximum number of total connections"));
    ClientConnectionInformation refused = infoFor(loopbackPeer(201));
    EXPECT_EQ(0u, accept(manager, refused).serial);
    ClientConnectionInformation info;
    EXPECT_FALSE(manager.getClientInfo(ClientConnection{refused.address, refused.localAddress, 0}, info));
    EXPECT_TRUE(manager.getClientInfo(last, info));
    manager.removeConnection(Poco::Net::SocketAddress(loopbackPeer(1)));
    EXPECT_FALSE(manager.isMaxConnectionCountReached());
    EXPECT_TRUE(manager.addConnection(infoFor(loopbackPeer(201))));

    ClientConnectionManager::ConnectionLimits none;
    none.maxConnectionCountTotal = 0;
    ClientConnectionManager closed(none);
    EXPECT_TRUE(closed.isMaxConnectionCountReached());
    EXPECT_FALSE(closed.addConnection(infoFor(loopbackPeer(1))));
}

// A connection whose owner cannot be named, local or remote.
ClientConnectionInformation unidentified(int port) {
    if (port % 2 == 0) {
        return infoFor(loopbackPeer(port));
    }
    ClientConnectionInformation external = infoFor("[fd00::7]:" + std::to_string(port));
    external.clientType = 5;
    external.id = "unidentified external client";
    return external;
}

ClientConnectionInformation ofUid(int port, uint32_t uid) {
    ClientConnectionInformation info = infoFor(loopbackPeer(port));
    info.peerIdentified = true;
    info.peerUid = uid;
    return info;
}

// Unnamed connections together are one peer: without that, a program that
// makes its connections unidentified would take every connection.
TEST(ClientConnectionManagerTest, ConnectionsWhoseOwnerCannotBeNamedShareOnePeersShare) {
    HostEnvironment env;
    ClientConnectionManager manager;
    manager.notifyServerHasBeenStarted();
    for (int port = 1; port <= 50; ++port) {
        ClientConnectionInformation info = unidentified(port);
        ASSERT_NE(0u, accept(manager, info).serial) << port;
    }
    for (int port = 51; port <= 52; ++port) {
        ClientConnectionInformation info = unidentified(port);
        EXPECT_EQ(0u, accept(manager, info).serial) << port;
    }
    EXPECT_TRUE(env.waitLog("ClientConnectionManager.addClient: unidentified peers hold(s) the share of 50"));

    ClientConnectionInformation named = ofUid(60, 1000);
    const ClientConnection connection = accept(manager, named);
    ASSERT_NE(0u, connection.serial);
    EXPECT_EQ(1000u, manager.getPeerKey(connection));
    // One that has ended counts as unnamed.
    manager.removeConnection(named.address, named.localAddress, connection.serial);
    EXPECT_EQ(ClientConnectionManager::kUnidentifiedPeer, manager.getPeerKey(connection));
}

// The last tenth of the total is kept for applications with few
// connections; the unnamed ones together are one application there too.
TEST(ClientConnectionManagerTest, TheReserveIsNotOpenToManyUnnamedConnections) {
    HostEnvironment env;
    ClientConnectionManager manager;
    manager.notifyServerHasBeenStarted();
    int port = 1;
    for (uint32_t uid = 1001; uid <= 1004; ++uid) {
        for (int i = 0; i < 45; ++i, ++port) {
            ClientConnectionInformation info = ofUid(port, uid);
            ASSERT_NE(0u, accept(manager, info).serial) << port;
        }
    }
    for (int i = 0; i < 5; ++i, ++port) {
        ClientConnectionInformation info = unidentified(port);
        ASSERT_NE(0u, accept(manager, info).serial) << port;
    }
    ClientConnectionInformation sixth = unidentified(port++);
    EXPECT_EQ(0u, accept(manager, sixth).serial);
    EXPECT_TRUE(env.waitLog("unidentified peers hold(s) 5 connections; the last 20 are kept"));
    ClientConnectionInformation few = ofUid(port++, 2000);
    EXPECT_NE(0u, accept(manager, few).serial);
}

class RecordsHeard : public Ornal::Net::ConnectionObserver {
public:
    void connectionRecordChanged(const ClientConnectionInformation& record) override { heard.push_back(record); }
    std::vector<ClientConnectionInformation> heard;
};

TEST(ClientConnectionManagerTest, ARecordedPeerKeepsItsFirstRecord) {
    HostEnvironment env;
    ClientConnectionManager manager;
    auto observer = std::make_shared<RecordsHeard>();
    manager.addObserver(observer);
    ASSERT_TRUE(manager.addConnection(infoFor(loopbackPeer(7), 1000)));
    EXPECT_TRUE(manager.addConnection(infoFor(loopbackPeer(7), 2000)));
    manager.removeConnection(Poco::Net::SocketAddress(loopbackPeer(7)));
    ASSERT_EQ(1u, observer->heard.size());
    EXPECT_EQ(1000, observer->heard[0].serverPort);
    manager.removeConnection(Poco::Net::SocketAddress(loopbackPeer(7)));
    EXPECT_TRUE(env.waitLog("No connection information found."));
}

// One source address and port towards two local ports is two connections:
// each keeps its own record, and the peer address alone names neither.
TEST(ClientConnectionManagerTest, ConnectionsFromOneSourceToTwoPortsKeepTheirOwnRecords) {
    HostEnvironment env;
    ClientConnectionManager manager;
    ClientConnectionInformation first = infoFor(loopbackPeer(40000), 29777);
    first.localAddress = Poco::Net::SocketAddress("[::1]:29777");
    ClientConnectionInformation second = infoFor(loopbackPeer(40000), 29778);
    second.localAddress = Poco::Net::SocketAddress("[::1]:29778");
    const ClientConnection firstConnection = accept(manager, first);
    const ClientConnection secondConnection = accept(manager, second);
    first.swid = "victim.app";
    first.clientType = 1;
    first.clientId = 40000;
    first.peerIdentified = true;
    ASSERT_TRUE(manager.updateClientData(first));

    ClientConnectionInformation info;
    ASSERT_TRUE(manager.getClientInfo(secondConnection, info));
    EXPECT_EQ("", info.swid);
    EXPECT_FALSE(info.peerIdentified);
    EXPECT_EQ(29778, info.serverPort);
    manager.removeConnection(second.address);  // which of the two?
    EXPECT_TRUE(env.waitLog("[::1]:40000 has several connections; its address alone names none"));
    EXPECT_TRUE(manager.getClientInfo(secondConnection, info));

    manager.removeConnection(second.address, second.localAddress);
    ASSERT_TRUE(manager.getClientInfo(firstConnection, info));
    EXPECT_EQ("victim.app", info.swid);
}

// A peer resets its connection and connects again from the same address and
// port before the program has closed the first socket: the new connection's
// record takes the place of the old one, and the first socket's late close
// leaves it.
TEST(ClientConnectionManagerTest, TheLateCloseOfAnEarlierConnectionLeavesTheRecordOfALaterOneFromTheSameSource) {
    HostEnvironment env;
    ClientConnectionManager manager;
    ClientConnectionInformation first = infoFor(loopbackPeer(40000));
    first.localAddress = Poco::Net::SocketAddress("[::1]:29777");
    first.peerIdentified = true;
    first.peerUid = 1000;
    ClientConnectionInformation later = first;
    later.peerUid = 2000;
    const ClientConnection firstConnection = accept(manager, first);
    const ClientConnection laterConnection = accept(manager, later);
    EXPECT_NE(firstConnection.serial, laterConnection.serial);
    uint32_t uid = 0;
    ASSERT_TRUE(manager.getPeerUid(laterConnection, uid));
    EXPECT_EQ(2000u, uid);
    manager.removeConnection(first.address, first.localAddress, firstConnection.serial);
    ASSERT_TRUE(manager.getPeerUid(laterConnection, uid));
    EXPECT_EQ(2000u, uid);
    manager.removeConnection(later.address, later.localAddress, laterConnection.serial);
    EXPECT_FALSE(manager.getPeerUid(laterConnection, uid));
}

// The requests of a connection reset with data still unread arrive after a
// later connection from the same address and port took its record: none of
// them reads that record, or writes into it, or counts as that client's.
TEST(ClientConnectionManagerTest, AnEndedConnectionsRequestsNeitherReadNorWriteTheRecordOfALaterOneFromItsAddresses) {
    HostEnvironment env;
    ClientConnectionManager manager;
    ClientConnectionInformation hostile = infoFor(loopbackPeer(40000));
    hostile.localAddress = Poco::Net::SocketAddress("[::1]:29777");
    hostile.clientType = 1;  // settled: read without asking the host
    hostile.clientId = 40000;
    hostile.peerIdentified = true;
    hostile.peerUid = 65534;
    ClientConnectionInformation client = hostile;
    client.peerUid = 0;
    const ClientConnection ended = accept(manager, hostile);
    ClientConnectionInformation readBefore;
    ASSERT_TRUE(manager.getClientInfo(ended, readBefore));
    const ClientConnection current = accept(manager, client);
    ASSERT_NE(ended.serial, current.serial);

    ClientConnectionInformation info;
    uint32_t uid = 1;
    EXPECT_FALSE(manager.isCurrent(ended));
    EXPECT_FALSE(manager.getClientInfo(ended, info));
    EXPECT_FALSE(manager.getPeerUid(ended, uid));
    readBefore.swid = "hostile.app";  // read before the later connection came, written after
    EXPECT_FALSE(manager.updateClientData(readBefore));

    EXPECT_TRUE(manager.isCurrent(current));
    ASSERT_TRUE(manager.getClientInfo(current, info));
    EXPECT_EQ("", info.swid);
    info.swid = "client.app";
    EXPECT_TRUE(manager.updateClientData(info));
    ASSERT_TRUE(manager.getPeerUid(current, uid));
    EXPECT_EQ(0u, uid);
    // A connection no listening socket admitted has no record to answer.
    EXPECT_FALSE(manager.getClientInfo(ClientConnection{client.address, client.localAddress, 0}, info));
}

TEST(ClientConnectionManagerTest, ASoftwareIdOnceStoredCannotBeReplacedByAnother) {
    HostEnvironment env;
    ClientConnectionManager manager;
    ClientConnectionInformation update = infoFor(loopbackPeer(9));
    const ClientConnection connection = accept(manager, update);
    update.swid = "app.one";
    update.clientId = 77;  // type and id known: the host is not asked again
    update.clientType = 3;
    EXPECT_TRUE(manager.updateClientData(update));
    update.clientType = 4;
    EXPECT_TRUE(manager.updateClientData(update));  // same software id: the whole record is replaced
    update.swid = "app.two";
    update.clientType = 1;
    EXPECT_FALSE(manager.updateClientData(update));
    EXPECT_TRUE(env.waitLog("Unable to overwrite SWID! Deny update of connection info for [::1]:9"));
    ClientConnectionInformation info;
    ASSERT_TRUE(manager.getClientInfo(connection, info));
    EXPECT_EQ("app.one", info.swid);
    EXPECT_EQ(4u, info.clientType);
    EXPECT_FALSE(manager.updateClientData(infoFor(loopbackPeer(10))));
}

class RecordingObserver : public Ornal::Net::ConnectionObserver {
public:
    void connectionRecordChanged(const ClientConnectionInformation& record) override {
        heard.push_back(record.address.toString() + " " + record.swid);
    }
    std::vector<std::string> heard;
};

// Whoever keeps what it read from a record hears of each record that goes
// or changes, with the record as it was; not of updates that change nothing.
TEST(ClientConnectionManagerTest, ObserversHearOfEveryRecordThatGoesOrChanges) {
    HostEnvironment env;
    ClientConnectionManager manager;
    auto observer = std::make_shared<RecordingObserver>();
    manager.addObserver(observer);
    manager.addObserver(observer);  // once is enough
    ClientConnectionInformation first = infoFor(loopbackPeer(1));
    first.localAddress = Poco::Net::SocketAddress("[::1]:29777");
    ASSERT_NE(0u, accept(manager, first).serial);
    ASSERT_TRUE(manager.addConnection(infoFor(loopbackPeer(2))));
    EXPECT_TRUE(observer->heard.empty());

    first.swid = "app.one";
    ASSERT_TRUE(manager.updateClientData(first));
    ASSERT_TRUE(manager.updateClientData(first));  // the same record again
    first.swid = "app.two";
    EXPECT_FALSE(manager.updateClientData(first));  // refused
    first.swid = "app.one";
    first.peerIdentified = true;
    ASSERT_TRUE(manager.updateClientData(first));
    manager.removeConnection(first.address, first.localAddress);
    manager.removeConnection(first.address, first.localAddress);  // gone already
    manager.removeConnection(Poco::Net::SocketAddress(loopbackPeer(2)));
    const std::vector<std::string> expected = {"[::1]:1 ", "[::1]:1 app.one", "[::1]:1 app.one", "[::1]:2 "};
    EXPECT_EQ(observer->heard, expected);

    // Held weakly: an observer that is gone is not called.
    observer.reset();
    ASSERT_TRUE(manager.addConnection(infoFor(loopbackPeer(3))));
    manager.removeConnection(Poco::Net::SocketAddress(loopbackPeer(3)));
}

TEST(ClientConnectionManagerTest, ClientDataComesFromTheHostUntilItNamesTypeAndId) {
    HostEnvironment env(0);
    ClientConnectionManager manager;
    ClientConnectionInformation admitted = infoFor(loopbackPeer(4321));
    const ClientConnection connection = accept(manager, admitted);
    ClientConnectionInformation info;
    EXPECT_EQ("[::1]:4321 - id , type 0, srv port 29777", infoFor(loopbackPeer(4321)).toString());
    ASSERT_TRUE(manager.getClientInfo(connection, info));
    ASSERT_TRUE(manager.getClientInfo(connection, info));
    EXPECT_EQ(2u, ornal_testhost_call_count(env.host.get(), ORNAL_CB_SYNC_REQUEST));  // type 0: asked again
    EXPECT_TRUE(env.waitLog("ClientConnectionManager.requestClientData: Client is unknown"));

    ornal_testhost_answer_client_data(env.host.get(), true, 1);
    ASSERT_TRUE(manager.getClientInfo(connection, info));
    ASSERT_TRUE(manager.getClientInfo(connection, info));
    EXPECT_EQ(3u, ornal_testhost_call_count(env.host.get(), ORNAL_CB_SYNC_REQUEST));
    EXPECT_EQ(1u, info.clientType);
    EXPECT_EQ(4321u, info.clientId);  // the test host answers the client port
    EXPECT_EQ("4321", info.id);
    EXPECT_TRUE(env.waitLog("ClientConnectionManager.getClientInfo: Received client info - [::1]:4321 - id 4321, "
                            "type 1, srv port 29777"));
}

TEST(ClientConnectionManagerTest, TheHostsAnswerNeverLowersASystemExternalClient) {
    HostEnvironment env(1);
    ClientConnectionManager manager;
    ClientConnectionInformation external = infoFor("[fd00::7]:5000");
    external.clientType = 5;
    external.id = "unidentified external client";
    const ClientConnection connection = accept(manager, external);
    ClientConnectionInformation info;
    ASSERT_TRUE(manager.getClientInfo(connection, info));
    EXPECT_EQ(5u, info.clientType);
    EXPECT_EQ("5000", info.id);
}

TEST(ClientConnectionManagerTest, HostFailuresReachTheCallerAndLeaveTheRecord) {
    HostEnvironment env(9);
    ClientConnectionManager manager;
    ClientConnectionInformation admitted = infoFor(loopbackPeer(5));
    const ClientConnection connection = accept(manager, admitted);
    ClientConnectionInformation info;
    EXPECT_THROW(manager.getClientInfo(connection, info), Poco::InvalidArgumentException);
    env.unpublishDispatcher();
    EXPECT_THROW(manager.getClientInfo(connection, info), Poco::NotFoundException);
    EXPECT_THROW(ClientConnectionManager::requestClientDeviceIdentification(5, "::1", 29777),
                 Poco::NotFoundException);
}

TEST(ClientConnectionManagerTest, TheDeviceIdentificationIsTheHostsText) {
    HostEnvironment env;
    ornal_testhost_answer_device_ident(env.host.get(), "device-42");
    EXPECT_EQ("device-42", ClientConnectionManager::requestClientDeviceIdentification(5, "::1", 29777));
}

// The accept threads of all servers ask for the limit while server threads
// add and remove records: the count must be read under the lock.
TEST(ClientConnectionManagerTest, TheLimitIsReadSafelyWhileRecordsChange) {
    HostEnvironment env;
    ClientConnectionManager manager;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)manager.isMaxConnectionCountReached();
        }
    });
    for (int round = 0; round < 2000; ++round) {
        manager.addConnection(infoFor(loopbackPeer(round % 300 + 1)));
        manager.removeConnection(Poco::Net::SocketAddress(loopbackPeer((round + 150) % 300 + 1)));
    }
    stop = true;
    reader.join();
}

// Server threads read and update their records side by side. However
// their calls interleave, one software id is stored first and stays; every
// update that names it succeeds, every other is refused; readers only ever
// see no software id or that one.
TEST(ClientConnectionManagerTest, OneSoftwareIdWinsWhenThreadsDeclareTheirsAtOnce) {
    HostEnvironment env;
    ClientConnectionManager manager;
    ClientConnectionInformation base = infoFor(loopbackPeer(7));
    base.clientType = 1;  // settled: read without asking the host
    base.clientId = 7;
    const ClientConnection connection = accept(manager, base);
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::atomic<int> ready{0};
    std::vector<std::vector<bool>> accepted(kThreads);
    std::vector<std::set<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ClientConnectionInformation update = base;
            update.swid = "app." + std::to_string(t);
            ++ready;
            while (ready.load() < kThreads) {
            }
            for (int round = 0; round < kRounds; ++round) {
                accepted[t].push_back(manager.updateClientData(update));
                ClientConnectionInformation info;
                if (manager.getClientInfo(connection, info)) {
                    seen[t].insert(info.swid);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ClientConnectionInformation stored;
    ASSERT_TRUE(manager.getClientInfo(connection, stored));
    ASSERT_EQ(0u, stored.swid.rfind("app.", 0)) << stored.swid;
    for (int t = 0; t < kThreads; ++t) {
        const bool winner = stored.swid == "app." + std::to_string(t);
        for (std::size_t round = 0; round < accepted[t].size(); ++round) {
            EXPECT_EQ(winner, accepted[t][round]) << "thread " << t << ", round " << round;
        }
        for (const std::string& swid : seen[t]) {
            EXPECT_TRUE(swid.empty() || swid == stored.swid) << swid;
        }
    }
}

}  // namespace
}  // namespace ornal_net_test
