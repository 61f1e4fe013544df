// Peers beyond the loopback addresses. A remote peer is a socket in a
// network namespace the test makes itself, linked to the sandbox's own by a
// veth pair: its socket is in no table of this machine. A program of this
// machine that connects from one of the machine's addresses outside the
// loopback range is no remote peer: its socket is in this machine's table,
// and however it hides it, it never passes for one.
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/ServerSocket.h"

#include "ServerTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ornal_net_test {
namespace {

const char* const kExternal = "fd00::7";

class ExternalPeerE2ETest : public ::testing::Test {
protected:
    ExternalPeerE2ETest() {
        int status = 0;
        lumo_test::RunCommand("ip -6 addr add fd00::7/128 dev lo nodad 2>&1", &status);
        EXPECT_EQ(0, status);
    }

    HostEnvironment env{1};
    RunningServer server;
};

// A remote host: the network namespace "remote" at fd00:1::2, linked to the
// sandbox's fd00:1::1 by a veth pair. Removed again at the end.
class RemoteHost {
public:
    RemoteHost() {
        int status = 0;
        const std::string output = lumo_test::RunCommand(
            "ip netns add remote && ip link add toremote type veth peer name v1 netns remote && "
            "ip -6 addr add fd00:1::1/64 dev toremote nodad && ip link set toremote up && "
            "ip -n remote -6 addr add fd00:1::2/64 dev v1 nodad && ip -n remote link set v1 up 2>&1",
            &status);
        made = status == 0;
        EXPECT_TRUE(made) << "the remote host could not be made: " << output;
    }
    ~RemoteHost() { lumo_test::RunCommand("ip netns del remote 2>&1; ip link del toremote 2>&1"); }
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    // A socket of the remote host connected to [fd00:1::1]:port; -1 when it
    // cannot be made. A thread of its own enters the namespace, so that this
    // process's other threads stay where they are.
    int Connect(unsigned short port) const {
        int fd = -1;
        std::thread remote([&] {
            const int ns = open("/run/netns/remote", O_RDONLY | O_CLOEXEC);
            if (ns < 0) {
                return;
            }
            if (setns(ns, CLONE_NEWNET) == 0) {
                sockaddr_in6 target{};
                target.sin6_family = AF_INET6;
                target.sin6_port = htons(port);
                inet_pton(AF_INET6, "fd00:1::1", &target.sin6_addr);
                fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
                    close(fd);
                    fd = -1;
                }
            }
            close(ns);
        });
        remote.join();
        return fd;
    }

    bool made = false;
};

// The servers of the programs listen on loopback addresses only, where no
// remote peer reaches them; the server socket itself, listening on "::",
// shows what a remote peer is taken for.
TEST_F(ExternalPeerE2ETest, ARemotePeerIsSystemExternalAndUnnamed) {
    const RemoteHost remote;
    ASSERT_TRUE(remote.made);
    Poco::SharedPtr<Ornal::Net::ClientConnectionManager> manager(new Ornal::Net::ClientConnectionManager);
    Ornal::Net::ServerSocket listening(manager, "::", 0, 16);
    manager->notifyServerHasBeenStarted();
    const int client = remote.Connect(listening.address().port());
    ASSERT_GE(client, 0) << std::strerror(errno);
    const Poco::Net::StreamSocket accepted = listening.acceptConnection();
    const Ornal::Net::ClientConnection connection =
        static_cast<Ornal::Net::ServerSocketImpl*>(accepted.impl())->connection();
    EXPECT_EQ(Ornal::Net::ClientConnectionManager::kUnidentifiedPeer, manager->getPeerKey(connection));
    Ornal::Net::ClientConnectionInformation info;
    ASSERT_TRUE(manager->getClientInfo(connection, info));
    EXPECT_EQ(5u, info.clientType) << info.toString();
    sockaddr_in6 own{};
    socklen_t length = sizeof(own);
    ASSERT_EQ(0, getsockname(client, reinterpret_cast<sockaddr*>(&own), &length));
    EXPECT_EQ(std::to_string(ntohs(own.sin6_port)), info.id) << "a remote peer is known by its port";
    EXPECT_FALSE(info.peerIdentified) << info.toString();
    close(client);
}

// A program that holds its share and then binds each further socket, after
// its connect, to a device index no device has (no privilege needed): the
// kernel's exact look-ups do not find such a socket, and its connections
// are refused, never held as the unnamed peers', so a remote peer still
// gets in.
TEST_F(ExternalPeerE2ETest, AProgramThatHidesItsSocketsHoldsNoMoreThanItsShareAndARemotePeerStillGetsIn) {
    const RemoteHost remote;
    ASSERT_TRUE(remote.made);
    Poco::SharedPtr<Ornal::Net::ClientConnectionManager> manager(new Ornal::Net::ClientConnectionManager);
    Ornal::Net::ServerSocket listening(manager, "::", 0, 16);
    manager->notifyServerHasBeenStarted();
    const unsigned short port = listening.address().port();
    const auto own = static_cast<Ornal::Net::ClientConnectionManager::PeerKey>(getuid());
    std::vector<int> clients;
    std::vector<Poco::Net::StreamSocket> admitted;
    unsigned ownHeld = 0;
    unsigned othersHeld = 0;
    const auto acceptOne = [&] {
        try {
            admitted.push_back(listening.acceptConnection());
        } catch (const Poco::Exception&) {
            return;
        }
        const auto key = manager->getPeerKey(
            static_cast<Ornal::Net::ServerSocketImpl*>(admitted.back().impl())->connection());
        ++(key == own ? ownHeld : othersHeld);
    };
    const unsigned share = manager->getMaxConnectionCountPerPeer();
    for (unsigned i = 0; i < 2 * share; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        clients.push_back(fd);
        const int absentDevice = 9999;
        if (i >= share) {
            ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &absentDevice, sizeof(absentDevice)))
                << std::strerror(errno);
        }
        acceptOne();
    }
    EXPECT_EQ(share, ownHeld);
    EXPECT_EQ(0u, othersHeld) << "hidden sockets were taken for unnamed peers";
    const int stranger = remote.Connect(port);
    ASSERT_GE(stranger, 0) << std::strerror(errno);
    clients.push_back(stranger);
    acceptOne();
    EXPECT_EQ(1u, othersHeld) << "the remote peer was not let in";
    for (const int fd : clients) {
        close(fd);
    }
}

// A program of this machine on one of its addresses outside the loopback
// range is named by its socket's owner, but its software id is still
// ignored: only a loopback peer may declare one.
TEST_F(ExternalPeerE2ETest, AProgramOnANonLoopbackAddressOfThisMachineIsNamedItsSoftwareIdIgnored) {
    const std::string output = RunPythonWithPort(R"(
import http.client, json
c = http.client.HTTPConnection("::1", PORT, timeout=20, source_address=("fd00::7", 0))
c.request("GET", "/", headers={"X-SWID": "claimed.app"})
a = json.loads(c.getresponse().read())
print(repr(a["swid"]), a["identified"])
)",
                                                 server.port);
    EXPECT_EQ("'' True\n", output);
    EXPECT_TRUE(env.waitLog("X-SWID header of [fd00::7]:"));
    EXPECT_TRUE(env.waitLog("ignored: only loopback peers may declare one"));
}

TEST_F(ExternalPeerE2ETest, AnAnnouncedAddressOfThisMachineIsNotListenedOn) {
    env.raiseEvent(ORNAL_RECEIVE_ADD_IP_ADAPTER, kExternal);
    EXPECT_TRUE(env.waitLog("---> IpAdapter fd00::7 not served: servers listen on the loopback address only"));
    EXPECT_FALSE(lumo_test::CanConnect(kExternal, server.port));
    EXPECT_TRUE(lumo_test::CanConnect("::1", server.port));
}

}  // namespace
}  // namespace ornal_net_test
