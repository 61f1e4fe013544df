// HTTP sessions against real servers on loopback: the raw-protocol simulator
// sim/tolm_rest_server.py, which records every request line and header and
// can refuse, reset mid-body, close when idle and stall; and Debian's nginx
// with fixed answers and a short keep-alive limit. What goes on the wire,
// what the response record says, how failures surface and that the session
// keeps working after each of them.

#include "tolmutil/DeadlineSocket.h"
#include "tolmutil/PocoHttpSession.h"
#include "tolmutil/PocoHttpSessionFactory.h"

#include "lumo_test/IdleListener.h"
#include "lumo_test/NginxServer.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace tolmutil {
namespace {

using namespace std::chrono_literals;
using lumo_test::SimProcess;
using ::testing::AnyOf;
using ::testing::HasSubstr;

// A peer that goes away mid-write must give an error, not end the test.
const bool kSigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

Poco::JSON::Object::Ptr parse(const std::string& json) {
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

// One request as the simulator read it.
struct Seen {
    int conn;
    std::string line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string& name) const {
        for (const auto& h : headers) {
            if (Poco::icompare(h.first, name) == 0) {
                return h.second;
            }
        }
        return "<none>";
    }
};

class RestServer {
public:
    explicit RestServer(const std::string& host = "127.0.0.1") {
        m_control = "/tmp/jorrinkit-rest-" + std::to_string(getpid()) + "-" + std::to_string(++s_count) + ".ctl";
        m_process = SimProcess::StartSim("tolm_rest_server.py", {"--listen-host", host}, m_control);
        m_port = parse(ok(R"({"cmd": "port"})"))->getValue<int>("port");
        m_base = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                 std::to_string(m_port);
    }
    ~RestServer() { ::unlink(m_control.c_str()); }

    std::string ok(const std::string& json) { return m_process->Control().Ok(json); }
    const std::string& base() const { return m_base; }
    int port() const { return m_port; }
    void script(const std::string& answers) { ok(R"({"cmd": "script", "answers": )" + answers + "}"); }

    std::vector<Seen> requests() {
        std::vector<Seen> out;
        auto list = parse(ok(R"({"cmd": "requests"})"))->getArray("requests");
        for (size_t i = 0; i < list->size(); ++i) {
            auto item = list->getObject(i);
            Seen seen{item->getValue<int>("conn"), item->getValue<std::string>("line"), {},
                      item->getValue<std::string>("body")};
            auto headers = item->getArray("headers");
            for (size_t h = 0; h < headers->size(); ++h) {
                auto pair = headers->getArray(h);
                seen.headers.emplace_back(pair->getElement<std::string>(0), pair->getElement<std::string>(1));
            }
            out.push_back(seen);
        }
        return out;
    }
    int accepted() { return parse(ok(R"({"cmd": "connections"})"))->getValue<int>("accepted"); }
    void waitClosed(int count) {
        ok(R"({"cmd": "wait_closed", "count": )" + std::to_string(count) + R"(, "timeout_ms": 10000})");
    }
    void waitRequests(int count) {
        ok(R"({"cmd": "wait_requests", "count": )" + std::to_string(count) + R"(, "timeout_ms": 10000})");
    }

private:
    static int s_count;
    std::string m_control;
    std::unique_ptr<SimProcess> m_process;
    int m_port = 0;
    std::string m_base;
};
int RestServer::s_count = 0;

// One exchange's outcome.
struct Got {
    HttpResponse response;
    std::string body;
};

Got get(IHttpSession& session, const std::string& path) {
    Got got;
    std::ostringstream out;
    session.sendGetRequest(path, out, got.response);
    got.body = out.str();
    return got;
}

class PocoHttpSessionTest : public ::testing::Test {
protected:
    void TearDown() override { PocoHttpSession::clearUserAgent(); }
    RestServer server;
};

TEST_F(PocoHttpSessionTest, RequestsCarryTheirHeadersAndShareOneConnection) {
    PocoHttpSession session(server.base());
    session.openSession();
    Got first = get(session, "/tolm/v1/svc/res?$limit=1&x=%20");
    EXPECT_EQ(first.response.statusCode, HttpResponse::Ok);
    EXPECT_EQ(first.body, R"({"data":[]})");
    EXPECT_EQ(first.response.contentLength, 11);
    EXPECT_EQ(first.response.contentType.getValue(), "application/json");
    EXPECT_FALSE(first.response.location.isSet());

    PocoHttpSession::setUserAgent("JRRN test agent");
    HttpResponse posted;
    std::ostringstream postOut;
    session.sendPostRequest("/tolm/v1/svc/res", R"({"name":"x"})", postOut, posted);
    HttpResponse deleted;
    std::ostringstream deleteOut;
    session.sendDeleteRequest("/tolm/v1/svc/res/1", deleteOut, deleted);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].line, "GET /tolm/v1/svc/res?$limit=1&x=%20 HTTP/1.1");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[0].header("User-Agent"), "<none>");
    EXPECT_EQ(seen[1].line, "POST /tolm/v1/svc/res HTTP/1.1");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].header("Content-Length"), "12");
    EXPECT_EQ(seen[1].header("Accept"), "<none>");
    EXPECT_EQ(seen[1].header("User-Agent"), "JRRN test agent");
    EXPECT_EQ(seen[1].body, R"({"name":"x"})");
    EXPECT_EQ(seen[2].line, "DELETE /tolm/v1/svc/res/1 HTTP/1.1");
    EXPECT_EQ(seen[2].header("Accept"), "application/json");
    EXPECT_EQ(seen[2].header("User-Agent"), "JRRN test agent");
    EXPECT_EQ(seen[0].conn, seen[2].conn) << "one keep-alive connection";
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(PocoHttpSessionTest, AUserAgentWithALineBreakOrAnotherControlCharacterIsRefused) {
    PocoHttpSession::setUserAgent("kept");
    for (const std::string& bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"),
                                   std::string("a\0b", 3), std::string("a\x7f")}) {
        EXPECT_THROW(PocoHttpSession::setUserAgent(bad), std::invalid_argument);
    }
    PocoHttpSession session(server.base());
    session.openSession();
    get(session, "/");
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "kept");
}

// Whether T's process-wide User-Agent can be written past its checked
// setter (an access error counts as "no" here).
template <typename T, typename = void>
struct UserAgentWritableDirectly : std::false_type {};
template <typename T>
struct UserAgentWritableDirectly<T, decltype(T::userAgent.set({}), void())> : std::true_type {};

// What every session writes into its requests can only have passed the
// check: there is no other way to set it.
TEST_F(PocoHttpSessionTest, TheProcessUserAgentIsSetOnlyThroughTheCheckedSetter) {
    EXPECT_FALSE(UserAgentWritableDirectly<PocoHttpSession>::value);
    PocoHttpSession::setUserAgent("set");
    EXPECT_EQ(PocoHttpSession::getUserAgent().getValue(), "set");
    PocoHttpSession::clearUserAgent();
    EXPECT_FALSE(PocoHttpSession::getUserAgent().isSet());
}

// The User-Agent is process-wide: one thread sets it while another's
// session sends requests; each request carries one whole text.
TEST_F(PocoHttpSessionTest, TheUserAgentMayBeSetWhileRequestsAreSent) {
    PocoHttpSession::setUserAgent("agentA");
    std::atomic<bool> stop{false};
    std::thread setter([&stop] {
        for (bool first = true; !stop; first = !first) {
            PocoHttpSession::setUserAgent(first ? "agentB" : "agentA");
        }
    });
    PocoHttpSession session(server.base());
    session.openSession();
    for (int i = 0; i < 20; ++i) {
        get(session, "/");
    }
    stop = true;
    setter.join();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 20u);
    for (const auto& request : seen) {
        const std::string agent = request.header("User-Agent");
        EXPECT_TRUE(agent == "agentA" || agent == "agentB") << agent;
    }
}

TEST_F(PocoHttpSessionTest, StatusesWithoutANameKeepTheirNumberAndTheBodyStillArrives) {
    struct Case {
        int status;
        HttpResponse::StatusCode expected;
    };
    const std::vector<Case> cases = {{200, HttpResponse::Ok},       {201, HttpResponse::Created},
                                     {204, HttpResponse::StatusCode(204)}, {302, HttpResponse::StatusCode(302)},
                                     {307, HttpResponse::TemporaryRedirect}, {404, HttpResponse::NotFound},
                                     {429, HttpResponse::TooManyRequests},   {501, HttpResponse::StatusCode(501)},
                                     {511, HttpResponse::NetworkAuthenticationRequired}};
    PocoHttpSession session(server.base());
    session.openSession();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.script(R"([{"status": )" + std::to_string(c.status) + R"(, "body": "body of )" +
                      std::to_string(c.status) + R"("}])");
        Got got = get(session, "/s");
        EXPECT_EQ(got.response.statusCode, c.expected);
        EXPECT_EQ(got.body, c.status == 204 ? "" : "body of " + std::to_string(c.status));
    }
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(PocoHttpSessionTest, LocationIsSetOnlyByAnAnswerThatHasOne) {
    PocoHttpSession session(server.base());
    session.openSession();
    server.script(R"([{"status": 201, "headers": {"Location": "/tolm/v1/svc/res/42"}}, {"status": 200},)"
                  R"( {"status": 200, "no_content_length": true, "body": "till the end",)"
                  R"( "headers": {"Content-Type": "text/plain"}}])");
    HttpResponse record;
    std::ostringstream out;
    session.sendPostRequest("/tolm/v1/svc/res", "{}", out, record);
    EXPECT_EQ(record.statusCode, HttpResponse::Created);
    EXPECT_EQ(record.location.getValue(), "/tolm/v1/svc/res/42");
    session.sendGetRequest("/again", out, record);
    EXPECT_EQ(record.location.getValue(), "/tolm/v1/svc/res/42") << "a reused record keeps it";
    std::ostringstream rest;
    session.sendGetRequest("/unbounded", rest, record);
    EXPECT_EQ(rest.str(), "till the end");
    EXPECT_EQ(record.contentLength, -1);
    EXPECT_EQ(record.contentType.getValue(), "text/plain");
    // That answer ended with its connection; the next request opens one.
    EXPECT_EQ(get(session, "/next").response.statusCode, HttpResponse::Ok);
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(PocoHttpSessionTest, AClosedSessionRefusesEveryExchangeWithItsOwnText) {
    PocoHttpSession session(server.base());
    EXPECT_FALSE(session.isSessionOpened());
    EXPECT_EQ(session.getTimeout(), -1);
    HttpResponse record;
    std::ostringstream out;
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { session.sendGetRequest("/", out, record); }, "could not send get request, because session is not opened"},
        {[&] { session.sendPostRequest("/", "{}", out, record); },
         "could not send post request, because session is not opened"},
        {[&] { session.sendDeleteRequest("/", out, record); },
         "could not send delete request, because session is not opened"},
        {[&] { session.waitForResponse(out, record); }, "could not wait for request, because session is not opened"},
    };
    for (const auto& c : cases) {
        try {
            c.first();
            ADD_FAILURE() << "no exception for " << c.second;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.second);
        }
    }
    EXPECT_EQ(record.statusCode, HttpResponse::Unknown);
    session.openSession();
    EXPECT_TRUE(session.isSessionOpened());
    // The exchange's limit, not the HTTP library's default of a minute.
    EXPECT_EQ(session.getTimeout(), std::chrono::milliseconds(SERVER_EXCHANGE_LIMIT).count());
    EXPECT_EQ(server.accepted(), 0) << "opening does not connect";
    session.closeSession();
    session.closeSession();
    EXPECT_FALSE(session.isSessionOpened());
}

// Each failure of the peer: the exchange throws Poco::Exception, the record
// stays as it was, and the next request works on a new connection.
TEST_F(PocoHttpSessionTest, EveryBrokenExchangeThrowsAndTheNextRequestReconnects) {
    struct Case {
        const char* what;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"reset mid-body", R"({"body": "0123456789012345678901234567890123456789", "reset_after": 100})"},
        {"closed mid-body", R"({"body": "short", "content_length": 50})"},
        // The library's chunked reader ends quietly at the end of the stream.
        {"chunked, closed before the last chunk",
         R"({"headers": {"Transfer-Encoding": "chunked"}, "body": "5\r\nhello\r\n", "no_content_length": true})"},
        {"chunked, closed inside a chunk",
         R"({"headers": {"Transfer-Encoding": "chunked"}, "body": "a\r\nhel", "no_content_length": true})"},
        {"closed instead of an answer", R"({"close_instead": true})"},
        {"reset in the head", R"({"reset_after": 10})"},
    };
    PocoHttpSession session(server.base());
    session.openSession();
    int done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.script("[" + c.answer + "]");
        HttpResponse record;
        std::ostringstream out;
        EXPECT_THROW(session.sendGetRequest("/broken", out, record), Poco::Exception);
        EXPECT_EQ(record.statusCode, HttpResponse::Unknown);
        EXPECT_TRUE(session.isSessionOpened());
        EXPECT_EQ(get(session, "/after").body, R"({"data":[]})");
        // The broken exchange went out on the kept connection, the next one
        // on a new connection.
        ++done;
        EXPECT_EQ(server.accepted(), done + 1);
    }
}

// A server that takes the request and never answers or answers a byte at a
// time, or a listener that never accepts, holds an exchange for the
// exchange's limit and no longer
// (the HTTP library alone would wait a minute); the session stays open and
// its next request reaches a server that answers.
TEST_F(PocoHttpSessionTest, AStalledServerHoldsAnExchangeForItsLimitAndNoLonger) {
    const auto limit = std::chrono::milliseconds(SERVER_EXCHANGE_LIMIT);
    lumo_test::IdleListener idle;
    struct Case {
        const char* what;
        std::string base;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"the answer stalled", server.base(), [&] { server.script(R"([{"stall": true}])"); }},
        // Each byte well within the socket's own time-out, the whole answer
        // far beyond the limit.
        {"the answer trickling a byte a second", server.base(), [&] { server.script(R"([{"trickle_ms": 1000}])"); }},
        {"a listener that never accepts", idle.baseUri(), [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        PocoHttpSession session(c.base);
        session.openSession();
        HttpResponse record;
        std::ostringstream out;
        const auto start = std::chrono::steady_clock::now();
        std::string failure;
        try {
            session.sendGetRequest("/stalled", out, record);
        } catch (const Poco::Exception& e) {
            failure = e.displayText();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_THAT(failure, ::testing::HasSubstr("Timeout"));
        server.ok(R"({"cmd": "release"})");
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        EXPECT_GE(tookMs, (limit - std::chrono::milliseconds(100)).count());
        // Room for a loaded sanitizer build; the HTTP library alone waits 60 s.
        EXPECT_LT(tookMs, (limit + std::chrono::seconds(10)).count());
        EXPECT_TRUE(session.isSessionOpened());
    }
    PocoHttpSession session(server.base());
    session.openSession();
    EXPECT_EQ(get(session, "/after").body, R"({"data":[]})");
}

// An answer that keeps moving is not cut at the stall limit: lists of the
// sizes a service sends, arriving steadily over more than the limit, arrive
// whole (the trickle and the stall above still fail at the limit).
TEST_F(PocoHttpSessionTest, AnAnswerThatKeepsMovingArrivesWholeBeyondTheStallLimit) {
    struct Case {
        std::size_t bytes;
        int spreadMs;
    };
    const std::vector<Case> cases = {{217 * 1000, 6000}, {437 * 1000, 8000}};
    PocoHttpSession session(server.base());
    session.openSession();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes over " + std::to_string(c.spreadMs) + " ms");
        const std::string body(c.bytes, 'x');
        server.script(R"([{"spread_ms": )" + std::to_string(c.spreadMs) + R"(, "body": ")" + body + R"("}])");
        const auto start = std::chrono::steady_clock::now();
        Got got;
        try {
            got = get(session, "/moving");
        } catch (const Poco::Exception& e) {
            ADD_FAILURE() << e.displayText() << " after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    start).count()
                          << " ms";
            continue;
        }
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(got.response.statusCode, HttpResponse::Ok);
        EXPECT_EQ(got.body.size(), body.size());
        EXPECT_EQ(got.body, body);
        // It did take longer than the stall limit.
        EXPECT_GT(tookMs, std::chrono::milliseconds(SERVER_EXCHANGE_LIMIT).count()) << tookMs << " ms";
        std::cout << "[ FIGURE   ] " << c.bytes << " bytes spread over " << c.spreadMs << " ms arrived in " << tookMs
                  << " ms" << std::endl;
    }
}

// The socket's moving deadline, with short limits: a peer that moves enough
// within each window goes on up to the outer deadline and is cut there; one
// that moves too little is cut at the first window.
TEST(DeadlineSocketTest, AMovingDeadlineFollowsProgressUpToItsOuterLimit) {
    struct Case {
        const char* what;
        int trickleMs;
        std::chrono::milliseconds lower;
        std::chrono::milliseconds upper;
        const char* text;
    };
    const std::vector<Case> cases = {
        // About 100 bytes a second, 16 needed in each 6 s (room for the
        // pauses of a simulator on a loaded machine, which held one for
        // 4 s): moving, cut at the outer 9 s.
        {"moving", 10, 8900ms, 9000ms + 5s, "outer limit"},
        // A byte every 7 s: stalled, cut at the first 6 s.
        {"too slow", 7000, 5900ms, 6000ms + 5s, "exchange's limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RestServer server;
        server.script(R"([{"trickle_ms": )" + std::to_string(c.trickleMs) + R"(, "body": ")" + std::string(4000, 'x') +
                      R"("}])");
        Poco::AutoPtr<DeadlineSocket> impl(new DeadlineSocket);
        impl->duplicate();  // the StreamSocket below holds a share of its own
        Poco::Net::StreamSocket socket(impl.get());
        const auto start = std::chrono::steady_clock::now();
        impl->setMovingDeadline(6000ms, 16, start + 9000ms);
        std::string failure;
        std::size_t received = 0;
        try {
            socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(server.port())));
            const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
            socket.sendBytes(request.data(), static_cast<int>(request.size()));
            char piece[256];
            for (;;) {
                const int n = socket.receiveBytes(piece, sizeof piece);
                if (n <= 0) {
                    break;
                }
                received += static_cast<std::size_t>(n);
            }
        } catch (const Poco::TimeoutException& e) {
            failure = e.displayText();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        server.ok(R"({"cmd": "release"})");
        // Under a sanitizer on a loaded machine the moving exchange was seen
        // twice to end within the last 0.1 s before the outer limit with the
        // window's text; what the row shows is that it went on to that
        // limit, far past every window.
        if (std::string(c.what) == "moving") {
            EXPECT_THAT(failure, AnyOf(HasSubstr(c.text), HasSubstr("exchange's limit")))
                << received << " bytes received";
        } else {
            EXPECT_THAT(failure, HasSubstr(c.text)) << received << " bytes received";
        }
        EXPECT_GE(took, c.lower);
        EXPECT_LT(took, c.upper);
    }
}

// A listener whose accept queue is full: the kernel drops a new client's
// handshake, and the client's connect waits for an answer that never comes.
class FullListener {
public:
    FullListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(m_listener.port()));
        // Fillers that nobody accepts: the queue is full once they are in.
        for (int& filler : m_fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~FullListener() {
        for (int filler : m_fillers) {
            ::close(filler);
        }
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    std::string base() const { return m_listener.baseUri(); }

private:
    lumo_test::IdleListener m_listener{0};
    int m_fillers[3] = {-1, -1, -1};
};

// A session's close ends the exchange under way on it at once, whatever the
// server does: an answer that stalls (held up to the exchange's 5 s limit
// before), one that keeps moving, 4 KiB every 4.5 s (which the moving
// deadline follows for a minute), and a connect that the server never
// completes. Each is closed each way its owners close it: the session's own
// close, the factory's removal (the loss of the service) and the factory's
// stop. A closed session is never used again: its holders' requests fail,
// the factory makes a new one after a removal and none after its stop.
TEST_F(PocoHttpSessionTest, AClosedSessionEndsItsExchangeAtOnceWhateverItsServerDoes) {
    FullListener full;
    struct Peer {
        const char* what;
        std::string script;  // empty: the server that never completes a connect
    };
    const std::vector<Peer> peers = {
        {"a stalled answer", R"([{"stall": true}])"},
        {"an answer moving 4 KiB every 4.5 s", R"([{"pace_ms": 4500, "piece_bytes": 4096}])"},
        {"a connect never completed", ""},
    };
    enum class Close { Session, Removal, Stop };
    const std::vector<std::pair<Close, const char*>> closes = {
        {Close::Session, "closeSession"}, {Close::Removal, "removeSession"}, {Close::Stop, "closeAll"}};
    int requests = 0;
    for (const auto& peer : peers) {
        for (const auto& close : closes) {
            SCOPED_TRACE(std::string(peer.what) + ", " + close.second);
            const std::string base = peer.script.empty() ? full.base() : server.base();
            PocoHttpSessionFactory factory;
            auto session = factory.createSession(base);
            ASSERT_TRUE(session);
            if (!peer.script.empty()) {
                server.script(peer.script);
            }
            std::promise<std::string> failed;
            auto failure = failed.get_future();
            std::thread reading([&] {
                try {
                    get(*session, "/slow");
                    failed.set_value("");
                } catch (const Poco::Exception& e) {
                    failed.set_value(e.displayText());
                }
            });
            if (!peer.script.empty()) {
                server.waitRequests(++requests);
                // The answer's head and first piece on their way.
                std::this_thread::sleep_for(200ms);
            } else {
                std::this_thread::sleep_for(300ms);  // into the connect's wait (a cancel before it holds too)
            }
            const auto closing = std::chrono::steady_clock::now();
            switch (close.first) {
            case Close::Session: session->closeSession(); break;
            case Close::Removal: factory.removeSession(base); break;
            case Close::Stop: factory.closeAll(); break;
            }
            const auto closed = std::chrono::steady_clock::now() - closing;
            const bool ended = failure.wait_for(2s) == std::future_status::ready;
            const auto took = std::chrono::steady_clock::now() - closing;
            if (!ended) {
                server.ok(R"({"cmd": "release"})");
            }
            reading.join();
            server.ok(R"({"cmd": "release"})");
            ASSERT_TRUE(ended) << "the exchange outlived its close";
            EXPECT_THAT(failure.get(), HasSubstr("cancelled"));
            EXPECT_LT(closed, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(closed).count() << " ms";
            std::cout << "[ FIGURE   ] " << peer.what << ", " << close.second << ": ended "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the close"
                      << std::endl;
            EXPECT_FALSE(session->isSessionOpened());
            EXPECT_THROW(get(*session, "/again"), std::runtime_error) << "a closed session was used again";
            auto next = factory.createSession(server.base());
            if (close.first == Close::Stop) {
                EXPECT_FALSE(next) << "a stopped factory made a session";
            } else {
                ASSERT_TRUE(next);
                EXPECT_NE(next, session);
                if (!peer.script.empty()) {
                    EXPECT_EQ(get(*next, "/after").body, R"({"data":[]})");
                    ++requests;
                }
            }
        }
    }
}

// A close that races the answer's last bytes: the exchange ends with its
// whole answer or fails; a cut answer never passes for a whole one, also
// when the answer's end is the connection's end. Each row closes sessions
// at spread moments of an answer that arrives over 300 ms.
TEST_F(PocoHttpSessionTest, ACloseRacingTheAnswersLastBytesNeverLeavesACutAnswerTakenForWhole) {
    const std::string body(30000, 'x');
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 1000) {
        chunked += "3e8\r\n" + body.substr(at, 1000) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Row {
        const char* what;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"with its length", R"({"spread_ms": 300, "body": ")" + body + R"("})"},
        {"chunked", R"({"spread_ms": 300, "headers": {"Transfer-Encoding": "chunked"}, "no_content_length": true,)"
                    R"( "body": ")" + Poco::replace(chunked, std::string("\r\n"), std::string("\\r\\n")) + R"("})"},
        {"ended by the connection's end", R"({"spread_ms": 300, "no_content_length": true, "body": ")" + body +
                                              R"("})"},
    };
    for (const auto& row : rows) {
        int whole = 0;
        int failed = 0;
        for (int i = 0; i < 12; ++i) {
            SCOPED_TRACE(std::string(row.what) + ", close after " + std::to_string(i * 50) + " ms");
            server.script("[" + row.answer + "]");
            PocoHttpSession session(server.base());
            session.openSession();
            auto reading = std::async(std::launch::async, [&] { return get(session, "/racing"); });
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 50));
            session.closeSession();
            try {
                const Got got = reading.get();
                EXPECT_EQ(got.body.size(), body.size());
                EXPECT_EQ(got.body, body);
                ++whole;
            } catch (const Poco::Exception& e) {
                EXPECT_THAT(e.displayText(), HasSubstr("cancelled"));
                ++failed;
            } catch (const std::runtime_error& e) {
                // Closed before the request was sent.
                EXPECT_THAT(e.what(), HasSubstr("not opened"));
                ++failed;
            }
            server.ok(R"({"cmd": "release"})");
        }
        std::cout << "[ FIGURE   ] " << row.what << ": " << whole << " whole, " << failed << " failed" << std::endl;
    }
}

TEST_F(PocoHttpSessionTest, AChunkedAnswerWithItsLastChunkIsWholeAlsoWhenTheConnectionEndsRightAfter) {
    PocoHttpSession session(server.base());
    session.openSession();
    server.script(R"([{"headers": {"Transfer-Encoding": "chunked"}, )"
                  R"("body": "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "no_content_length": true}])");
    Got whole = get(session, "/closing");
    EXPECT_EQ(whole.body, "hello world");
    EXPECT_EQ(whole.response.statusCode, HttpResponse::Ok);
    EXPECT_EQ(get(session, "/after").body, R"({"data":[]})");
}

// The end of a cut chunked answer belongs to that answer's connection: the
// next chunked answer, on a new connection of the same session, is whole.
TEST_F(PocoHttpSessionTest, AChunkedAnswerAfterACutOneOnTheSameSessionIsWhole) {
    PocoHttpSession session(server.base());
    session.openSession();
    server.script(R"([{"headers": {"Transfer-Encoding": "chunked"}, "body": "5\r\nhello\r\n", "no_content_length": true}, )"
                  R"({"headers": {"Transfer-Encoding": "chunked"}, "body": "5\r\nhello\r\n0\r\n\r\n", )"
                  R"("no_content_length": true}])");
    HttpResponse record;
    std::ostringstream out;
    EXPECT_THROW(session.sendGetRequest("/cut", out, record), Poco::Exception);
    Got whole = get(session, "/whole");
    EXPECT_EQ(whole.body, "hello");
    EXPECT_EQ(whole.response.statusCode, HttpResponse::Ok);
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(PocoHttpSessionTest, ARefusedConnectionThrowsAndTheSessionConnectsOnceTheServerIsBack) {
    PocoHttpSession session(server.base());
    session.openSession();
    server.ok(R"({"cmd": "listen", "on": false})");
    try {
        get(session, "/");
        ADD_FAILURE() << "no exception";
    } catch (const Poco::Exception& e) {
        EXPECT_THAT(e.displayText(), HasSubstr("refused"));
    }
    server.ok(R"({"cmd": "listen", "on": true})");
    server.ok(R"({"cmd": "refuse", "on": true})");
    EXPECT_THROW(get(session, "/"), Poco::Exception) << "reset on accept";
    server.ok(R"({"cmd": "refuse", "on": false})");
    EXPECT_EQ(get(session, "/").response.statusCode, HttpResponse::Ok);
}

TEST_F(PocoHttpSessionTest, AConnectionTheServerClosedWhileIdleCostsOneFailedRequest) {
    // The server's keep-alive ends before the client's own 8 s: the client
    // learns of it only from its next request, which fails; the one after
    // goes out on a new connection.
    PocoHttpSession session(server.base());
    session.openSession();
    server.ok(R"({"cmd": "idle_close", "ms": 100})");
    EXPECT_EQ(get(session, "/first").response.statusCode, HttpResponse::Ok);
    server.waitClosed(1);
    EXPECT_THROW(get(session, "/second"), Poco::Exception);
    EXPECT_EQ(get(session, "/third").response.statusCode, HttpResponse::Ok);
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(PocoHttpSessionTest, ExchangesOnOneSessionAreStrictlySequential) {
    PocoHttpSession session(server.base());
    session.openSession();
    server.script(R"([{"stall": true}])");
    auto stalled = std::async(std::launch::async, [&] { return get(session, "/stalled"); });
    server.waitRequests(1);
    auto waiting = std::async(std::launch::async, [&] { return get(session, "/waiting"); });
    // The second request cannot go out while the first waits for its answer
    // (a close would end the first at once: see the close tests).
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(server.requests().size(), 1u);
    server.ok(R"({"cmd": "release"})");
    EXPECT_THROW(stalled.get(), Poco::Exception);
    // Only then, on a new connection.
    EXPECT_EQ(waiting.get().body, R"({"data":[]})");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PocoHttpSessionTest, ManyThreadsShareOneSessionWithoutMixingAnswers) {
    PocoHttpSessionFactory factory;
    auto session = factory.createSession(server.base());
    ASSERT_NE(session, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (get(*session, "/n").body == R"({"data":[]})") {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(good.load(), 100);
    EXPECT_EQ(server.accepted(), 1);
}

TEST(PocoHttpSessionIpv6, TheHostHeaderOfAnIpv6AddressHasItsBrackets) {
    if (access("/proc/net/if_inet6", R_OK) != 0) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    RestServer server("::1");
    PocoHttpSessionFactory factory;
    auto session = factory.createSession(server.base() + "/tolm");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(get(*session, "/tolm/x").response.statusCode, HttpResponse::Ok);
    EXPECT_EQ(server.requests().at(0).header("Host"), "[::1]:" + std::to_string(server.port()));
}

TEST(PocoHttpSessionFactory, OneSessionPerAddressAndNoneForAnAddressItCannotUse) {
    PocoHttpSessionFactory factory;
    auto a = factory.createSession("http://127.0.0.1:8080/tolm");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->isSessionOpened());
    EXPECT_EQ(factory.createSession("http://127.0.0.1:8080/tolm"), a);
    EXPECT_EQ(factory.createSession("HTTP://127.0.0.1:8080/tolm"), a) << "equal address, other text";
    auto b = factory.createSession("http://127.0.0.1:8080/other");
    EXPECT_NE(b, nullptr);
    EXPECT_NE(b, a);
    for (const char* unusable : {"127.0.0.1:8080", "/path/only", "http:///nohost", "foo://host/x",
                                 "http://host:99999/", "https://127.0.0.1:8443/tolm", "ws://127.0.0.1:80/"}) {
        EXPECT_EQ(factory.createSession(unusable), nullptr) << unusable;
    }
}

TEST_F(PocoHttpSessionTest, ARemovedSessionIsClosedForItsHoldersAndANewOneIsMade) {
    PocoHttpSessionFactory factory;
    auto held = factory.createSession(server.base());
    EXPECT_EQ(get(*held, "/").response.statusCode, HttpResponse::Ok);
    factory.removeSession("not a uri at all: ::");
    factory.removeSession(server.base() + "/elsewhere");
    EXPECT_TRUE(held->isSessionOpened());
    factory.removeSession(server.base());
    EXPECT_FALSE(held->isSessionOpened());
    try {
        get(*held, "/");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "could not send get request, because session is not opened");
    }
    auto fresh = factory.createSession(server.base());
    EXPECT_NE(fresh, held);
    EXPECT_EQ(get(*fresh, "/").response.statusCode, HttpResponse::Ok);
    held->openSession();
    EXPECT_EQ(get(*held, "/").response.statusCode, HttpResponse::Ok);
}

TEST(PocoHttpSession, AnAddressThatIsNotPlainHttpIsRefusedRatherThanSpokenInClearText) {
    PocoHttpSession session("https://127.0.0.1:8443/tolm");
    EXPECT_THROW(session.openSession(), std::invalid_argument);
    EXPECT_FALSE(session.isSessionOpened());
    HttpResponse record;
    std::ostringstream out;
    EXPECT_THROW(session.sendGetRequest("/", out, record), std::runtime_error);
}

// --- nginx ---------------------------------------------------------------

// nginx with the answers these tests read.
class Nginx : public lumo_test::NginxServer {
public:
    Nginx()
        : lumo_test::NginxServer(
              "jorrinkit-nginx",
              "    location = /tolm/v1/svc/res { return 200 '{\"data\":[{\"name\":\"a\"}]}'; }\n"
              "    location = /created { add_header Location /tolm/v1/svc/res/42 always;"
              " return 201 '{\"data\":{\"id\":42}}'; }\n"
              "    location = /moved { return 307 /tolm/v1/svc/res; }\n"
              "    location = /empty { return 204; }\n") {}
};

TEST(PocoHttpSessionNginx, AnswersOfARealKeepAliveServer) {
    Nginx nginx;
    ASSERT_TRUE(nginx.running());
    PocoHttpSessionFactory factory;
    auto session = factory.createSession(nginx.base() + "/tolm/v1");
    ASSERT_NE(session, nullptr);

    Got data = get(*session, "/tolm/v1/svc/res");
    EXPECT_EQ(data.response.statusCode, HttpResponse::Ok);
    EXPECT_EQ(data.body, R"({"data":[{"name":"a"}]})");
    EXPECT_EQ(data.response.contentLength, static_cast<std::int64_t>(data.body.size()));
    EXPECT_EQ(data.response.contentType.getValue(), "application/json");

    HttpResponse created;
    std::ostringstream createdBody;
    session->sendPostRequest("/created", R"({"name":"b"})", createdBody, created);
    EXPECT_EQ(created.statusCode, HttpResponse::Created);
    EXPECT_EQ(created.location.getValue(), "/tolm/v1/svc/res/42");
    EXPECT_EQ(createdBody.str(), R"({"data":{"id":42}})");

    Got moved = get(*session, "/moved");
    EXPECT_EQ(moved.response.statusCode, HttpResponse::TemporaryRedirect);
    EXPECT_THAT(moved.response.location.getValue(), HasSubstr("/tolm/v1/svc/res"));

    Got empty = get(*session, "/empty");
    EXPECT_EQ(empty.response.statusCode, 204) << "a status without a name keeps its number";
    EXPECT_EQ(empty.body, "");

    Got missing = get(*session, "/no/such/resource");
    EXPECT_EQ(missing.response.statusCode, HttpResponse::NotFound);
    EXPECT_EQ(missing.response.contentType.getValue(), "text/html");
    EXPECT_THAT(missing.body, HasSubstr("<html>"));

    HttpResponse deleted;
    std::ostringstream deletedBody;
    session->sendDeleteRequest("/tolm/v1/svc/res", deletedBody, deleted);
    EXPECT_EQ(deleted.statusCode, HttpResponse::Ok);

    // Six requests at three per connection: nginx said "Connection: close"
    // after each third, and the session went on with a new connection.
    // nginx writes a line once its answer is out: the last may come late.
    EXPECT_TRUE(lumo_test::WaitFor([&] { return nginx.accessLog().size() >= 6; }, 10s));
    const auto log = nginx.accessLog();
    ASSERT_EQ(log.size(), 6u);
    std::set<std::string> connections;
    for (size_t i = 0; i < log.size(); ++i) {
        connections.insert(log[i].substr(0, log[i].find(' ')));
        EXPECT_EQ(log[i].substr(log[i].find(' ') + 1, 1), std::to_string(i % 3 + 1)) << log[i];
    }
    EXPECT_EQ(connections.size(), 2u);
}

TEST(PocoHttpSessionNginx, AServerThatGoesAwayAndComesBackIsReachedAgain) {
    PocoHttpSessionFactory factory;
    std::shared_ptr<IHttpSession> session;
    {
        Nginx nginx;
        ASSERT_TRUE(nginx.running());
        session = factory.createSession(nginx.base());
        EXPECT_EQ(get(*session, "/tolm/v1/svc/res").response.statusCode, HttpResponse::Ok);
    }
    // nginx is gone: the kept connection is dead.
    EXPECT_THROW(get(*session, "/tolm/v1/svc/res"), Poco::Exception);
    EXPECT_TRUE(session->isSessionOpened());
}

}  // namespace
}  // namespace tolmutil
