/*
 * Checks who may get a token and who may manage refresh tokens, by running the authenticator
 * against a live connection manager and a policy file. A test records a connection through
 * Connect, which returns the two addresses and the serial that name it, and then asks for a
 * SecurityCheckResult. The answer rests on that record (declared id, client type, socket owner)
 * and on the policy's bind and allow lines. The authenticator finds the manager through the
 * process-wide service locator, so the fixture has to register it before a check and remove it
 * afterwards. The later tests deal with kept records: reuse, a port taken over by a successor, and
 * closes that race with reads.
 */
#include "sarvind/SVNDAuthenticator.h"

#include "support/CoreTestSupport.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "permwell_if/Permwell.h"
#include "permwell_if/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace {

using ara::log::LogLevel;

constexpr const char* kOnline = "vsk.0042";
const Poco::Net::SocketAddress kClient("[::1]:40001");
const Poco::Net::SocketAddress kServer("[::1]:29777");

class SVNDAuthenticatorTest : public sarvind_test::LoggedTest {
protected:
    // The path is asserted first, because with an empty one the policy would be written to
    // "/policy" at the root of the file system.
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_FALSE(mDirectory.Path().empty());
        permwell_if::testing::SetPolicyFile(mDirectory.Path() + "/policy");
        // Tests compare CheckActionCount with absolute numbers, so counts left by an earlier test
        // have to go.
        permwell_if::testing::ResetCounters();
        // A bind line ties an FQN to the uid that owns it, an allow line gives the FQN an OID.
        // Here uid 1000 is app.0001 with oid.a and uid 1001 is vsk.0042 with oid.b; the expected
        // results below build on these pairs.
        WritePolicy("bind app.0001 1000\nallow app.0001 oid.a\nbind vsk.0042 1001\nallow vsk.0042 oid.b\n");
        // The registered manager must be mClients itself, since Connect writes its records there
        // and the authenticator looks them up through the locator.
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(
            &typeid(Ornal::Net::ClientConnectionManager), Poco::Any(mClients)));
    }
    void TearDown() override {
        // Erases until nothing is left. After a test that has already removed the manager, the
        // first call returns false and the loop ends at once.
        while (ApplicationServices::getLocator()->erase(&typeid(Ornal::Net::ClientConnectionManager))) {
        }
        // The policy path is not part of the fixture and would otherwise still point into this
        // test's temporary directory.
        permwell_if::testing::SetPolicyFile(permwell_if::kPolicyFile);
        LoggedTest::TearDown();
    }

    // Replaces the whole policy, so a line left out of the new text is withdrawn. The stream
    // closes on return, which puts the text in the file before the next check reads it.
    void WritePolicy(const std::string& text) {
        std::ofstream out(mDirectory.Path() + "/policy", std::ios::trunc);
        out << text;
    }

    // A connection as the web server records it: the declared software id
    // and, for a loopback peer, the kernel-reported owner of its socket; and
    // the connection as its requests name it.
    Ornal::Net::ClientConnection Connect(const std::string& swid, bool identified, uint32_t uid,
                                         const Poco::Net::SocketAddress& address = kClient, uint32_t clientType = 1,
                                         const Poco::Net::SocketAddress& local = kServer) {
        Ornal::Net::ClientConnectionInformation info;
        info.address = address;
        info.localAddress = local;
        info.clientType = clientType;  // known, so the host is not asked
        info.clientId = 1;
        info.swid = swid;
        info.peerIdentified = identified;
        info.peerUid = uid;
        // The manager hands out the serial through the second argument, so the returned name is
        // complete only after this call. EXPECT is used because GoogleTest's ASSERT macros need a
        // function that returns void.
        EXPECT_TRUE(mClients->addConnection(info, info.serial));
        EXPECT_TRUE(mClients->updateClientData(info));
        return Ornal::Net::ClientConnection{address, local, info.serial};
    }

    lumo_test::TempDirectory mDirectory{"svndauth"};
    // Shared with the locator's entry, so the manager stays alive for the fixture when a test
    // erases that entry.
    Poco::SharedPtr<Ornal::Net::ClientConnectionManager> mClients = new Ornal::Net::ClientConnectionManager();
    // GoogleTest builds a new fixture for each test, so no record kept by this authenticator
    // carries over to the next one.
    SVNDAuthenticator mAuthenticator{{"SVND_ZEPH.", kOnline}};
};

// The prefix is matched without regard to case, while the rest keeps its own: "Svnd_Zeph.App.0001"
// gives "App.0001". After the prefix at most one more dot goes: "SVND_ZEPH...app" loses ten
// characters, leaving "..app", and then one dot, leaving ".app". An identity that does not start
// with the full prefix comes back unchanged.
TEST_F(SVNDAuthenticatorTest, RemovePrefixStripsThePrefixInAnyCaseAndOneDot) {
    struct Case {
        std::string identity;
        std::string fqn;
    };
    const std::vector<Case> cases = {
        {"SVND_ZEPH.app.0001", "app.0001"},
        {"svnd_zeph.app.0001", "app.0001"},
        {"Svnd_Zeph.App.0001", "App.0001"},
        {"SVND_ZEPH..app", "app"},
        {"SVND_ZEPH...app", ".app"},
        {"xSVND_ZEPH.app", "xSVND_ZEPH.app"},
        {"app.0001", "app.0001"},
        {"SVND_ZE", "SVND_ZE"},
        {"SVND_ZEPH.", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mAuthenticator.removePrefix(c.identity), c.fqn) << c.identity;
    }
    // With the dot missing from the configured prefix, nine characters go and ".app.0001" is left;
    // dropping the one dot gives the same FQN as the dotted setting.
    SVNDAuthenticator withoutDot({"svnd_zeph", kOnline});
    EXPECT_EQ(withoutDot.removePrefix("SVND_ZEPH.app.0001"), "app.0001");
}

TEST_F(SVNDAuthenticatorTest, TokenAccessNeedsADeclaredFqnBoundToTheSocketOwnerAndAnAllowedOid) {
    struct Case {
        const char* what;
        std::string swid;
        bool identified;
        uint32_t uid;
        std::string oid;
        SecurityCheckResult result;
    };
    // The rows also fix which answer wins: without an FQN the result is NO_FQN even if the OID is
    // empty too. The unidentified owner carries the matching uid 1000 and is still refused, so the
    // uid counts only when peerIdentified is set. The claimed online client asks for an OID that
    // vsk.0042 may use, which leaves the foreign uid as the reason for its refusal.
    const std::vector<Case> cases = {
        {"bound and allowed", "SVND_ZEPH.app.0001", true, 1000, "oid.a", ALLOWED},
        {"prefix in other case", "svnd_zeph.app.0001", true, 1000, "oid.a", ALLOWED},
        {"OID not allowed", "SVND_ZEPH.app.0001", true, 1000, "oid.b", NOT_ALLOWED},
        {"empty OID", "SVND_ZEPH.app.0001", true, 1000, "", EMPTY_OID},
        {"no X-SWID", "", true, 1000, "oid.a", NO_FQN},
        {"no X-SWID and empty OID", "", true, 1000, "", NO_FQN},
        {"prefix only", "SVND_ZEPH.", true, 1000, "oid.a", NO_FQN},
        {"FQN claimed by another user", "SVND_ZEPH.app.0001", true, 1001, "oid.a", NOT_ALLOWED},
        {"owner not identified", "SVND_ZEPH.app.0001", false, 1000, "oid.a", NOT_ALLOWED},
        {"claimed online client", "SVND_ZEPH.vsk.0042", true, 1000, "oid.b", NOT_ALLOWED},
    };
    // A port of its own for each row, 42000 to 42009, keeps the records apart, as they all share
    // the local address.
    uint16_t port = 42000;
    for (const Case& c : cases) {
        const Poco::Net::SocketAddress peer("::1", port++);
        EXPECT_EQ(mAuthenticator.CheckTokenAccess(Connect(c.swid, c.identified, c.uid, peer), c.oid), c.result)
            << c.what;
    }
}

TEST_F(SVNDAuthenticatorTest, OnlyInternalClientsAreServed) {
    // The three connections are alike except for port and client type, so only the type can
    // explain why 5 and 2 are refused and 1 is served.
    const auto external = Connect("SVND_ZEPH.app.0001", true, 1000, Poco::Net::SocketAddress("::1", 42100), 5);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(external, "oid.a"), NOT_ALLOWED);
    const auto superuser = Connect("SVND_ZEPH.app.0001", true, 1000, Poco::Net::SocketAddress("::1", 42101), 2);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(superuser, "oid.a"), NOT_ALLOWED);
    const auto internal = Connect("SVND_ZEPH.app.0001", true, 1000, Poco::Net::SocketAddress("::1", 42102), 1);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(internal, "oid.a"), ALLOWED);
}

TEST_F(SVNDAuthenticatorTest, EmptyOidAndUnboundFqnNeverReachTheCapabilityQuery) {
    const auto client = Connect("SVND_ZEPH.app.0001", true, 1000);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, ""), EMPTY_OID);
    EXPECT_TRUE(Logged(LogLevel::kVerbose, "Authenticator: empty OID"));
    // The uid 4242 is not the one bound to app.0001, so this check has to end at the binding,
    // before the OID is looked at.
    const auto other = Connect("SVND_ZEPH.app.0001", true, 4242, Poco::Net::SocketAddress("[::1]:40002"));
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(other, "oid.a"), NOT_ALLOWED);
    // Zero since the reset in SetUp, although two checks have run. This must stand before the
    // allowed check, which raises the count.
    EXPECT_EQ(permwell_if::testing::CheckActionCount(), 0u);

    // The counterpart: a check that gets through does move the counter, which gives the zero above
    // its meaning.
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.a"), ALLOWED);
    EXPECT_EQ(permwell_if::testing::CheckActionCount(), 1u);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "Authenticator: FQN: app.0001, OID: oid.a"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "Authenticator: auth check passed"));
}

TEST_F(SVNDAuthenticatorTest, APolicyChangeTakesEffectOnTheNextRequest) {
    // The same connection is used throughout, so a changed answer can come only from the rewritten
    // policy.
    const auto client = Connect("SVND_ZEPH.app.0001", true, 1000);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.a"), ALLOWED);
    // Asked before the change as well, so that the later ALLOWED for oid.c is known to come from
    // the new allow line.
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.c"), NOT_ALLOWED);
    // The same connection: its OIDs change with the policy...
    WritePolicy("bind app.0001 1000\nallow app.0001 oid.c\n");
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.a"), NOT_ALLOWED);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.c"), ALLOWED);
    // ...and so does its identity.
    WritePolicy("bind app.0001 1001\nallow app.0001 oid.c\n");
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.c"), NOT_ALLOWED);
    // Binding the uid again restores access, which shows that the refusal before it was not
    // remembered.
    WritePolicy("bind app.0001 1000\nallow app.0001 oid.c\n");
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.c"), ALLOWED);
}

TEST_F(SVNDAuthenticatorTest, ChecksOfManyConnectionsAtOnceEachGetTheirOwnAnswer) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    // Filled before the first thread starts and only read afterwards, so the threads need no lock
    // for it.
    std::vector<Ornal::Net::ClientConnection> peers;
    for (int t = 0; t < kThreads; ++t) {
        // Even threads are the bound client, odd ones claim its FQN for another user.
        peers.push_back(Connect("SVND_ZEPH.app.0001", true, t % 2 == 0 ? 1000 : 1001,
                                Poco::Net::SocketAddress("::1", static_cast<uint16_t>(43000 + t))));
    }
    // Mismatches are summed up across the threads and judged once after the joins, so a failure is
    // one number and not thousands of messages.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const bool bound = t % 2 == 0;
                const SecurityCheckResult a = mAuthenticator.CheckTokenAccess(peers[t], "oid.a");
                const SecurityCheckResult b = mAuthenticator.CheckTokenAccess(peers[t], "oid.b");
                // For t = 0 the uid is 1000 and oid.a must pass; for t = 1 it is 1001 and must be
                // refused. An answer that slipped from one thread to its neighbour would therefore
                // be counted.
                wrong += a != (bound ? ALLOWED : NOT_ALLOWED) ? 1 : 0;
                // The policy gives oid.b to vsk.0042 alone, so both kinds of connection are
                // refused here.
                wrong += b != NOT_ALLOWED ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SVNDAuthenticatorTest, UnknownConnectionOrMissingManagerGiveNoFqn) {
    // Nothing has been added to the manager yet, so no record can match this name, whatever its
    // serial.
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(Ornal::Net::ClientConnection{kClient, kServer, 1}, "oid.a"), NO_FQN);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Authenticator: Connection info not found for " + kClient.toString()));
    const auto client = Connect("", true, 1000);
    // A missing FQN decides before the request method is considered, so the default of the second
    // parameter does not matter here.
    EXPECT_EQ(mAuthenticator.CheckOnlineClient(client), NO_FQN);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Authenticator: FQN empty for connection " + kClient.toString()));

    while (ApplicationServices::getLocator()->erase(&typeid(Ornal::Net::ClientConnectionManager))) {
    }
    // The serial plus one names a connection this authenticator has not read yet. One it knows
    // could be answered from its kept record, without asking the locator and so without the error
    // line.
    EXPECT_EQ(mAuthenticator.getFqnFromRequest(Ornal::Net::ClientConnection{kClient, kServer, client.serial + 1}), "");
    EXPECT_TRUE(Logged(LogLevel::kError, "ClientConnectionManager service not found"));
}

TEST_F(SVNDAuthenticatorTest, RefreshTokenManagementAdmitsOnlyTheBoundOnlineClientForGetAndPost) {
    struct Case {
        const char* what;
        std::string swid;
        uint32_t uid;
        bool methodKnown;
        SecurityCheckResult result;
    };
    // NO_FQN comes before the method check, as the last row shows. The fourth row declares the
    // right FQN but comes from uid 1000, so it fails at the binding.
    const std::vector<Case> cases = {
        {"online client", "SVND_ZEPH.vsk.0042", 1001, true, ALLOWED},
        {"online client, other method", "SVND_ZEPH.vsk.0042", 1001, false, NOT_ALLOWED},
        {"online client FQN in other case", "SVND_ZEPH.VSK.0042", 1001, true, NOT_ALLOWED},
        {"online client FQN from another user", "SVND_ZEPH.vsk.0042", 1000, true, NOT_ALLOWED},
        {"another bound client", "SVND_ZEPH.app.0001", 1000, true, NOT_ALLOWED},
        {"no X-SWID", "", 1001, true, NO_FQN},
        {"no X-SWID, other method", "", 1001, false, NO_FQN},
    };
    // VSK.0042 is bound as well, so that the row in other case passes the binding and fails only
    // in the comparison with the configured FQN. That comparison is case-sensitive, unlike the one
    // of the prefix. No allow line is needed, since no OID is involved.
    WritePolicy("bind app.0001 1000\nbind vsk.0042 1001\nbind VSK.0042 1001\n");
    uint16_t port = 43000;
    for (const Case& c : cases) {
        const Poco::Net::SocketAddress peer("::1", port++);
        EXPECT_EQ(mAuthenticator.CheckOnlineClient(Connect(c.swid, true, c.uid, peer), c.methodKnown), c.result)
            << c.what;
    }
    // Refresh-token management is decided by binding, FQN and method; the capability query has no
    // part in it, even for the admitted client.
    EXPECT_EQ(permwell_if::testing::CheckActionCount(), 0u);
}

// A connection is named by both its ends, as the web server's requests name
// it. Its record is read once: the service locator and the manager may be
// gone by its second request, which is still answered as the first was.
TEST_F(SVNDAuthenticatorTest, AKeptAliveConnectionsLaterRequestsReuseTheRecordOfItsFirst) {
    const auto client = Connect("SVND_ZEPH.app.0001", true, 1000, kClient, 1, kServer);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.a"), ALLOWED);
    while (ApplicationServices::getLocator()->erase(&typeid(Ornal::Net::ClientConnectionManager))) {
    }
    // With the manager out of the locator, this can only be answered from the record read by the
    // first request.
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.a"), ALLOWED);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.b"), NOT_ALLOWED);
    // Every request still writes its own lines.
    EXPECT_TRUE(Logged(LogLevel::kDebug, "Authenticator: FQN: app.0001, OID: oid.b"));
    // The policy is still asked on every request.
    WritePolicy("bind app.0001 1001\nallow app.0001 oid.a\n");
    // The kept record still says uid 1000, but the policy now binds app.0001 to 1001. What is kept
    // is the record, not the verdict.
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.a"), NOT_ALLOWED);
    // Another connection of the same peer address is read afresh.
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(
                  Ornal::Net::ClientConnection{kClient, Poco::Net::SocketAddress("[::1]:29778"), client.serial + 1},
                  "oid.a"),
              NO_FQN);
    // The error line shows that this connection did go to the locator, where the earlier ones did
    // not need to.
    EXPECT_TRUE(Logged(LogLevel::kError, "ClientConnectionManager service not found"));
}

// A closed connection's address and port come back for another process: it
// is judged by its own record, never by what its predecessor declared.
TEST_F(SVNDAuthenticatorTest, ANewConnectionFromAClosedOnesAddressAndPortIsNotGivenItsIdentity) {
    struct Case {
        const char* what;
        std::string swid;
        uint32_t uid;
        SecurityCheckResult token;
        SecurityCheckResult online;
    };
    // Each successor's token result differs from the ALLOWED its predecessor got for oid.a, so an
    // inherited identity would show in every row. The online client is refused that OID because
    // its allow line names only oid.b.
    const std::vector<Case> successors = {
        {"the online client", "SVND_ZEPH.vsk.0042", 1001, NOT_ALLOWED, ALLOWED},
        {"a client without X-SWID", "", 1000, NO_FQN, NO_FQN},
        {"a client claiming the old FQN as another user", "SVND_ZEPH.app.0001", 1001, NOT_ALLOWED, NOT_ALLOWED},
    };
    for (const Case& c : successors) {
        const auto closed = Connect("SVND_ZEPH.app.0001", true, 1000, kClient, 1, kServer);
        // This check makes the authenticator read the record of the first connection; without it
        // there would be nothing that could pass to the successor.
        ASSERT_EQ(mAuthenticator.CheckTokenAccess(closed, "oid.a"), ALLOWED) << c.what;
        mClients->removeConnection(kClient, kServer);
        // Both addresses are the same as before, so only the serial tells the successor from the
        // closed connection.
        const auto successor = Connect(c.swid, true, c.uid, kClient, 1, kServer);
        EXPECT_EQ(mAuthenticator.CheckTokenAccess(successor, "oid.a"), c.token) << c.what;
        EXPECT_EQ(mAuthenticator.CheckOnlineClient(successor, true), c.online) << c.what;
        // A request of the closed connection that comes late is nobody's.
        EXPECT_EQ(mAuthenticator.CheckTokenAccess(closed, "oid.a"), NO_FQN) << c.what;
        EXPECT_EQ(mAuthenticator.CheckOnlineClient(closed, true), NO_FQN) << c.what;
        // Frees the address pair for the next row, which connects from it again.
        mClients->removeConnection(kClient, kServer);
    }
}

// The record of a kept-alive connection changes only where the manager lets
// it: a first X-SWID counts from the next request on, a second one that
// differs is refused and the first stays.
TEST_F(SVNDAuthenticatorTest, AKeptAliveConnectionsIdentityFollowsTheManagersRecord) {
    const auto client = Connect("", true, 1000, kClient, 1, kServer);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.a"), NO_FQN);
    Ornal::Net::ClientConnectionInformation info;
    // Starts from the manager's own record, so that the update below names this connection and
    // changes nothing but the software id.
    ASSERT_TRUE(mClients->getClientInfo(client, info));
    info.swid = "SVND_ZEPH.app.0001";
    ASSERT_TRUE(mClients->updateClientData(info));
    // The empty identity of the first request must not stick, or this would still be NO_FQN.
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.a"), ALLOWED);
    info.swid = "SVND_ZEPH.vsk.0042";
    EXPECT_FALSE(mClients->updateClientData(info));  // "Unable to overwrite SWID!"
    // Had the second id been taken, oid.a would now be refused: vsk.0042 is bound to uid 1001 and
    // this owner is 1000.
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(client, "oid.a"), ALLOWED);
    EXPECT_EQ(mAuthenticator.CheckOnlineClient(client, true), NOT_ALLOWED);
}

// Closes and reads of one address and port race: a read that began before
// a close never outlives it.
TEST_F(SVNDAuthenticatorTest, ARecordReadWhileItsConnectionClosesIsNotKept) {
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    // Guards only latest. The list of closed connections belongs to the main thread and needs no
    // lock.
    std::mutex mutex;
    Ornal::Net::ClientConnection latest;
    std::vector<Ornal::Net::ClientConnection> closed;
    std::thread reader([&] {
        while (!done.load()) {
            Ornal::Net::ClientConnection connection;
            {
                // The lock covers the copy and not the check, so the main thread can close the
                // connection while the check is running, which is the race wanted here. Before the
                // first round the copy is a default connection that names no record.
                std::lock_guard<std::mutex> lock(mutex);
                connection = latest;
            }
            const SecurityCheckResult online = mAuthenticator.CheckOnlineClient(connection, true);
            // Only ever the online client's own answer, or none at all.
            wrong += online == NOT_ALLOWED ? 1 : 0;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        const auto connection = Connect("SVND_ZEPH.vsk.0042", true, 1001, kClient, 1, kServer);
        {
            std::lock_guard<std::mutex> lock(mutex);
            latest = connection;
        }
        // Closes right after publishing, while the reader may be between looking the record up and
        // keeping it.
        mClients->removeConnection(kClient, kServer);
        closed.push_back(connection);
    }
    // Has to be set before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    // No closed connection's record was kept.
    int kept = 0;
    // The policy still binds vsk.0042 to uid 1001, so a record kept past its close would be
    // answered with ALLOWED here and counted.
    for (const auto& connection : closed) {
        kept += mAuthenticator.CheckOnlineClient(connection, true) != NO_FQN ? 1 : 0;
    }
    EXPECT_EQ(kept, 0);
    // The address now belongs to another client.
    const auto other = Connect("SVND_ZEPH.app.0001", true, 1000, kClient, 1, kServer);
    // A record left over from the online client at this address would turn this into ALLOWED.
    EXPECT_EQ(mAuthenticator.CheckOnlineClient(other, true), NOT_ALLOWED);
    EXPECT_EQ(mAuthenticator.CheckTokenAccess(other, "oid.a"), ALLOWED);
}

}  // namespace
}  // namespace sarvind
