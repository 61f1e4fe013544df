/*
 * Runs the SOCKS client against sockets that the test itself serves, playing the daemon with
 * prepared bytes and checking both what the client sends and what it reports. One thread is
 * usually enough: a new connection waits in the listener until it is accepted, and the answers are
 * queued in the socket before the handshake starts, so its reads find them at once. The answers
 * must come in handshake order: client id, authentication result, connect reply. After a
 * successful reply the same stream carries the tunnel data. One test withholds the answers and
 * runs the handshake on a second thread, to break it off while it waits.
 */
#include "socks_client/SocksProtocolClient.h"

#include "base64_utils/Base64Utils.h"
#include "socks_client/SocksProtocolClientImpl.h"
#include "socks_zeph/ConnectionData.h"

#include "support/BytesTestSupport.h"
#include "zoltry_socket/SocketTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace socks_client {
namespace {

using Bytes = std::vector<unsigned char>;
using zoltry_socket::testing_support::Available;
using zoltry_socket::testing_support::CurrentThreadId;
using zoltry_socket::testing_support::LogRecorder;
using zoltry_socket::testing_support::TcpListener;
using zoltry_socket::testing_support::TempDir;
using zoltry_socket::testing_support::UnixListener;
using zoltry_socket::testing_support::WaitUntilBlocked;
using test_support::Join;
using test_support::Text;

// A client connected to a listener that the test serves as the daemon.
class SocksClientTest : public ::testing::Test {
protected:
    SocksClientTest() : mPath(mDir.Path() + "/socks"), mListener(mPath) {}
    // The descriptor stays -1 in tests that never call Connect(), so there is nothing to close for
    // them.
    ~SocksClientTest() override {
        if (mDaemon >= 0) {
            close(mDaemon);
        }
    }

    void Connect() {
        ASSERT_EQ(mClient.CreateSocketConnection(mPath, 2000), kSucceeded);
        // Accepting after the connect works on one thread because the connection is already queued
        // in the listener.
        mDaemon = mListener.Accept();
        ASSERT_GE(mDaemon, 0);
    }
    void DaemonSays(const Bytes& bytes) const {
        // MSG_NOSIGNAL turns a send to a closed client into a failed assertion; without it SIGPIPE
        // would end the whole test program.
        ASSERT_EQ(send(mDaemon, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // What the client sent after method selection and authentication.
    Bytes SentRequest() const {
        const Bytes all = Available(mDaemon);
        const std::size_t head = 4 + 2 + 3 + 1 + 3;  // methods, "oid", "tok"
        return all.size() > head ? Bytes(all.begin() + head, all.end()) : Bytes();
    }

    // The order of these members matters. The path is built from the directory and the listener
    // from the path, so they must be declared in that order; destruction runs backwards, so the
    // client goes before the listener and the listener before its directory.
    LogRecorder mLog;
    TempDir mDir;
    std::string mPath;
    UnixListener mListener;
    SocksProtocolClient mClient;
    int mDaemon = -1;
};

// The answers before the connect reply: client id 7 as two big-endian bytes (0, 7), then
// authentication version 1 with status 0, success.
const Bytes kIdAndAuth = {0, 7, 1, 0};

// Before any connection each call has a fixed result: -1 for descriptors, reads, writes and polls,
// and empty values elsewhere. Disconnect() must be harmless here too, and the accessors after it
// still give their defaults.
TEST_F(SocksClientTest, WithoutAStreamNothingIsSent) {
    EXPECT_EQ(mClient.EstablishConnection("127.0.0.1", 80, "oid", "tok"), kNetworkUnreachable);
    EXPECT_EQ(mClient.GetSocketHandle(), -1);
    EXPECT_EQ(mClient.TakeOwnershipOfSocketHandle(), -1);
    EXPECT_TRUE(mClient.ReadNBytes(4).empty());
    unsigned char byte = 0;
    EXPECT_EQ(mClient.Read(&byte, 1), -1);
    EXPECT_EQ(mClient.Write(&byte, 1), -1);
    EXPECT_EQ(mClient.Write(Bytes{1}), -1);
    EXPECT_EQ(mClient.Poll(0), -1);
    mClient.Disconnect();
    EXPECT_EQ(mClient.GetBndPort(), 0);
    EXPECT_EQ(mClient.GetAlpnProtocol(), "");
    EXPECT_EQ(mClient.EstablishUdpConnection(), nullptr);
}

// The listener is bound to another name in the same directory, so nothing answers at this path.
// The failed attempt must not leave a descriptor behind in the client.
TEST_F(SocksClientTest, AMissingDaemonSocketGivesStatus3) {
    SocksProtocolClient client;
    EXPECT_EQ(client.CreateSocketConnection(mDir.Path() + "/absent", -1), kNetworkUnreachable);
    EXPECT_EQ(client.GetSocketHandle(), -1);
}

// The overload with a port goes over TCP. Only the connection is checked, no handshake follows;
// the port comes from the listener, so no fixed number has to be free.
TEST_F(SocksClientTest, TcpStreamToTheDaemon) {
    TcpListener tcp("127.0.0.1");
    SocksProtocolClient client;
    EXPECT_EQ(client.CreateSocketConnection("127.0.0.1", tcp.Port(), 1000), kSucceeded);
    const int peer = tcp.Accept();
    EXPECT_GE(peer, 0);
    EXPECT_GE(client.GetSocketHandle(), 0);
    close(peer);
}

// The stream is connected here, so the refusal comes from the call itself, and the empty daemon
// side shows that not even the method selection was sent.
TEST_F(SocksClientTest, UdpAssociationIsNeverRun) {
    Connect();
    EXPECT_EQ(mClient.EstablishUdpAssociation("127.0.0.1", 53, "oid", "tok"), kNetworkUnreachable);
    EXPECT_TRUE(Available(mDaemon).empty());
}

TEST_F(SocksClientTest, TheDestinationTravelsAsIpv4Ipv6OrName) {
    struct Case {
        std::string host;
        Bytes request;
    };
    // Port 443 is 0x01, 0xBB at the end of each request (1 * 256 + 187). A name carries its length
    // first, 15 for "backend.example". "10.1.2" must go out as a six-byte name: a lenient parser
    // such as inet_aton would take it for 10.1.0.2.
    const std::vector<Case> cases = {
        {"10.1.2.3", {5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}},
        {"::1", Join({{5, 1, 0, 4}, Bytes(15, 0), {1, 0x01, 0xBB}})},
        {"2001:db8::2", Join({{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}, Bytes(11, 0), {2, 0x01, 0xBB}})},
        {"backend.example", Join({{5, 1, 0, 3, 15}, Text("backend.example"), {0x01, 0xBB}})},
        {"10.1.2", Join({{5, 1, 0, 3, 6}, Text("10.1.2"), {0x01, 0xBB}})},
    };
    for (const auto& c : cases) {
        SocksProtocolClient client;
        ASSERT_EQ(client.CreateSocketConnection(mPath, 2000), kSucceeded);
        const int daemon = mListener.Accept();
        // All answers go out in one piece before the handshake, so the client must take exactly
        // its own bytes for each step and leave the rest for the next.
        const Bytes answer = Join({kIdAndAuth, {5, 0, 0, 1, 127, 0, 0, 1, 0, 80}});
        ASSERT_EQ(send(daemon, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
        EXPECT_EQ(client.EstablishConnection(c.host, 443, "oid", "tok"), kSucceeded) << c.host;
        const Bytes all = Available(daemon);
        // The request starts after 13 bytes: 4 of method selection, then version, length and "oid"
        // (5), then length and "tok" (4).
        EXPECT_EQ(Bytes(all.begin() + 13, all.end()), c.request) << c.host;
        close(daemon);
    }
}

// What a reply leaves to read: the address and port, the ALPN protocol in a
// JSON name; nothing when the address type is outside the table or the reply
// ends inside the address.
TEST_F(SocksClientTest, ReplyAccessors) {
    struct Case {
        const char* name;
        Bytes reply;
        std::string address;
        unsigned short port;
        std::string alpn;
        SocksStatus status;
    };
    const std::string json = "{\"addr\":\"192.0.2.7\",\"alpn\":\"h2\"}";
    // Ports are big-endian: 0x1F, 0x90 is 31 * 256 + 144 = 8080. A JSON name gives its "addr"
    // value as the address; without one the whole name stays, even with a stray character after
    // the JSON, and the protocol is still found. An unknown address type is reported as such even
    // when no byte follows it, while a reply that ends too early is a general failure.
    const std::vector<Case> cases = {
        {"IPv4", {5, 0, 0, 1, 192, 0, 2, 7, 0x1F, 0x90}, "192.0.2.7", 8080, "", kSucceeded},
        {"IPv6", Join({{5, 0, 0, 4}, Bytes(15, 0), {1, 0, 80}}), "::1", 80, "", kSucceeded},
        {"JSON", Join({{5, 0, 0, 3, static_cast<unsigned char>(json.size())}, Text(json), {0x01, 0xBB}}), "192.0.2.7",
         443, "h2", kSucceeded},
        {"JSON without addr", Join({{5, 0, 0, 3, 15}, Text("{\"alpn\":\"h2c\"}x"), {0, 1}}), "{\"alpn\":\"h2c\"}x", 1,
         "h2c", kSucceeded},
        {"plain name", Join({{5, 0, 0, 3, 9}, Text("localhost"), {0, 2}}), "localhost", 2, "", kSucceeded},
        {"address type 2", {5, 0, 0, 2, 10, 0, 0, 1, 0, 80}, "", 0, "", kAddressTypeNotSupported},
        {"address type 0", {5, 0, 0, 0, 10, 0, 0, 1, 0, 80}, "", 0, "", kAddressTypeNotSupported},
        {"address type 255", {5, 0, 0, 255}, "", 0, "", kAddressTypeNotSupported},
        {"name without its length", {5, 0, 0, 3}, "", 0, "", kGeneralFailure},
        {"name cut short", {5, 0, 0, 3, 9, 'l', 'o'}, "", 0, "", kGeneralFailure},
        {"IPv6 address cut short", {5, 0, 0, 4, 0, 0, 0, 1}, "", 0, "", kGeneralFailure},
    };
    for (const auto& c : cases) {
        SocksProtocolClient client;
        ASSERT_EQ(client.CreateSocketConnection(mPath, 2000), kSucceeded);
        const int daemon = mListener.Accept();
        const Bytes answer = Join({kIdAndAuth, c.reply});
        ASSERT_EQ(send(daemon, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
        // Without this end of stream, the client would wait for the missing bytes of the replies
        // that are cut short.
        shutdown(daemon, SHUT_WR);  // nothing more comes
        EXPECT_EQ(client.EstablishConnection("127.0.0.1", 80, "oid", "tok"), c.status) << c.name;
        EXPECT_EQ(client.GetBndAddress(), c.address) << c.name;
        EXPECT_EQ(client.GetBndPort(), c.port) << c.name;
        EXPECT_EQ(client.GetAlpnProtocol(), c.alpn) << c.name;
        close(daemon);
    }
}

// The address as kept from a reply turns into text only when it is one.
TEST(SocksBindAddressTest, OnlyAWholeAddressOfAKnownTypeIsShown) {
    struct Case {
        const char* name;
        unsigned char type;
        Bytes raw;  // kept Base64-encoded, as the codec keeps IP addresses
        std::string text;
    };
    // Type and length must agree: four bytes are text only under type 1, and one byte fewer or
    // more gives an empty string instead of a partial address.
    const std::vector<Case> cases = {
        {"IPv4", 1, {192, 0, 2, 7}, "192.0.2.7"},
        {"IPv4 of three bytes", 1, {192, 0, 2}, ""},
        {"IPv4 of five bytes", 1, {192, 0, 2, 7, 1}, ""},
        {"IPv6 of fifteen bytes", 4, Bytes(15, 0), ""},
        {"type 0", 0, {192, 0, 2, 7}, ""},
        {"type 2", 2, {192, 0, 2, 7}, ""},
        {"type 5", 5, {192, 0, 2, 7}, ""},
    };
    for (const auto& c : cases) {
        socks_zeph::ConnectionData data;
        data.bindAddressType = c.type;
        // BndAddressOf() gets the address encoded, so the raw bytes of the case have to be encoded
        // first.
        data.bindAddress = base64_utils::Base64Utils::Base64EncodeFromBinaryVector(c.raw);
        EXPECT_EQ(SocksProtocolClientImpl::BndAddressOf(data), c.text) << c.name;
        EXPECT_EQ(SocksProtocolClientImpl::AlpnProtocolOf(data), "") << c.name;
    }
}

TEST_F(SocksClientTest, TheStreamIsTheTunnelAndItsDescriptorCanBeTakenOver) {
    Connect();
    DaemonSays(Join({kIdAndAuth, {5, 0, 0, 1, 127, 0, 0, 1, 0, 80}}));
    ASSERT_EQ(mClient.EstablishConnection("127.0.0.1", 80, "oid", "tok"), kSucceeded);
    // Drains the handshake bytes, so that the next look at the daemon side finds "ping" alone.
    Available(mDaemon);

    EXPECT_EQ(mClient.Write(Text("ping")), 4);
    EXPECT_EQ(Available(mDaemon), Text("ping"));
    DaemonSays(Text("pong"));
    EXPECT_GT(mClient.Poll(1000), 0);
    EXPECT_EQ(mClient.ReadNBytes(4), Text("pong"));

    int fd = -1;
    {
        SocksProtocolClient client;
        ASSERT_EQ(client.CreateSocketConnection(mPath, 2000), kSucceeded);
        const int daemon = mListener.Accept();
        const Bytes answer = Join({kIdAndAuth, {5, 0, 0, 1, 127, 0, 0, 1, 0, 80}});
        ASSERT_EQ(send(daemon, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
        ASSERT_EQ(client.EstablishConnection("127.0.0.1", 80, "oid", "tok"), kSucceeded);
        // After this call the client still reports the same descriptor number but no longer closes
        // it, so the caller has to.
        fd = client.TakeOwnershipOfSocketHandle();
        EXPECT_EQ(fd, client.GetSocketHandle());
        close(daemon);
    }
    // The client is gone; the descriptor is still ours.
    ASSERT_GE(fd, 0);
    // F_GETFD fails on a closed descriptor, so any other result shows that the client's destructor
    // left it open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
}

// The daemon stays silent, so the handshake blocks while waiting for its first answer.
// Disconnect() must wake that wait, and the handshake then ends as a general failure.
TEST_F(SocksClientTest, DisconnectFromAnotherThreadBreaksOffTheHandshake) {
    Connect();
    std::promise<pid_t> tid;
    auto handshake = std::async(std::launch::async, [&] {
        tid.set_value(CurrentThreadId());
        return mClient.EstablishConnection("127.0.0.1", 80, "oid", "tok");
    });
    // Disconnecting earlier could hit the handshake before it waits, which would test a different
    // path; the thread id lets the test see when that thread really blocks.
    ASSERT_TRUE(WaitUntilBlocked(tid.get_future().get()));
    mClient.Disconnect();
    ASSERT_EQ(handshake.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(handshake.get(), kGeneralFailure);
}

TEST_F(SocksClientTest, AnotherConnectionReplacesTheStream) {
    Connect();
    ASSERT_EQ(mClient.CreateSocketConnection(mPath, 2000), kSucceeded);
    const int second = mListener.Accept();
    // The first stream was released and closed: its daemon side sees the end.
    unsigned char byte = 0;
    // A result of 0 means the peer has closed. No handshake ran on the first stream, so no data
    // can come before that end.
    EXPECT_EQ(recv(mDaemon, &byte, 1, 0), 0);
    EXPECT_GE(mClient.GetSocketHandle(), 0);
    close(second);
}

}  // namespace
}  // namespace socks_client
