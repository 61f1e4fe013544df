/*
 * Checks the connectors that open client streams over TCP and over Unix sockets. Each test sets up
 * a listener or leaves it out, asks a connector for a stream, and then judges the stream by
 * exchanging bytes and by the recorded log lines. EstablishConnection gives an empty pointer when
 * there is no connection, and a bad address or an overlong path is already logged by the
 * constructor. The name passed to a connector begins its own log lines and those of its streams.
 */
#include "zoltry_socket/TcpClientConnector.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

#include "lumo_test/TestSupport.h"
#include "zoltry_socket/SocketTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zoltry_socket {
namespace {

using ara::log::LogLevel;
using testing_support::LogRecorder;
using testing_support::TcpListener;
using testing_support::TempDir;
using testing_support::UnixListener;
using Bytes = std::vector<unsigned char>;

// Sends a byte each way between a new stream and the accepted socket.
void ExpectTwoWayExchange(const std::shared_ptr<StreamCommunicatorIf>& stream, int accepted) {
    // A failed assertion leaves this helper but not the test that called it. The helper takes over
    // the accepted socket and closes it at the end.
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(stream->Write(Bytes{'c'}), 1);
    char byte = 0;
    EXPECT_EQ(recv(accepted, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'c');
    // MSG_NOSIGNAL turns a closed peer into an error return, where a SIGPIPE would end the whole
    // test program.
    EXPECT_EQ(send(accepted, "s", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(stream->ReadNBytes(1), Bytes{'s'});
    close(accepted);
}

class ConnectorTest : public ::testing::Test {
protected:
    LogRecorder mLog;
};

TEST_F(ConnectorTest, TcpConnectsOverIpv6AndIpv4ByTheShapeOfTheAddress) {
    struct Case {
        const char* address;
        int family;
    };
    for (const Case& c : {Case{"::1", AF_INET6}, Case{"127.0.0.1", AF_INET}}) {
        TcpListener listener(c.address);
        TcpClientConnector connector(c.address, listener.Port(), 1000, "", "Tcp");
        const auto stream = connector.EstablishConnection();
        ASSERT_TRUE(stream) << c.address;
        // sockaddr_storage has room for either family, so ss_family can tell which one the
        // connector chose: the address with colons must give AF_INET6, the dotted one AF_INET.
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        getsockname(stream->GetSocketHandle(), reinterpret_cast<sockaddr*>(&local), &length);
        EXPECT_EQ(local.ss_family, c.family) << c.address;
        ExpectTwoWayExchange(stream, listener.Accept());
        EXPECT_TRUE(mLog.Has(LogLevel::kDebug, std::string("TcpConnector: New connector to ") + c.address + ", " +
                                                   std::to_string(listener.Port())));
        EXPECT_TRUE(mLog.Has(LogLevel::kDebug,
                             "TcpConnector: Connection opened. Socket: " + std::to_string(stream->GetSocketHandle())));
        // The stream logs under the connector's name.
        stream->Disconnect();
    }
    // Each of the two rounds wrote one byte, so at least two such lines must be there.
    EXPECT_GE(mLog.Count("TcpCommunicator: Wrote 1 byte(s)"), 2);
}

TEST_F(ConnectorTest, EveryEstablishConnectionOpensAnIndependentStream) {
    TcpListener listener("::1");
    // The interface name given here matches no interface, and the connections must come about all
    // the same.
    TcpClientConnector connector("::1", listener.Port(), 1000, "no-such-interface", "Tcp");
    const auto first = connector.EstablishConnection();
    const auto second = connector.EstablishConnection();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->GetSocketHandle(), second->GetSocketHandle());
    // Connections are accepted in the order in which they were made, so the first accepted socket
    // belongs to the first stream.
    const int acceptedFirst = listener.Accept();
    const int acceptedSecond = listener.Accept();
    first->Disconnect();
    // The second stream must still work in both directions after the first one is disconnected.
    ExpectTwoWayExchange(second, acceptedSecond);
    close(acceptedFirst);
}

TEST_F(ConnectorTest, TcpRefusedConnectionIsLoggedWithTheErrorAndGivesNoStream) {
    unsigned short freePort = 0;
    {
        // The probe obtains a port and gives it up at the end of the block, so a connection to
        // that port is refused.
        TcpListener probe("127.0.0.1");
        freePort = probe.Port();
    }
    TcpClientConnector connector("127.0.0.1", freePort, 1000, "", "Tcp");
    EXPECT_FALSE(connector.EstablishConnection());
    EXPECT_TRUE(mLog.Has(LogLevel::kError, "TcpConnector: Connection failed. Code: -1"));
    EXPECT_TRUE(mLog.Has(LogLevel::kError, std::string("TcpConnector: ErrorCode=") + std::to_string(ECONNREFUSED) +
                                               " ErrorMsg:" + std::strerror(ECONNREFUSED)));
}

// An address that does not convert must not end up connected to this host,
// which is where the zero address would lead.
TEST_F(ConnectorTest, AHostNameIsNotResolvedAndNeverConnects) {
    struct Case {
        const char* address;
        const char* listenOn;
    };
    for (const Case& c : {Case{"localhost", "127.0.0.1"}, Case{"::1x", "::1"}}) {
        // The listener waits where a resolved name or the zero address would lead, so a wrong
        // connection would succeed and be noticed.
        TcpListener listener(c.listenOn);
        TcpClientConnector connector(c.address, listener.Port(), 1000, "", "Tcp");
        // The line is expected before a connection is asked for, so the constructor does the
        // conversion. Code 0 is what inet_pton returns for text that is not an address.
        EXPECT_TRUE(mLog.Has(LogLevel::kError, std::string("TcpConnector: error while converting server address: ") +
                                                   c.address + " from text to binary. Code: 0"));
        EXPECT_FALSE(connector.EstablishConnection()) << c.address;
    }
}

TEST_F(ConnectorTest, UnixConnectsToThePathAndLogsAsNamed) {
    TempDir dir;
    const std::string path = dir.Path() + "/daemon.sock";
    UnixListener listener(path);
    UnixStreamClientConnector connector(path, 1000, "Daemon");
    const auto stream = connector.EstablishConnection();
    ASSERT_TRUE(stream);
    ExpectTwoWayExchange(stream, listener.Accept());
    // The name "Daemon" becomes "DaemonConnector" in the connector's lines and
    // "DaemonCommunicator" in those of the stream.
    EXPECT_TRUE(mLog.Has(LogLevel::kDebug, "DaemonConnector: New connector: " + path));
    EXPECT_TRUE(mLog.Has(LogLevel::kDebug,
                         "DaemonConnector: Connection opened. Socket: " + std::to_string(stream->GetSocketHandle())));
    EXPECT_TRUE(mLog.Has(LogLevel::kVerbose, "DaemonCommunicator: Wrote 1 byte(s)"));
}

TEST_F(ConnectorTest, UnixWithoutListenerGivesNoStream) {
    TempDir dir;
    UnixStreamClientConnector connector(dir.Path() + "/absent.sock", 1000, "Daemon");
    EXPECT_FALSE(connector.EstablishConnection());
    EXPECT_TRUE(mLog.Has(LogLevel::kError, "DaemonConnector: Connection failed, code:  -1"));
}

TEST_F(ConnectorTest, AUnixPathLongerThanTheAddressIsRefusedNotCut) {
    TempDir dir;
    std::string path = dir.Path() + "/";
    // Pads the path to exactly 107 bytes: a directory path of 20 bytes with its slash gets 87
    // letters. The directory's own path has to be shorter than 107 for this to work.
    path += std::string(107 - path.size(), 'p');
    ASSERT_EQ(path.size(), 107u);
    UnixListener listener(path);
    // The longest path that fits connects.
    UnixStreamClientConnector fits(path, 1000, "Fits");
    const auto stream = fits.EstablishConnection();
    ASSERT_TRUE(stream);
    ExpectTwoWayExchange(stream, listener.Accept());

    // One byte more would reach the same socket if it were cut.
    const std::string longer = path + "q";
    UnixStreamClientConnector tooLong(longer, 1000, "Long");
    EXPECT_TRUE(mLog.Has(LogLevel::kError,
                         "LongConnector: socket path of 108 bytes is longer than the 107 an address holds: " + longer));
    EXPECT_FALSE(tooLong.EstablishConnection());
    EXPECT_TRUE(mLog.Has(LogLevel::kError, "LongConnector: No valid socket path to connect to"));
    // The earlier connection has been accepted already, so one pending now could only come from a
    // shortened path.
    EXPECT_FALSE(listener.Pending());
}

// A program started by another thread must not inherit the connection.
TEST_F(ConnectorTest, EveryDescriptorOfAStreamClosesOnExec) {
    TempDir dir;
    const std::string path = dir.Path() + "/daemon";
    UnixListener unixListener(path);
    TcpListener tcpListener("::1");
    UnixStreamClientConnector unixConnector(path, 1000, "Unix");
    TcpClientConnector tcpConnector("::1", tcpListener.Port(), 1000, "", "Tcp");
    for (StreamClientConnectorIf* connector : std::vector<StreamClientConnectorIf*>{&unixConnector, &tcpConnector}) {
        // Taken anew in each round, after the listeners were opened, so the difference holds just
        // what the connector opened. The connection is not accepted here, because the accepted
        // socket would belong to this process too and raise the count above three.
        const std::set<int> before = lumo_test::OpenDescriptors();
        const auto stream = connector->EstablishConnection();
        ASSERT_TRUE(stream);
        const std::set<int> opened = lumo_test::DescriptorsOpenedSince(before);
        EXPECT_EQ(opened.size(), 3u) << "the socket and the pipe that wakes its readers";
        EXPECT_EQ(opened.count(stream->GetSocketHandle()), 1u);
        for (const int fd : opened) {
            EXPECT_TRUE(lumo_test::ClosesOnExec(fd)) << fd;
        }
    }
}

}  // namespace
}  // namespace zoltry_socket
