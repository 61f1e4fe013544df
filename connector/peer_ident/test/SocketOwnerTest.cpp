#include "lumo_peer_ident/SocketOwner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace lumo_peer_ident {
namespace {

// Closes what it holds.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : mFd(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mFd; }
    void Reset(int fd = -1) {
        if (mFd >= 0) {
            close(mFd);
        }
        mFd = fd;
    }

private:
    int mFd;
};

// A socket address of either family in the sockaddr_in6-sized buffer the
// look-up takes.
sockaddr_in6 Address(const char* text, unsigned short port) {
    sockaddr_in6 address{};
    if (std::strchr(text, ':') != nullptr) {
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &address.sin6_addr);
    } else {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        inet_pton(AF_INET, text, &v4.sin_addr);
        std::memcpy(&address, &v4, sizeof(v4));
    }
    return address;
}

socklen_t LengthOf(const sockaddr_in6& address) {
    return address.sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

unsigned short PortOf(const sockaddr_in6& address) {
    return ntohs(address.sin6_port);  // same place in sockaddr_in
}

// A TCP socket of the family, with SO_REUSEADDR (so that two sockets may
// share a port) and bound to bindAddress.
int BoundSocket(const sockaddr_in6& bindAddress) {
    const int fd = socket(bindAddress.sin6_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int enable = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), LengthOf(bindAddress)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in6 OwnAddress(int fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

sockaddr_in6 PeerAddress(int fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof(address);
    getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

unsigned int InodeOf(int fd) {
    struct stat info {};
    fstat(fd, &info);
    return static_cast<unsigned int>(info.st_ino);
}

bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

unsigned char StateOf(int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info.tcpi_state;
}

// One connection: a listener, the client's socket and the accepted one;
// what a row keeps beside it (sockets, and children that hold theirs until
// the descriptors kept for them close).
struct Connection {
    Descriptor listener;
    Descriptor client;
    Descriptor accepted;
    std::vector<int> kept;
    std::vector<pid_t> children;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        for (const int fd : kept) {
            close(fd);
        }
        for (const pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
        }
    }
};

// listenOn: the listener's address; clientFamily and clientBind: the
// client's socket (a dual-stack IPv6 client reaches an IPv4 listener with
// the mapped form); connectTo: where it connects.
void Connect(Connection& connection, const char* listenOn, const char* clientBind, const char* connectTo,
             unsigned short clientPort = 0) {
    connection.listener.Reset(BoundSocket(Address(listenOn, 0)));
    ASSERT_GE(connection.listener.Get(), 0) << listenOn;
    ASSERT_EQ(listen(connection.listener.Get(), 8), 0);
    connection.client.Reset(BoundSocket(Address(clientBind, clientPort)));
    ASSERT_GE(connection.client.Get(), 0) << clientBind;
    const sockaddr_in6 server = Address(connectTo, PortOf(OwnAddress(connection.listener.Get())));
    ASSERT_EQ(connect(connection.client.Get(), reinterpret_cast<const sockaddr*>(&server), LengthOf(server)), 0)
        << std::strerror(errno);
    connection.accepted.Reset(accept4(connection.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(connection.accepted.Get(), 0);
}

// The look-up as the served side makes it: from the accepted socket's own
// view of its two ends.
bool LookUpPeer(int accepted, unsigned int& uid, unsigned int& inode) {
    return QueryPeerSocketOwner(PeerAddress(accepted), OwnAddress(accepted), uid, inode, LogSink());
}

constexpr int kSkipped = -2;
// A row whose scene could not be set up; the failure is already reported.
constexpr int kFailed = -3;

struct Scene {
    const char* name;
    const char* listenOn;
    const char* clientBind;
    const char* connectTo;
    // Brings the connection into the state the row is about; returns the
    // socket expected as the peer's (-1: none; kSkipped: the row cannot run
    // here).
    std::function<int(Connection&)> act;
};

void PrintTo(const Scene& scene, std::ostream* out) {
    *out << scene.name;
}

int Unchanged(Connection& connection) {
    return connection.client.Get();
}

// The client shuts its sending side: its socket waits in FIN_WAIT2.
int ClientShutsItsSendingSide(Connection& connection) {
    shutdown(connection.client.Get(), SHUT_WR);
    EXPECT_TRUE(WaitUntil([&] { return StateOf(connection.client.Get()) == TCP_FIN_WAIT2; }));
    return connection.client.Get();
}

// The server shuts its sending side: the client's socket is in CLOSE_WAIT.
int ServerShutsItsSendingSide(Connection& connection) {
    shutdown(connection.accepted.Get(), SHUT_WR);
    EXPECT_TRUE(WaitUntil([&] { return StateOf(connection.client.Get()) == TCP_CLOSE_WAIT; }));
    return connection.client.Get();
}

// The client fills what the server does not read and shuts its sending
// side: its FIN waits behind the data, the socket in FIN_WAIT1.
int ClientShutsBehindUnreadData(Connection& connection) {
    const int client = connection.client.Get();
    const int small = 4096;
    setsockopt(connection.accepted.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    const std::vector<char> block(65536, 'x');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (send(client, block.data(), block.size(), MSG_NOSIGNAL) > 0 && std::chrono::steady_clock::now() < deadline) {
    }
    shutdown(client, SHUT_WR);
    EXPECT_EQ(StateOf(client), TCP_FIN_WAIT1);
    return client;
}

// The same owner keeps a second socket with the client's ports on other
// addresses, connected to a listener of its own there.
int SecondSocketOnOtherAddresses(Connection& connection, const char* other) {
    const sockaddr_in6 own = OwnAddress(connection.client.Get());
    const sockaddr_in6 server = OwnAddress(connection.listener.Get());
    const int listener = BoundSocket(Address(other, PortOf(server)));
    EXPECT_GE(listener, 0) << other;
    listen(listener, 8);
    connection.kept.push_back(listener);
    const int second = BoundSocket(Address(other, PortOf(own)));
    EXPECT_GE(second, 0) << other;
    connection.kept.push_back(second);
    const sockaddr_in6 target = Address(other, PortOf(server));
    EXPECT_EQ(connect(second, reinterpret_cast<const sockaddr*>(&target), LengthOf(target)), 0)
        << std::strerror(errno);
    connection.kept.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return connection.client.Get();
}

// Another uid's program holds a socket with the client's ports on other
// addresses, connected to the server's port there: the client stays named.
int AnotherOwnersSocketOnOtherAddresses(Connection& connection) {
    if (getuid() != 0) {
        return kSkipped;
    }
    const unsigned short clientPort = PortOf(OwnAddress(connection.client.Get()));
    const unsigned short serverPort = PortOf(OwnAddress(connection.listener.Get()));
    const int listener = BoundSocket(Address("127.0.0.4", serverPort));
    EXPECT_GE(listener, 0);
    listen(listener, 8);
    connection.kept.push_back(listener);
    int ready[2];
    int release[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(1);
        }
        const int second = BoundSocket(Address("127.0.0.4", clientPort));
        const sockaddr_in6 target = Address("127.0.0.4", serverPort);
        if (second < 0 || connect(second, reinterpret_cast<const sockaddr*>(&target), LengthOf(target)) != 0) {
            _exit(2);
        }
        const char done = 'y';
        if (write(ready[1], &done, 1) != 1) {
            _exit(3);
        }
        char byte = 0;
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    connection.children.push_back(child);
    connection.kept.push_back(release[1]);
    // The child's end of the pipe closes when it gives up: no connection
    // then comes to be accepted.
    char byte = 0;
    const bool made = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!made) {
        ADD_FAILURE() << "uid 65534's socket could not be made (is a second uid mapped into the sandbox?)";
        return kFailed;
    }
    connection.kept.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return connection.client.Get();
}

// The client's socket is gone: closed with a reset, or closed in order
// (its end then waits out its time, held by no process).
int ClientResets(Connection& connection) {
    const linger abort{1, 0};
    setsockopt(connection.client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    connection.client.Reset();
    char byte = 0;
    EXPECT_TRUE(WaitUntil([&] {
        const ssize_t count = recv(connection.accepted.Get(), &byte, 1, MSG_DONTWAIT);
        return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }));
    return -1;
}

int ClientClosesAndServerAnswers(Connection& connection) {
    connection.client.Reset();
    char byte = 0;
    EXPECT_TRUE(WaitUntil([&] { return recv(connection.accepted.Get(), &byte, 1, MSG_DONTWAIT) == 0; }));
    shutdown(connection.accepted.Get(), SHUT_WR);
    return -1;
}

// After a reset, a listener of its owner on the client's old address and
// port: the kernel's look-up falls back to listeners, which are no end of
// the connection.
int ClientResetsAndListensOnItsPort(Connection& connection) {
    const sockaddr_in6 own = OwnAddress(connection.client.Get());
    ClientResets(connection);
    const int listener = BoundSocket(own);
    EXPECT_GE(listener, 0);
    listen(listener, 8);
    connection.kept.push_back(listener);
    return -1;
}

// The client's socket bound to the loopback device after it connected
// (any user may bind an unbound socket to a device): the kernel finds it
// only when asked with that device.
int ClientBoundToTheLoopbackDevice(Connection& connection) {
    EXPECT_EQ(setsockopt(connection.client.Get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 2), 0) << std::strerror(errno);
    return connection.client.Get();
}

// The same with an index that no device has: its program hid it, and no
// question finds it (the served side refuses such a connection).
int ClientBoundToAnAbsentDeviceIndex(Connection& connection) {
    const int absent = 9999;
    EXPECT_EQ(setsockopt(connection.client.Get(), SOL_SOCKET, SO_BINDTOIFINDEX, &absent, sizeof(absent)), 0)
        << std::strerror(errno);
    return -1;
}

class SocketOwnerLookUpTest : public ::testing::TestWithParam<Scene> {};

TEST_P(SocketOwnerLookUpTest, NamesTheOneSocketOfTheConnectionWhileItLives) {
    const Scene& scene = GetParam();
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(Connect(connection, scene.listenOn, scene.clientBind, scene.connectTo));
    const int expected = scene.act(connection);
    if (expected == kSkipped) {
        GTEST_SKIP() << "needs root to hold a socket under another uid";
    }
    if (expected == kFailed) {
        return;
    }
    unsigned int uid = 4242;
    unsigned int inode = 4242;
    const bool found = LookUpPeer(connection.accepted.Get(), uid, inode);
    if (expected < 0) {
        EXPECT_FALSE(found);
    } else {
        ASSERT_TRUE(found);
        EXPECT_EQ(inode, InodeOf(expected));
        EXPECT_EQ(uid, getuid());
    }
    // The server's own socket is asked for the same way, in every state it
    // has while this side holds it.
    unsigned int own = 0;
    EXPECT_TRUE(QueryEstablishedSocketInode(OwnAddress(connection.accepted.Get()),
                                            PeerAddress(connection.accepted.Get()), own, LogSink()) ||
                expected < 0);
    if (expected >= 0) {
        EXPECT_EQ(own, InodeOf(connection.accepted.Get()));
    }
}

// What each reach finds: the exact look-up misses a socket bound to a
// device; the second question, as bound to the loopback device, finds one
// bound to it and none bound to another index (its program hid it, and the
// accept refuses it); both find a socket that its program closed, held by
// no process now.
TEST(SocketOwnerFindTest, TheLocalDeviceQuestionFindsASocketBoundToLoopbackNeitherFindsAHiddenOneBothFindAClosedOne) {
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(Connect(connection, "::1", "::1", "::1"));
    const int loopback = 1;
    ASSERT_EQ(setsockopt(connection.client.Get(), SOL_SOCKET, SO_BINDTOIFINDEX, &loopback, sizeof(loopback)), 0);
    const sockaddr_in6 peer = PeerAddress(connection.accepted.Get());
    const sockaddr_in6 own = OwnAddress(connection.accepted.Get());
    unsigned int uid = 4242;
    unsigned int inode = 0;
    EXPECT_EQ(Found::kNone,
              FindSocket(peer, own, Reach::kBoundToNoDevice, Received::kAnything, uid, inode, LogSink()));
    EXPECT_EQ(Found::kOwned,
              FindSocket(peer, own, Reach::kBoundToALocalDevice, Received::kAnything, uid, inode, LogSink()));
    EXPECT_EQ(inode, InodeOf(connection.client.Get()));
    EXPECT_EQ(uid, getuid());

    Connection hidden;
    ASSERT_NO_FATAL_FAILURE(Connect(hidden, "::1", "::1", "::1"));
    const int absent = 9999;
    ASSERT_EQ(setsockopt(hidden.client.Get(), SOL_SOCKET, SO_BINDTOIFINDEX, &absent, sizeof(absent)), 0);
    for (const Reach reach : {Reach::kBoundToNoDevice, Reach::kBoundToALocalDevice}) {
        EXPECT_EQ(Found::kNone, FindSocket(PeerAddress(hidden.accepted.Get()), OwnAddress(hidden.accepted.Get()),
                                           reach, Received::kAnything, uid, inode, LogSink()));
    }

    Connection closed;
    ASSERT_NO_FATAL_FAILURE(Connect(closed, "127.0.0.1", "127.0.0.1", "127.0.0.1"));
    closed.client.Reset();
    char byte = 0;
    ASSERT_TRUE(WaitUntil([&] { return recv(closed.accepted.Get(), &byte, 1, MSG_DONTWAIT) == 0; }));
    for (const Reach reach : {Reach::kBoundToNoDevice, Reach::kBoundToALocalDevice}) {
        EXPECT_EQ(Found::kOwnerless, FindSocket(PeerAddress(closed.accepted.Get()), OwnAddress(closed.accepted.Get()),
                                                reach, Received::kAnything, uid, inode, LogSink()));
    }
}

// The question that allows nothing received yet passes over a socket that
// has received bytes: the kernel's count is read from the socket's
// tcp_info, before and after one byte reaches it.
TEST(SocketOwnerFindTest, ASocketThatHasReceivedBytesIsNotFoundWhereNoneMayHaveBeen) {
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(Connect(connection, "::1", "::1", "::1"));
    const int loopback = 1;
    ASSERT_EQ(setsockopt(connection.client.Get(), SOL_SOCKET, SO_BINDTOIFINDEX, &loopback, sizeof(loopback)), 0);
    const sockaddr_in6 peer = PeerAddress(connection.accepted.Get());
    const sockaddr_in6 own = OwnAddress(connection.accepted.Get());
    unsigned int uid = 4242;
    unsigned int inode = 0;
    EXPECT_EQ(Found::kOwned,
              FindSocket(peer, own, Reach::kBoundToALocalDevice, Received::kNothingYet, uid, inode, LogSink()));
    ASSERT_EQ(1, send(connection.accepted.Get(), "A", 1, 0));
    char byte = 0;
    ASSERT_EQ(1, recv(connection.client.Get(), &byte, 1, 0));
    EXPECT_EQ(Found::kNone,
              FindSocket(peer, own, Reach::kBoundToALocalDevice, Received::kNothingYet, uid, inode, LogSink()));
    EXPECT_EQ(Found::kOwned,
              FindSocket(peer, own, Reach::kBoundToALocalDevice, Received::kAnything, uid, inode, LogSink()));
}

// A program of this machine on a link-local address: its bind binds its
// socket to that address's device, and it is found all the same.
TEST(SocketOwnerFindTest, ASocketOnALinkLocalAddressOfThisMachineIsFound) {
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A device of the namespace with a link-local address of its own.
    std::string address;
    unsigned int device = 0;
    ifaddrs* all = nullptr;
    ASSERT_EQ(0, getifaddrs(&all));
    for (const ifaddrs* one = all; one != nullptr && device == 0; one = one->ifa_next) {
        if (one->ifa_addr != nullptr && one->ifa_addr->sa_family == AF_INET6) {
            const auto* six = reinterpret_cast<const sockaddr_in6*>(one->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&six->sin6_addr)) {
                device = six->sin6_scope_id;
                char text[INET6_ADDRSTRLEN] = {};
                address = inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof(text));
            }
        }
    }
    freeifaddrs(all);
    if (device == 0) {
        close(listener);
        close(client);
        GTEST_SKIP() << "no link-local address here";
    }
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &at.sin6_addr);
    at.sin6_scope_id = device;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof(at))) << std::strerror(errno);
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof(at);
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    sockaddr_in6 from = at;
    from.sin6_port = 0;
    ASSERT_EQ(0, bind(client, reinterpret_cast<const sockaddr*>(&from), sizeof(from))) << std::strerror(errno);
    ASSERT_EQ(0, connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof(at))) << std::strerror(errno);
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    unsigned int uid = 4242;
    unsigned int inode = 0;
    EXPECT_TRUE(QueryPeerSocketOwner(PeerAddress(accepted), OwnAddress(accepted), uid, inode, LogSink()));
    EXPECT_EQ(inode, InodeOf(client));
    close(accepted);
    close(client);
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, SocketOwnerLookUpTest,
    ::testing::Values(
        Scene{"EstablishedIPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1", Unchanged},
        Scene{"EstablishedIPv6", "::1", "::1", "::1", Unchanged},
        Scene{"DualStackClientOfAnIPv4Server", "127.0.0.1", "::ffff:127.0.0.1", "::ffff:127.0.0.1", Unchanged},
        Scene{"IPv4ClientOfADualStackServer", "::", "127.0.0.1", "127.0.0.1", Unchanged},
        Scene{"ClientHalfClosed", "127.0.0.1", "127.0.0.1", "127.0.0.1", ClientShutsItsSendingSide},
        Scene{"ServerHalfClosed", "::1", "::1", "::1", ServerShutsItsSendingSide},
        Scene{"ClientClosingBehindUnreadData", "127.0.0.1", "127.0.0.1", "127.0.0.1", ClientShutsBehindUnreadData},
        Scene{"SecondSocketOnAnotherIPv4Address", "127.0.0.1", "127.0.0.1", "127.0.0.1",
              [](Connection& c) { return SecondSocketOnOtherAddresses(c, "127.0.0.2"); }},
        Scene{"SecondSocketOnAnotherMappedAddress", "127.0.0.1", "127.0.0.1", "127.0.0.1",
              [](Connection& c) { return SecondSocketOnOtherAddresses(c, "::ffff:127.0.0.3"); }},
        Scene{"AnotherOwnersSocketWithTheSamePortsOnOtherAddresses", "127.0.0.1", "127.0.0.1", "127.0.0.1",
              AnotherOwnersSocketOnOtherAddresses},
        Scene{"ClientReset", "127.0.0.1", "127.0.0.1", "127.0.0.1", ClientResets},
        Scene{"ClientClosedInOrder", "::1", "::1", "::1", ClientClosesAndServerAnswers},
        Scene{"ClientBoundToTheLoopbackDeviceIPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1",
              ClientBoundToTheLoopbackDevice},
        Scene{"ClientBoundToTheLoopbackDeviceIPv6", "::1", "::1", "::1", ClientBoundToTheLoopbackDevice},
        Scene{"ClientBoundToAnAbsentDeviceIndexIPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1",
              ClientBoundToAnAbsentDeviceIndex},
        Scene{"ClientBoundToAnAbsentDeviceIndexIPv6", "::1", "::1", "::1", ClientBoundToAnAbsentDeviceIndex},
        Scene{"ClientResetAndAListenerOnItsPort", "127.0.0.1", "127.0.0.1", "127.0.0.1",
              ClientResetsAndListensOnItsPort}),
    [](const ::testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo_peer_ident
