// A program of this machine is named by the owner of its socket however it
// reaches the service: from one of the machine's addresses outside the
// loopback range, or with its socket bound to a device (the loopback device,
// or after its connect an index no device has). Unnamed, its connections
// would share the one share of every unnamed peer and could take it from
// them; one whose owner cannot be found while it lives is refused. What an
// accept asks the kernel does not grow with the machine's devices. Runs in
// the sandbox, whose network namespace is its own to add addresses and
// devices to.
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/ServerSocket.h"

#include "ServerTestSupport.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ornal_net_test {
namespace {

using Ornal::Net::ClientConnectionManager;
using Ornal::Net::ServerSocket;
using Ornal::Net::ServerSocketImpl;

struct Route {
    const char* name;
    const char* source;
    const char* device;  // SO_BINDTODEVICE before connecting; nullptr for none
    int indexAfterConnect;  // SO_BINDTOIFINDEX after connecting; 0 for none
    // SO_REUSEADDR and this source port (0: any), so that a socket may take
    // the addresses and ports of a closed one that has not ended yet.
    bool reusesAddress = false;
    unsigned short sourcePort = 0;
};

// No device of the sandbox has this index; binding to it needs no privilege.
constexpr int kAbsentDevice = 9999;

void PrintTo(const Route& route, std::ostream* out) {
    *out << route.name;
}

// A client socket from source (bound to device where given) connected to
// [::1]:port; -1 when it cannot be made.
int ConnectFrom(const Route& route, unsigned short port) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    inet_pton(AF_INET6, route.source, &source.sin6_addr);
    source.sin6_port = htons(route.sourcePort);
    const int on = 1;
    if (route.reusesAddress && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(port);
    target.sin6_addr = in6addr_loopback;
    const bool bound =
        route.device == nullptr || setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, route.device,
                                              static_cast<socklen_t>(std::strlen(route.device))) == 0;
    if (!bound || bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0 ||
        (route.indexAfterConnect != 0 && setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &route.indexAfterConnect,
                                                    sizeof(route.indexAfterConnect)) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

const Route kPlain{"Plain", "::1", nullptr, 0};
const Route kHidden{"BoundToAnAbsentDeviceIndexAfterItsConnect", "::1", nullptr, kAbsentDevice};

class LocalPeerNamingE2ETest : public ::testing::TestWithParam<Route> {
protected:
    LocalPeerNamingE2ETest() : manager(new ClientConnectionManager), listening(manager, "::1", 0, 16) {
        manager->notifyServerHasBeenStarted();
        int status = 0;
        lumo_test::RunCommand("ip -6 addr add fd00::7/128 dev lo nodad 2>&1", &status);
        EXPECT_EQ(0, status) << "fd00::7 could not be added to this namespace";
    }
    ~LocalPeerNamingE2ETest() override {
        if (client >= 0) {
            close(client);
        }
    }

    // Whether the next connection is admitted; key then names whom it
    // counts against, and serve talks to its peer before it is closed.
    bool Admits(ClientConnectionManager::PeerKey& key,
                const std::function<void(Poco::Net::StreamSocket&)>& serve = nullptr) {
        Poco::Net::StreamSocket accepted;
        try {
            accepted = listening.acceptConnection();
        } catch (const Poco::Net::NetException&) {
            return false;
        }
        key = manager->getPeerKey(static_cast<ServerSocketImpl*>(accepted.impl())->connection());
        if (serve) {
            serve(accepted);
        }
        return true;
    }

    HostEnvironment env;
    Poco::SharedPtr<ClientConnectionManager> manager;
    ServerSocket listening;
    int client = -1;
};

TEST_P(LocalPeerNamingE2ETest, AProgramOfThisMachineIsNamedByTheOwnerOfItsSocket) {
    client = ConnectFrom(GetParam(), listening.address().port());
    ASSERT_GE(client, 0) << std::strerror(errno);
    const Poco::Net::StreamSocket accepted = listening.acceptConnection();
    const auto* impl = static_cast<ServerSocketImpl*>(accepted.impl());
    EXPECT_EQ(static_cast<ClientConnectionManager::PeerKey>(getuid()), manager->getPeerKey(impl->connection()));
}

INSTANTIATE_TEST_SUITE_P(Routes, LocalPeerNamingE2ETest,
                         ::testing::Values(Route{"FromANonLoopbackAddressOfThisMachine", "fd00::7", nullptr, 0},
                                           Route{"BoundToTheLoopbackDevice", "::1", "lo", 0},
                                           Route{"FromANonLoopbackAddressBoundToTheLoopbackDevice", "fd00::7",
                                                 "lo", 0},
                                           Route{"BoundToTheLoopbackDeviceAfterItsConnect", "::1", nullptr, 1}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

// A program that binds its socket after its connect to an index other
// than the loopback device's (no connect to this machine works from a
// socket bound to one before) has hidden it from the exact look-ups: it is
// refused, from a loopback address or another of this machine's.
class HiddenPeerE2ETest : public LocalPeerNamingE2ETest {};

TEST_P(HiddenPeerE2ETest, AProgramThatHidItsSocketIsRefused) {
    client = ConnectFrom(GetParam(), listening.address().port());
    ASSERT_GE(client, 0) << std::strerror(errno);
    EXPECT_THROW(listening.acceptConnection(), Poco::Net::NetException);
}

INSTANTIATE_TEST_SUITE_P(Routes, HiddenPeerE2ETest,
                         ::testing::Values(kHidden, Route{"FromANonLoopbackAddressBoundToAnAbsentDeviceIndex",
                                                          "fd00::7", nullptr, kAbsentDevice}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

// A closed client's leftover answers for no living connection. Socket A
// connects and closes: its leftover, held by no process, keeps the
// connection's addresses and ports. Socket B takes the same ones with
// SO_REUSEADDR and, once connected, binds itself to an index no device has.
// A leftover bound to the loopback device lets B, bound to no device,
// connect beside it (B's first SYN resets this side's end of A's
// connection): B's accept finds A's leftover alone, and B is refused, never
// admitted as an unnamed peer (whose share it would take). A leftover bound
// to no device lets no socket connect with its addresses and ports, bound
// to a device or not: that is why one found bound to no device is taken for
// the connection's own closed end.
struct Leftover {
    const char* name;
    const char* closedDevice;  // A's device
    const char* laterDevice;   // B's device at its connect
    bool laterConnects;
};

TEST_F(LocalPeerNamingE2ETest, AHiddenLivingConnectionBesideAClosedClientsLeftoverIsRefused) {
    const unsigned short port = listening.address().port();
    for (const Leftover& scene : {Leftover{"ClosedOnTheLoopbackDevice", "lo", nullptr, true},
                                  Leftover{"ClosedOnNoDevice", nullptr, "lo", false}}) {
        SCOPED_TRACE(scene.name);
        const int first = ConnectFrom(Route{"Closed", "::1", scene.closedDevice, 0, true}, port);
        ASSERT_GE(first, 0) << std::strerror(errno);
        const Poco::Net::StreamSocket acceptedFirst = listening.acceptConnection();
        sockaddr_in6 own{};
        socklen_t length = sizeof(own);
        const bool named = getsockname(first, reinterpret_cast<sockaddr*>(&own), &length) == 0;
        close(first);
        ASSERT_TRUE(named);
        // This side has A's FIN: A's leftover waits in FIN_WAIT2 for this
        // side's end, which stays open until B's SYN resets it.
        const int firstEnd = acceptedFirst.impl()->sockfd();
        char byte = 0;
        ASSERT_TRUE(lumo_test::WaitFor([&] { return recv(firstEnd, &byte, 1, MSG_DONTWAIT) == 0; },
                                       std::chrono::seconds(30)));
        const int later = ConnectFrom(
            Route{"HiddenBesideTheLeftover", "::1", scene.laterDevice, kAbsentDevice, true, ntohs(own.sin6_port)},
            port);
        const int refusal = errno;
        if (later >= 0) {
            if (client >= 0) {
                close(client);
            }
            client = later;
        }
        ASSERT_EQ(scene.laterConnects, later >= 0) << std::strerror(refusal);
        if (scene.laterConnects) {
            ClientConnectionManager::PeerKey key{};
            EXPECT_FALSE(Admits(key)) << "a hidden living connection was admitted as peer " << key;
        } else {
            EXPECT_EQ(EADDRNOTAVAIL, refusal) << std::strerror(refusal);
        }
    }
}

// Another program can take the addresses and ports of a living client bound
// to the loopback device: it narrows its own local port range to the
// client's port and connects with a socket bound to no device, which the
// kernel lets stand beside the bound one, then hides its socket. The
// question "bound to the loopback device" then finds the client's socket.
// Once the client has been answered, that socket has received bytes that
// this side cannot have sent on a connection it has not accepted yet: the
// taken connection is refused, never named after the client's owner. The
// taker sends what the client sent, so its own counters match the client's.
TEST_F(LocalPeerNamingE2ETest, AConnectionTakenFromAnAnsweredClientBoundToTheLoopbackDeviceIsRefused) {
    // IP_LOCAL_PORT_RANGE (Linux 6.3), which the C library's headers lack.
    constexpr int kLocalPortRange = 51;
    const unsigned short port = listening.address().port();
    sockaddr_in6 service{};
    service.sin6_family = AF_INET6;
    service.sin6_port = htons(port);
    service.sin6_addr = in6addr_loopback;
    // Bound to the loopback device; connect picks its port.
    client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0) << std::strerror(errno);
    ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2)) << std::strerror(errno);
    ASSERT_EQ(0, connect(client, reinterpret_cast<const sockaddr*>(&service), sizeof(service))) << std::strerror(errno);
    const char request[] = "REQUEST";
    ASSERT_EQ(static_cast<ssize_t>(sizeof(request) - 1), send(client, request, sizeof(request) - 1, 0));
    ClientConnectionManager::PeerKey key{};
    ASSERT_TRUE(Admits(key, [&](Poco::Net::StreamSocket& clientsEnd) {
        char buffer[sizeof(request)] = {};
        ASSERT_EQ(static_cast<int>(sizeof(request) - 1), clientsEnd.receiveBytes(buffer, sizeof(request) - 1));
        ASSERT_EQ(6, clientsEnd.sendBytes("ANSWER", 6));
    }));
    ASSERT_EQ(static_cast<ClientConnectionManager::PeerKey>(getuid()), key);
    char answer[6] = {};
    ASSERT_EQ(static_cast<ssize_t>(sizeof(answer)), recv(client, answer, sizeof(answer), MSG_WAITALL));
    sockaddr_in6 own{};
    socklen_t length = sizeof(own);
    ASSERT_EQ(0, getsockname(client, reinterpret_cast<sockaddr*>(&own), &length));

    const int taker = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taker, 0) << std::strerror(errno);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{taker};
    const unsigned int range = (static_cast<unsigned int>(ntohs(own.sin6_port)) << 16) | ntohs(own.sin6_port);
    ASSERT_EQ(0, setsockopt(taker, SOL_IP, kLocalPortRange, &range, sizeof(range))) << std::strerror(errno);
    ASSERT_EQ(0, connect(taker, reinterpret_cast<const sockaddr*>(&service), sizeof(service))) << std::strerror(errno);
    sockaddr_in6 taken{};
    length = sizeof(taken);
    ASSERT_EQ(0, getsockname(taker, reinterpret_cast<sockaddr*>(&taken), &length));
    ASSERT_EQ(own.sin6_port, taken.sin6_port) << "the client's port was not taken";
    ASSERT_EQ(static_cast<ssize_t>(sizeof(request) - 1), send(taker, request, sizeof(request) - 1, 0));
    ASSERT_EQ(0, setsockopt(taker, SOL_SOCKET, SO_BINDTOIFINDEX, &kAbsentDevice, sizeof(kAbsentDevice)));
    EXPECT_FALSE(Admits(key)) << "a connection taken from a living client was admitted as peer " << key;
}

// A machine that forwards IPv6 holds the subnet-router anycast address of
// each of its prefixes: the routing table calls it "anycast", not "local",
// yet packets to it are delivered here. Any program may bind to it
// (IPV6_FREEBIND needs no privilege), connect, and then bind its socket to
// an index no device has: its connection lives, and the exact look-up
// misses it. It must be named or refused, never an unnamed external client.
TEST_F(LocalPeerNamingE2ETest, AProgramConnectingFromAnAnycastAddressOfThisMachineIsNamedOrRefused) {
    struct Undo {
        ~Undo() { lumo_test::RunCommand("ip link del rva 2>/dev/null; sysctl -qw net.ipv6.conf.all.forwarding=0"); }
    } undo;
    int status = 0;
    const std::string made = lumo_test::RunCommand(
        "ip link add rva type veth peer name rvb && ip link set rva up && ip link set rvb up && "
        "sysctl -qw net.ipv6.conf.all.forwarding=1 && ip -6 addr add fd00:1::2/64 dev rva nodad 2>&1",
        &status);
    ASSERT_EQ(0, status) << made;
    bool held = false;
    for (int tries = 0; tries < 200 && !held; ++tries) {
        held = lumo_test::RunCommand("cat /proc/net/anycast6").find("fd000001000000000000000000000000") !=
               std::string::npos;
        if (!held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(held) << "no anycast address";
    client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00:1::", &source.sin6_addr);
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(listening.address().port());
    target.sin6_addr = in6addr_loopback;
    ASSERT_EQ(0, setsockopt(client, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof(on))) << std::strerror(errno);
    ASSERT_EQ(0, bind(client, reinterpret_cast<const sockaddr*>(&source), sizeof(source))) << std::strerror(errno);
    ASSERT_EQ(0, connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof(target))) << std::strerror(errno);
    ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_BINDTOIFINDEX, &kAbsentDevice, sizeof(kAbsentDevice)));
    ClientConnectionManager::PeerKey key{};
    EXPECT_TRUE(!Admits(key) || key == static_cast<ClientConnectionManager::PeerKey>(getuid()))
        << "a living program of this machine was admitted unnamed";
}

// A program whose socket is gone from the kernel's table while this side's
// connection still lives: a socket in repair mode closes without a word to
// its peer (here the sandbox's root may put it in that mode). Nothing names
// the connection's owner, yet its peer address is this machine's: the
// accept refuses it.
TEST_F(LocalPeerNamingE2ETest, ALivingConnectionFromThisMachineWhoseOwnerCannotBeFoundIsRefused) {
    client = ConnectFrom(kPlain, listening.address().port());
    ASSERT_GE(client, 0) << std::strerror(errno);
    const int on = 1;
    if (setsockopt(client, IPPROTO_TCP, TCP_REPAIR, &on, sizeof(on)) != 0) {
        GTEST_SKIP() << "no repair mode here: " << std::strerror(errno);
    }
    close(client);
    client = -1;
    EXPECT_THROW(listening.acceptConnection(), Poco::Net::NetException);
}

// The kernel questions ("enter SendSockdiagRequest" lines) of one accept of
// a connection that the client leaves as given before it is accepted.
enum class Peer { kLiving, kClosed, kReset };

std::size_t QuestionsOfOneAccept(HostEnvironment& env, ServerSocket& listening, Peer peer) {
    const int fd = ConnectFrom(kPlain, listening.address().port());
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (peer == Peer::kReset) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    if (peer != Peer::kLiving) {
        close(fd);
    }
    env.flushLog();
    const std::size_t before = env.logsWith("enter SendSockdiagRequest").size();
    try {
        listening.acceptConnection();
    } catch (const Poco::Exception&) {
        // A refusal asks as much as an admission.
    }
    env.flushLog();
    const std::size_t asked = env.logsWith("enter SendSockdiagRequest").size() - before;
    if (peer == Peer::kLiving) {
        close(fd);
    }
    return asked;
}

// 200 devices in the sandbox's namespace (100 veth pairs; it has no dummy
// devices): a look-up that asked once per device would ask 200 times more.
// Counted, not timed; the accept's time under a flood is the benchmark's.
TEST_F(LocalPeerNamingE2ETest, AnAcceptAsksTheKernelAsOftenWithTwoHundredDevicesAsWithOne) {
    const std::vector<std::pair<const char*, Peer>> peers = {
        {"living", Peer::kLiving}, {"closed", Peer::kClosed}, {"reset", Peer::kReset}};
    std::vector<std::size_t> withOne;
    for (const auto& peer : peers) {
        withOne.push_back(QuestionsOfOneAccept(env, listening, peer.second));
        EXPECT_GE(withOne.back(), 1u) << peer.first;
    }
    std::string batch;
    for (int pair = 0; pair < 100; ++pair) {
        batch += "link add vp" + std::to_string(pair) + " type veth peer name vq" + std::to_string(pair) + "\\n";
    }
    int status = 0;
    const std::string output = lumo_test::RunCommand("printf '" + batch + "' | ip -batch - 2>&1", &status);
    ASSERT_EQ(0, status) << output;
    EXPECT_EQ("201\n", lumo_test::RunCommand("ip -o link | wc -l"));
    for (std::size_t row = 0; row < peers.size(); ++row) {
        EXPECT_EQ(withOne[row], QuestionsOfOneAccept(env, listening, peers[row].second)) << peers[row].first;
    }
    lumo_test::RunCommand("for p in $(seq 0 99); do ip link del vp$p; done 2>&1");
}

}  // namespace
}  // namespace ornal_net_test
