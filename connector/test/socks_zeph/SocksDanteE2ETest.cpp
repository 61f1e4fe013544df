// The client side against a standard SOCKS5 server (Dante) with
// username/password authentication of a local user, tunnelling to an HTTP
// server on loopback. Runs in the sandbox, whose /etc is a throwaway overlay.

#include "socks_client/SocksProtocolClient.h"
#include "socks_zeph/SocksClientProtocol.h"
#include "zoltry_socket/SocketTestSupport.h"
#include "zoltry_socket/TcpClientConnector.h"

#include "lumo_test/SimProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace socks_zeph {
namespace {

using ara::log::LogLevel;
using lumo_test::SimProcess;
using lumo_test::WaitFor;
using zoltry_socket::testing_support::LogRecorder;

const char kUser[] = "svc.oid";
// The number is written out again in the server configuration in SetUp, so both places must change
// together.
const unsigned short kDantePort = 1080;

// Twenty lower-case letters. HashOf relies on this alphabet, since it puts the password between
// quotes in a shell command without escaping.
std::string RandomPassword() {
    std::random_device random;
    std::string password;
    for (int i = 0; i < 20; ++i) {
        password.push_back(static_cast<char>('a' + random() % 26));
    }
    return password;
}

// A SHA-512 crypt hash of the password, for the shadow file.
std::string HashOf(const std::string& password) {
    const std::string command = std::string(LUMO_PYTHON3) +
                                " -W ignore -c \"import crypt;print(crypt.crypt('" + password +
                                "', crypt.mksalt(crypt.METHOD_SHA512)))\"";
    // The helper's output is read through a pipe. If the shell or Python fails, the result is an
    // empty string, which the "$6$" check in SetUp turns into a test failure.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::string();
    }
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    std::string hash = read ? line : "";
    // The hash goes into the middle of a colon-separated shadow line, where a trailing newline
    // would split the entry in two.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) {
        hash.pop_back();
    }
    return hash;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Opens a new connection on each call and gives null while nothing accepts on the port, which
// SetUp uses as its readiness test.
std::shared_ptr<zoltry_socket::StreamCommunicatorIf> OpenDante() {
    zoltry_socket::TcpClientConnector connector("127.0.0.1", kDantePort, 5000, "", "Dante");
    return connector.EstablishConnection();
}

// Creates the user, starts the backend and then Dante, and waits until Dante accepts connections.
// The account files and the configuration have to be complete before the server starts.
class DanteE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        mPassword = RandomPassword();
        const std::string hash = HashOf(mPassword);
        // "$6$" marks a SHA-512 crypt hash. Checking it first stops the setup before any account
        // file is touched.
        ASSERT_EQ(hash.rfind("$6$", 0), 0U) << hash;
        // A local user for Dante's username method. The shadow file cannot
        // be copied up into the overlay, so a changed copy is mounted over it.
        std::ofstream("/etc/passwd", std::ios::app) << kUser << ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
        // The temporary stream closes at the end of this statement, so the copy is complete on
        // disk before it is mounted. It keeps the existing entries and adds one for the new user.
        std::ofstream("/tmp/shadow") << ReadAll("/etc/shadow") << kUser << ":" << hash << ":19000:0:99999:7:::\n";
        ASSERT_EQ(mount("/tmp/shadow", "/etc/shadow", nullptr, MS_BIND, nullptr), 0);
        // Only the username method is allowed, so a login that succeeds proves that the password
        // was checked. Clients and destinations are both limited to loopback.
        std::ofstream("/tmp/danted.conf") << "logoutput: stderr\n"
                                             "internal: 127.0.0.1 port = 1080\n"
                                             "external: 127.0.0.1\n"
                                             "socksmethod: username\n"
                                             "clientmethod: none\n"
                                             "user.privileged: root\n"
                                             "user.unprivileged: root\n"
                                             "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                             "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                                             "  command: connect\n  socksmethod: username\n}\n";

        mBackend = SimProcess::StartSim("http_backend.py", {"--listen", "127.0.0.1:8080"}, "/tmp/backend.ctl");
        ASSERT_TRUE(mBackend);
        mDante = SimProcess::Start({"/usr/sbin/danted", "-f", "/tmp/danted.conf", "-N", "1", "-p", "/tmp/danted.pid"});
        ASSERT_TRUE(mDante);
        // A started process is not yet listening, so the connection is retried until one succeeds.
        ASSERT_TRUE(WaitFor([] { return OpenDante() != nullptr; }));
    }

    std::shared_ptr<ConnectionData> Request(const std::string& password) const {
        auto data = std::make_shared<ConnectionData>();
        data->userName = kUser;
        data->password = password;
        data->destinationAddressType = 1;
        // The explicit length is required: the address holds zero bytes, and without it the string
        // would end after 0x7f.
        data->destinationAddress = std::string("\x7f\0\0\x01", 4);
        data->destinationPort = 8080;
        return data;
    }

    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the read loop. An error also ends it, and the text received up to then is returned.
    static std::string HttpGet(zoltry_socket::StreamCommunicatorIf& stream) {
        const std::string request = "GET /dante HTTP/1.1\r\nHost: backend\r\nConnection: close\r\n\r\n";
        stream.Write(reinterpret_cast<const unsigned char*>(request.data()), request.size());
        std::string response;
        unsigned char buffer[1024];
        for (std::int64_t count = 0; (count = stream.Read(buffer, sizeof(buffer))) > 0;) {
            response.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(count));
        }
        return response;
    }

    LogRecorder mLog;
    std::string mPassword;
    // Declared before mDante and therefore destroyed after it, so the proxy goes away before the
    // server it forwards to.
    std::unique_ptr<SimProcess> mBackend;
    std::unique_ptr<SimProcess> mDante;
};

TEST_F(DanteE2ETest, ThePlainHandshakeTunnelsThroughAStandardServer) {
    const auto stream = OpenDante();
    ASSERT_TRUE(stream);
    const auto data = Request(mPassword);
    SocksClientProtocol codec(stream, data, 0, "Plain: ");
    ASSERT_EQ(codec.EstablishConnectionWithGateway(), 0);
    EXPECT_EQ(data->bindAddressType, 1);
    EXPECT_EQ(data->bindAddress, "fwAAAQ==");  // 127.0.0.1
    // The server picks this port itself, so the test can only require that one was reported.
    EXPECT_NE(data->bindPort, 0);
    // The request uses the same stream as the handshake. It works only if the codec consumed
    // exactly the reply and left the tunnel's bytes alone.
    EXPECT_THAT(HttpGet(*stream), ::testing::EndsWith("backend says hello to /dante"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo,
                         "SOCKS MESSAGE TRACE CLIENT: clientId: 0 Message: ver=SOCKSv5, method='Username/Password'"));
}

TEST_F(DanteE2ETest, AWrongPasswordIsRefusedWith255) {
    const auto stream = OpenDante();
    ASSERT_TRUE(stream);
    // One extra letter is enough to make the password wrong. The 255 is the authentication
    // refusal, distinct from the 1 of a broken exchange.
    SocksClientProtocol codec(stream, Request(mPassword + "x"), 0, "Plain: ");
    EXPECT_EQ(codec.EstablishConnectionWithGateway(), 255);
}

TEST_F(DanteE2ETest, AStandardServersMethodAnswerServesAsClientId) {
    // Offered 2 and 254, a standard server picks 2 and answers 05 02, which
    // the negotiating client reads as client id 0x0502.
    socks_client::SocksProtocolClient client;
    ASSERT_EQ(client.CreateSocketConnection("127.0.0.1", kDantePort, 5000), socks_client::kSucceeded);
    // Goes through the full client with a host name as destination, where the plain tests pass raw
    // IPv4 bytes.
    ASSERT_EQ(client.EstablishConnection("localhost", 8080, kUser, mPassword), socks_client::kSucceeded);
    // The client returns the bind address as readable text, while the record of the plain test
    // holds base64.
    EXPECT_EQ(client.GetBndAddress(), "127.0.0.1");
    EXPECT_EQ(client.GetAlpnProtocol(), "");
    // 0x0502 is 5 * 256 + 2 = 1282.
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "SOCKS MESSAGE TRACE CLIENT: clientId: 1282 Message: clientId=1282"));
    const std::string request = "GET /neg HTTP/1.0\r\n\r\n";
    ASSERT_EQ(client.Write(reinterpret_cast<const unsigned char*>(request.data()), request.size()),
              static_cast<std::int64_t>(request.size()));
    std::string response;
    unsigned char buffer[1024];
    // An HTTP/1.0 request without keep-alive ends with the server closing the connection, so
    // reading until 0 collects the whole answer.
    for (std::int64_t count = 0; (count = client.Read(buffer, sizeof(buffer))) > 0;) {
        response.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(count));
    }
    EXPECT_THAT(response, ::testing::EndsWith("backend says hello to /neg"));
}

}  // namespace
}  // namespace socks_zeph
