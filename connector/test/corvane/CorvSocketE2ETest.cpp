// The socket part against the SOCKS daemon simulator on the daemon's real
// socket path, tunnelling to an HTTP server on loopback. Every case runs
// alone in the sandbox.

#include "corvane/CorvSocketImpl.h"
#include "corvane/CorvSocketJob.h"
#include "json_parser/JsonParser.h"
#include "lumo_test/SimProcess.h"
#include "socks_client/SocksProtocolClient.h"
#include "zoltry_socket/SocketTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using lumo_test::CountOpenFds;
using lumo_test::SimControl;
using lumo_test::SimProcess;
using lumo_test::WaitFor;
using zoltry_socket::testing_support::LogRecorder;
using Clock = std::chrono::steady_clock;

// The token is 24 bytes long, the same length that the hostile token further down is checked for.
const std::string kToken = "session-identity-token24";
const char kOid[] = "svc.oid";
// The backend's listen addresses in SetUp and the "8080" strings in the checks repeat this number,
// so they have to change together.
const unsigned short kBackendPort = 8080;

// The cast matters for bytes from 0x80 up: where char is signed, 0xc3 would widen to ffffffc3 and
// be cut to "ff" by the three-byte buffer instead of giving "c3".
std::string Hex(const std::string& bytes) {
    std::string hex;
    char pair[3];
    for (const char c : bytes) {
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

// The value comes back as text: a plain string without its quotes, null as "null", and a list with
// its own spacing, quotes and escapes, as in "[2, 254]". Expected values have to be written in
// that form.
std::string Field(const std::string& json, const std::string& key) {
    json_parser::JsonParser parser(json);
    return parser.GetValueByKey(key);
}

// One HTTP/1.1 GET with "Connection: close"; the whole response.
std::string HttpGet(int fd, const std::string& path) {
    // Asking the server to close is what ends the read loop below. On a connection kept open, the
    // loop would run until its five-second limit.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: backend.example\r\nConnection: close\r\n\r\n";
    // A partial write counts as a failure, and the text returned then fails the caller's
    // comparison with the expected body.
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        return "write failed";
    }
    std::string response;
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at its deadline again even when no data
        // comes.
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = read(fd, buffer, sizeof(buffer));
        // Zero is the regular end of the stream; an error also stops the loop, and what was read
        // so far is returned. The descriptor stays open, because closing it is up to the caller.
        if (count <= 0) {
            break;
        }
        response.append(buffer, static_cast<std::size_t>(count));
    }
    return response;
}

// Collects results that may arrive on another thread than the one waiting for them; mMutex guards
// the list. It does not close the descriptors in the results, so a test that gets a connected one
// must do so.
class Callback : public CorvSocketCallbackIf {
public:
    void CorvSocketResult(SocketResult result) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mResults.push_back(result);
        mCondition.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate covers a result that came before the wait began, and it also filters out
        // spurious wake-ups. Results are not removed, so a later wait returns true at once.
        return mCondition.wait_for(lock, limit, [this] { return !mResults.empty(); });
    }
    std::vector<SocketResult> Results() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy made under the lock, so the caller can read it while further results
        // arrive.
        return mResults;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::vector<SocketResult> mResults;
};

// Gives each test its own backend and daemon, reached through the simulator's control channel. A
// typical case configures the daemon, connects, and then asks the daemon what it saw, so both ends
// of the handshake are checked.
class SocksE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        // Listening on both loopback families is what lets the "::1" and backend6.example cases
        // carry real traffic.
        mBackend = SimProcess::StartSim("http_backend.py",
                                        {"--listen", "127.0.0.1:8080", "--listen", "[::1]:8080"}, "/tmp/backend.ctl");
        ASSERT_TRUE(mBackend);
        StartDaemon();
    }

    // Kept apart from SetUp so that a test can stop the daemon and start it again later. The
    // daemon is always started with kToken; a test that changes mToken must also configure the
    // daemon.
    void StartDaemon() {
        mDaemon = SimProcess::StartSim("socks_daemon.py", {"--token-hex", Hex(kToken)}, "/tmp/socks.ctl");
        ASSERT_TRUE(mDaemon);
    }

    // Needs a running daemon: after mDaemon.reset() neither this nor the helpers built on it may
    // be called until StartDaemon has run.
    SimControl& Daemon() { return mDaemon->Control(); }
    // Takes the inside of a JSON object without braces: "client_id":7 is sent as
    // {"cmd":"configure","client_id":7}. Settings stay in force across calls, which tests rely on
    // when they configure host names once and then change only the reply type.
    void Configure(const std::string& members) { Daemon().Ok(R"({"cmd":"configure",)" + members + "}"); }
    std::string Last() { return Daemon().Ok(R"({"cmd":"last"})"); }
    // Polls, because the daemon may notice the closed connection only after the client has
    // returned its result.
    bool DaemonSawTheClose() {
        return WaitFor([this] { return Field(Last(), "closed") == "true"; }, 3s);
    }

    SocketResult Connect(const std::string& host, unsigned short port = kBackendPort,
                         std::list<std::string> alpn = {}, bool useAlpn = false) {
        // The socket object is gone when this returns, yet the descriptor in the result must
        // remain usable. The caller owns it and has to close it.
        const CorvSocketImpl socket;
        return socket.SocketConnect(kOid, alpn, host, port, mToken, std::make_shared<socks_client::SocksProtocolClient>(),
                                    useAlpn);
    }
    // A job with a short deadline, for the faults that end in a time-out.
    SocketResult ConnectWithin(std::chrono::milliseconds timeout) {
        // Goes to the job directly because its constructor takes the deadline, while a request
        // through CorvSocketImpl runs for 15 seconds.
        CorvSocketJob job(kOid, {}, "127.0.0.1", kBackendPort, mToken,
                          std::make_shared<socks_client::SocksProtocolClient>(), nullptr, false, timeout);
        return job.StartBlocking();
    }

    // Declared first, so it exists before the simulators start and is destroyed after them.
    LogRecorder mLog;
    // A copy of kToken that a test may replace before connecting.
    std::string mToken = kToken;
    std::unique_ptr<SimProcess> mBackend;
    std::unique_ptr<SimProcess> mDaemon;
};

TEST_F(SocksE2ETest, ABlockingConnectionCarriesAnHttpExchange) {
    Configure(R"("client_id":7)");
    // Counted with both simulators already running, so a difference at the end comes from the
    // connection itself.
    const int fdsBefore = CountOpenFds();
    const SocketResult result = Connect("127.0.0.1");
    ASSERT_EQ(result.status, socket_status::kConnected);
    ASSERT_GE(result.fd, 0);
    EXPECT_EQ(result.operationTypeId, kOid);
    EXPECT_EQ(result.alpnProtocol, "");

    const std::string response = HttpGet(result.fd, "/status");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << response;
    EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\nbackend says hello to /status"));
    close(result.fd);
    EXPECT_EQ(CountOpenFds(), fdsBefore);

    const std::string last = Last();
    // The client offers methods 2 and 254, which the trace below names as user name with password
    // and client id negotiation.
    EXPECT_EQ(Field(last, "methods"), "[2, 254]");
    EXPECT_EQ(Field(last, "user"), kOid);
    EXPECT_EQ(Field(last, "pwd_hex"), Hex(kToken));
    EXPECT_EQ(Field(last, "atyp"), "1");
    EXPECT_EQ(Field(last, "dst"), "127.0.0.1");
    EXPECT_EQ(Field(last, "port"), "8080");

    // The first two lines carry client id 0 because they are logged before the daemon has assigned
    // one. From the negotiation on, each line must show the configured 7.
    const std::vector<std::string> expected = {
        "SocksClient: EstablishConnectionWithGateway: clientId: 0 Starting SOCKS protocol handshake with server",
        "SOCKS MESSAGE TRACE CLIENT: clientId: 0 Message: ver=SOCKSv5, nMethods=2, methods=['Username/Password', "
        "'Private/ClientIdNegotiation']",
        "SOCKS MESSAGE TRACE CLIENT: clientId: 7 Message: clientId=7",
        "SOCKS MESSAGE TRACE CLIENT: clientId: 7 Message: authVer=1, uLen=7, uName=svc.oid",
        "SOCKS MESSAGE TRACE CLIENT: clientId: 7 Message: authVer=1, rep=succeeded",
        "SOCKS MESSAGE TRACE CLIENT: clientId: 7 Message: ver=SOCKSv5, cmd=Connect, rsv, atyp=IPv4, "
        "dstaddr=127.0.0.1, dstport=8080",
        "SocksClient: EstablishConnectionWithGateway: clientId: 7 SOCKS protocol handshake with server finished.",
    };
    for (const auto& line : expected) {
        EXPECT_TRUE(mLog.Has(LogLevel::kInfo, line)) << line;
    }
    // The bound port differs from run to run, so this line is matched by its beginning only; rfind
    // with position 0 succeeds only for a prefix.
    bool reply = false;
    for (const auto& text : mLog.Texts(LogLevel::kInfo)) {
        reply = reply || text.rfind("SOCKS MESSAGE TRACE CLIENT: clientId: 7 Message: ver=SOCKSv5, rep=succeeded, rsv, "
                                    "atyp=IPv4, bndaddr=127.0.0.1, bndport=",
                                    0) == 0;
    }
    EXPECT_TRUE(reply);
    // The token travels as the password but must not turn up in the log at any level.
    for (const auto& line : mLog.Lines()) {
        EXPECT_EQ(line.text.find(kToken), std::string::npos) << line.text;
    }
}

TEST_F(SocksE2ETest, ANonBlockingConnectionNegotiatesAlpn) {
    // The daemon knows only "h2", which the client offers second, so the result shows a real
    // choice and not just the first entry of the list.
    Configure(R"("alpn_supported":["h2"])");
    Callback callback;
    // Declared after the callback and therefore destroyed before it, so the socket never outlives
    // the object it reports to.
    CorvSocketImpl socket;
    ASSERT_TRUE(socket.SocketConnect(kOid, {"http/1.1", "h2"}, "127.0.0.1", kBackendPort, mToken,
                                     std::make_shared<socks_client::SocksProtocolClient>(), &callback, true));
    ASSERT_TRUE(callback.Wait(5s));
    const SocketResult result = callback.Results().at(0);
    ASSERT_EQ(result.status, socket_status::kConnected);
    EXPECT_EQ(result.alpnProtocol, "h2");
    EXPECT_THAT(HttpGet(result.fd, "/alpn"), ::testing::EndsWith("backend says hello to /alpn"));
    close(result.fd);

    const std::string last = Last();
    // With ALPN on, the daemon must be able to parse the password as JSON and still find the same
    // token in it, along with the protocols in the order offered.
    EXPECT_EQ(Field(last, "password_json_error"), "null");
    EXPECT_EQ(Field(last, "pwd_hex"), Hex(kToken));
    EXPECT_EQ(Field(last, "alpn"), R"(["http/1.1", "h2"])");
}

TEST_F(SocksE2ETest, EveryDestinationAndBoundAddressType) {
    // The daemon resolves these names itself. The client has to pass them on unresolved, which the
    // later check of "dst" against the host confirms.
    Configure(R"("hosts":{"backend.example":"127.0.0.1","backend6.example":"::1"})");
    struct Case {
        std::string host;
        // Holds JSON text including its quotes, because it is pasted unchanged into the configure
        // command.
        const char* replyType;
        std::string atyp;
        bool alpn;
        std::string expectedAlpn;
    };
    // The request type follows the host: 1 for IPv4, 4 for IPv6 and 3 for a name. The chosen
    // protocol comes back with the "json" and "auto" replies when ALPN is on; with a "domain"
    // reply the connection still succeeds but the protocol stays empty.
    const std::vector<Case> cases = {
        {"127.0.0.1", "\"ipv4\"", "1", false, ""},
        {"::1", "\"auto\"", "4", false, ""},
        {"backend.example", "\"ipv6\"", "3", false, ""},
        {"backend6.example", "\"domain\"", "3", true, ""},
        {"127.0.0.1", "\"json\"", "1", true, "h2"},
        {"::1", "\"auto\"", "4", true, "h2"},
    };
    for (const auto& c : cases) {
        Configure(std::string(R"("reply_atyp":)") + c.replyType);
        const SocketResult result = Connect(c.host, kBackendPort, {"h2"}, c.alpn);
        ASSERT_EQ(result.status, socket_status::kConnected) << c.host;
        EXPECT_EQ(result.alpnProtocol, c.expectedAlpn) << c.host;
        EXPECT_THAT(HttpGet(result.fd, "/t"), ::testing::EndsWith("backend says hello to /t")) << c.host;
        close(result.fd);
        const std::string last = Last();
        EXPECT_EQ(Field(last, "atyp"), c.atyp) << c.host;
        EXPECT_EQ(Field(last, "dst"), c.host) << c.host;
    }
}

TEST_F(SocksE2ETest, EveryReplyCodeGivesItsStatusAndNoDescriptor) {
    // The code is sent in the reply to the connect request, after the earlier steps went well.
    // Several codes share a status: 2 and 5 both give kNotAllowedOrRefused, and the unassigned 9
    // and 254 fall to kProxyFailure like the general failure 1.
    const std::vector<std::pair<int, std::uint32_t>> table = {
        {1, socket_status::kProxyFailure},         {2, socket_status::kNotAllowedOrRefused},
        {3, socket_status::kNetworkUnreachable},   {4, socket_status::kHostUnreachable},
        {5, socket_status::kNotAllowedOrRefused},  {6, socket_status::kProxyFailure},
        {7, socket_status::kProxyFailure},         {8, socket_status::kAddressTypeNotSupported},
        {9, socket_status::kProxyFailure},         {254, socket_status::kProxyFailure},
        {255, socket_status::kAuthenticationRefused},
    };
    const int fdsBefore = CountOpenFds();
    for (const auto& entry : table) {
        Configure(R"("client_id":3,"reply":)" + std::to_string(entry.first));
        const SocketResult result = Connect("127.0.0.1");
        EXPECT_EQ(result.status, entry.second) << entry.first;
        EXPECT_EQ(result.fd, -1);
        EXPECT_EQ(result.operationTypeId, kOid);
        EXPECT_TRUE(mLog.Has(LogLevel::kError, "SocksClient: HandleConnectResp: clientId: 3 CONNECT RESPONSE: " +
                                                   std::to_string(entry.first)));
        EXPECT_TRUE(DaemonSawTheClose()) << entry.first;
    }
    // One descriptor left open per refusal would add 11 here.
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST_F(SocksE2ETest, TheDaemonsOwnRefusals) {
    struct Case {
        const char* name;
        std::string host;
        unsigned short port;
        std::string configure;
        std::uint32_t status;
    };
    // The order of the rows matters. The wrong token set by the first row stays configured until
    // the next row sends null, and the two rows on address types depend on that, since they do not
    // set the token themselves.
    const std::vector<Case> cases = {
        {"wrong token", "127.0.0.1", kBackendPort, R"("token_hex":"00")", socket_status::kAuthenticationRefused},
        {"nothing listens", "127.0.0.1", 8081, R"("token_hex":null)", socket_status::kNotAllowedOrRefused},
        {"not a loopback host", "192.0.2.1", 80, R"("token_hex":null)", socket_status::kNotAllowedOrRefused},
        {"unknown name", "nowhere.invalid", 80, R"("token_hex":null)", socket_status::kHostUnreachable},
        {"unknown bound address type", "127.0.0.1", kBackendPort, R"("reply_atyp":2)",
         socket_status::kAddressTypeNotSupported},
        {"another unknown bound address type", "127.0.0.1", kBackendPort, R"("reply_atyp":7)",
         socket_status::kAddressTypeNotSupported},
    };
    const int fdsBefore = CountOpenFds();
    for (const auto& c : cases) {
        Configure(c.configure);
        const SocketResult result = Connect(c.host, c.port);
        // In the last two rows the backend is reachable and the token is accepted; only the
        // address type in the reply, 2 or 7, makes the request fail.
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.fd, -1) << c.name;
        EXPECT_TRUE(DaemonSawTheClose()) << c.name;
    }
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST_F(SocksE2ETest, HostileTokenAndProtocolsKeepTheJsonWellFormed) {
    // The parts add up to 7 + 1 + 4 + 12 = 24 bytes. The first has an explicit length, and the
    // zero byte is added as a string of its own because a plain literal would end there. The tail
    // closes a string and a list and opens a new key, so without escaping it would change the
    // structure of the JSON, not just break it.
    mToken = std::string("q\"b\\s\n\x01", 7) + std::string(1, '\0') + "\x7f\xff\xc3\xa9" "\"],\"a\":[\"end";
    ASSERT_EQ(mToken.size(), 24U);
    // The daemon was started with kToken, so it has to be told the new token before the connection
    // is made.
    Configure(R"("token_hex":")" + Hex(mToken) + "\"");
    const SocketResult result = Connect("127.0.0.1", kBackendPort, {"h2", "x\\y", "a]b}"}, true);
    ASSERT_EQ(result.status, socket_status::kConnected);
    EXPECT_EQ(result.alpnProtocol, "h2");
    close(result.fd);

    const std::string last = Last();
    EXPECT_EQ(Field(last, "password_json_error"), "null");
    EXPECT_EQ(Field(last, "pwd_hex"), Hex(mToken));
    // The backslash appears in its escaped form because the list is compared as JSON text. The
    // brackets inside "a]b}" must not end the list early.
    EXPECT_EQ(Field(last, "alpn"), R"(["h2", "x\\y", "a]b}"])");
}

TEST_F(SocksE2ETest, AReplyTextCutAt255BytesStillConnects) {
    // Text that has been cut can no longer yield a protocol, so the result is an empty one
    // although "h2" was offered. The tunnel itself must still work.
    Configure(R"("fault":{"kind":"oversize_json"})");
    const SocketResult result = Connect("127.0.0.1", kBackendPort, {"h2"}, true);
    ASSERT_EQ(result.status, socket_status::kConnected);
    EXPECT_EQ(result.alpnProtocol, "");
    EXPECT_THAT(HttpGet(result.fd, "/cut"), ::testing::EndsWith("backend says hello to /cut"));
    close(result.fd);
}

TEST_F(SocksE2ETest, ADyingOrConfusedDaemonGivesAFailureAtOnce) {
    struct Case {
        const char* kind;
        const char* stage;
    };
    // Pairs a fault with the handshake step at which it strikes. All of them must end in the same
    // status.
    const std::vector<Case> cases = {
        {"refuse", "method"},   {"close", "method"},     {"close", "auth"},    {"close", "connect"},
        {"malformed", "auth"}, {"malformed", "connect"}, {"malformed", "method"},
    };
    const int fdsBefore = CountOpenFds();
    for (const auto& c : cases) {
        Configure(std::string(R"("fault":{"kind":")") + c.kind + R"(","stage":")" + c.stage + "\"}");
        const auto start = Clock::now();
        const SocketResult result = Connect("127.0.0.1");
        // Far below the 15-second deadline, so a daemon that answers wrongly or hangs up must end
        // the request and not lead to new attempts until time runs out.
        EXPECT_LT(Clock::now() - start, 3s) << c.kind << " " << c.stage;
        EXPECT_EQ(result.status, socket_status::kProxyFailure) << c.kind << " " << c.stage;
        EXPECT_EQ(result.fd, -1);
    }
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST_F(SocksE2ETest, AStalledDaemonEndsInATimeOutWithoutLeaks) {
    const int fdsBefore = CountOpenFds();
    // The steps are listed in handshake order, so the deadline is shown to cover the whole
    // exchange and not only its first answer.
    for (const char* stage : {"method", "auth", "connect"}) {
        Configure(std::string(R"("fault":{"kind":"stall","stage":")") + stage + "\"}");
        const auto start = Clock::now();
        const SocketResult result = ConnectWithin(500ms);
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(result.status, socket_status::kTimeout) << stage;
        EXPECT_EQ(result.fd, -1);
        // The lower bound catches a request that gives up early, the upper one a deadline that
        // starts afresh or is not noticed.
        EXPECT_GE(elapsed, 500ms) << stage;
        EXPECT_LT(elapsed, 3s) << stage;
        EXPECT_TRUE(DaemonSawTheClose()) << stage;
        // Checked inside the loop, so a descriptor left open is tied to the step that caused it.
        EXPECT_EQ(CountOpenFds(), fdsBefore) << stage;
    }
}

TEST_F(SocksE2ETest, ABlockingRequestToAStalledDaemonGivesUpAfter15Seconds) {
    Configure(R"("fault":{"kind":"stall","stage":"connect"})");
    const int fdsBefore = CountOpenFds();
    const auto start = Clock::now();
    const SocketResult result = Connect("127.0.0.1");
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(result.status, socket_status::kTimeout);
    EXPECT_EQ(result.fd, -1);
    EXPECT_GE(elapsed, 15s);
    // The three seconds above the deadline are slack for a slow machine.
    EXPECT_LT(elapsed, 18s);
    EXPECT_TRUE(DaemonSawTheClose());
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST_F(SocksE2ETest, StoppingThePartWhileTheDaemonStallsReturnsPromptly) {
    Configure(R"("fault":{"kind":"stall","stage":"connect"})");
    const int fdsBefore = CountOpenFds();
    Callback callback;
    // Held by pointer so that the test can destroy it at a chosen moment while the callback still
    // exists.
    auto socket = std::make_unique<CorvSocketImpl>();
    ASSERT_TRUE(socket->SocketConnect(kOid, {}, "127.0.0.1", kBackendPort, mToken,
                                      std::make_shared<socks_client::SocksProtocolClient>(), &callback, false));
    // Once the daemon has recorded the port, the connect request has reached it and the client is
    // waiting for the reply. Stopping sooner could hit an earlier step instead.
    ASSERT_TRUE(WaitFor([this] { return Field(Last(), "port") == "8080"; }));
    const auto start = Clock::now();
    // Destroying the socket has to break off the pending request, not sit out its 15 seconds.
    socket.reset();
    EXPECT_LT(Clock::now() - start, 2s);
    // A request that was broken off reports nothing, not even a failure.
    EXPECT_TRUE(callback.Results().empty());
    EXPECT_TRUE(DaemonSawTheClose());
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST_F(SocksE2ETest, TheDaemonIsTriedAgainEverySecondUntilItComes) {
    // Stops the daemon started by SetUp, so the first attempts find nobody to connect to.
    mDaemon.reset();
    Callback callback;
    CorvSocketImpl socket;
    const auto start = Clock::now();
    // The request is accepted although no daemon is running; a true return says nothing about the
    // connection, which is reported later through the callback.
    ASSERT_TRUE(socket.SocketConnect(kOid, {}, "127.0.0.1", kBackendPort, mToken,
                                     std::make_shared<socks_client::SocksProtocolClient>(), &callback, false));
    // At least one attempt failed, and the retry is pending.
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return mLog.Count("SocksDomainClientConnector: Connection failed, code:  -1") >= 1; }, 10s));
    // Started only after a failed attempt has been logged, so a success below can only come from a
    // retry.
    StartDaemon();
    ASSERT_TRUE(callback.Wait(10s));
    const SocketResult result = callback.Results().at(0);
    EXPECT_EQ(result.status, socket_status::kConnected);
    EXPECT_LT(Clock::now() - start, 12s);  // well before the 15 s deadline
    EXPECT_THAT(HttpGet(result.fd, "/late"), ::testing::EndsWith("backend says hello to /late"));
    close(result.fd);
}

TEST_F(SocksE2ETest, WithoutADaemonTheRequestTimesOutAfter15Seconds) {
    mDaemon.reset();
    const int fdsBefore = CountOpenFds();
    const auto start = Clock::now();
    const SocketResult result = Connect("127.0.0.1");
    const auto elapsed = Clock::now() - start;
    // A failed connection to the daemon's socket is retried until the deadline, so the outcome is
    // a time-out, unlike the kProxyFailure given when a running daemon closes the connection.
    EXPECT_EQ(result.status, socket_status::kTimeout);
    EXPECT_EQ(result.fd, -1);
    EXPECT_GE(elapsed, 15s);
    EXPECT_LT(elapsed, 18s);
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}

}  // namespace
}  // namespace corvane
