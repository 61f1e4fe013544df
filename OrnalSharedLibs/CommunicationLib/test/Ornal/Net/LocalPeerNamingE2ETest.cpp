// A program of this machine is named by the owner of its socket however it
// reaches the service: from one of the machine's addresses outside the
// loopback range, or with its socket bound to the loopback device. Unnamed,
// its connections would share the one share of every unnamed peer and could
// take it from them. Runs in the sandbox, whose network namespace is its own
// to add addresses to.
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/ServerSocket.h"

#include "ServerTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

namespace ornal_net_test {
namespace {

using Ornal::Net::ClientConnectionManager;
using Ornal::Net::ServerSocket;
using Ornal::Net::ServerSocketImpl;

struct Route {
    const char* name;
    const char* source;
    const char* device;  // SO_BINDTODEVICE before connecting; nullptr for none
};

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
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(port);
    target.sin6_addr = in6addr_loopback;
    const bool bound =
        route.device == nullptr || setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, route.device,
                                              static_cast<socklen_t>(std::strlen(route.device))) == 0;
    if (!bound || bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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
                         ::testing::Values(Route{"FromANonLoopbackAddressOfThisMachine", "fd00::7", nullptr},
                                           Route{"BoundToTheLoopbackDevice", "::1", "lo"},
                                           Route{"FromANonLoopbackAddressBoundToTheLoopbackDevice", "fd00::7",
                                                 "lo"}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ornal_net_test
