// The HTTP connection against a real TCP peer on loopback (standing in for
// the connector's socket): URL parsing, whole requests, and what counts as
// a whole response.

#include "mirrowd/StopDeadline.h"
#include "support/KelvardTestSupport.h"
#include "yelvo_common/HttpConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace yelvo_common {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;

// One connection accepted on loopback and served by a script.
class LoopbackPeer {
public:
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname reads back
    // for Port(). Listening starts before the constructor returns, so a client may connect at once
    // and wait in the backlog until the thread accepts it.
    explicit LoopbackPeer(std::function<void(int)> script) {
        mListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        ::listen(mListener, 1);
        mThread = std::thread([this, script] {
            // Fails when Join shuts the listener down before a client came; the script is then not
            // run.
            const int fd = ::accept(mListener, nullptr, nullptr);
            if (fd >= 0) {
                // The script borrows the descriptor and must not close it. The close after it
                // returns is what the client sees as the end of the connection, which several
                // tests rely on.
                script(fd);
                ::close(fd);
            }
        });
    }
    ~LoopbackPeer() {
        // The thread uses the listener and this object, so it must have ended before either goes;
        // destroying a joinable std::thread would also terminate the program.
        Join();
        ::close(mListener);
    }
    // Waits until the script has ended: what it wrote is the caller's to
    // read only after this (the socket between them orders nothing).
    void Join() {
        ::shutdown(mListener, SHUT_RDWR);
        // Join may run twice, once from a test and again from the destructor; the second time
        // there is nothing left to join.
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    std::uint16_t Port() const { return mPort; }

    // Stays silent until the client gives up and closes (a generous bound
    // ends a test whose client never does).
    static void SilentUntilClosed(int fd) {
        char buffer[4096];
        pollfd wanted{fd, POLLIN, 0};
        // Discards whatever arrives and ends when read reports a close or an error, or when 60 s
        // pass without an event.
        while (::poll(&wanted, 1, 60000) > 0 && ::read(fd, buffer, sizeof(buffer)) > 0) {
        }
    }

    // Reads one request: header block and Content-Length body.
    static std::string ReadRequest(int fd) {
        std::string text;
        char buffer[65536];
        // The end of the header block may arrive split over two reads, so the whole text is
        // searched again each time. If the client closes first, the part received so far is
        // returned.
        while (text.find("\r\n\r\n") == std::string::npos) {
            const ssize_t count = ::read(fd, buffer, sizeof(buffer));
            if (count <= 0) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
        const auto at = text.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line break after the
        // digits. Without the header the length is 0, so a GET is whole at its blank line. The
        // spelling must match exactly.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
        // With the blank line found at offset 40 and a length of 5, the request is whole at 40 + 4
        // + 5 = 49 bytes. Body bytes that came along with the headers are already counted.
        while (text.size() < text.find("\r\n\r\n") + 4 + length) {
            const ssize_t count = ::read(fd, buffer, sizeof(buffer));
            if (count <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return text;
    }
    static bool Write(int fd, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            // MSG_NOSIGNAL turns a write to a client that has gone into an error; the default
            // SIGPIPE would end the whole test program. A script can use the false result to stop.
            const ssize_t count = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

private:
    int mListener = -1;
    std::uint16_t mPort = 0;
    std::thread mThread;
};

// Connects straight to the peer instead of through the connector. With
// `inParts`, the socket does not wait and has a small send buffer: a large
// request leaves in parts, each send taking what fits.
class DirectConnection : public HttpConnection {
public:
    // The base gets no connector, since the override below opens the socket itself.
    explicit DirectConnection(Limits limits, bool inParts = false)
        : HttpConnection(nullptr, limits), mInParts(inParts) {}

protected:
    // The host must be a numeric IPv4 address, as inet_pton resolves no names. On failure the
    // socket is closed here and -1 returned.
    int OpenConnection(const std::string& /*oid*/, const std::string& host, std::uint16_t port) override {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        // Done only after connecting: on a non-blocking socket connect would return at once with
        // "in progress", which the check above takes for a failure.
        if (mInParts) {
            const int size = 64 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        return fd;
    }

private:
    const bool mInParts;
};

// Waits short enough for failing exchanges to end quickly, yet 700 ms still leaves room for the
// 300 ms pauses of the response sent in pieces. The 20 s deadline lies far above both waits, so a
// silent peer runs into a wait first.
HttpConnection::Limits ShortLimits() {
    HttpConnection::Limits limits;
    limits.firstWait = 1500ms;
    limits.nextWait = 700ms;
    limits.exchangeDeadline = 20s;
    return limits;
}

class HttpConnectionTest : public kelvard_test::LoggedTest {
protected:
    void TearDown() override {
        // A stop deadline begun by one test would otherwise also end the waits of the next.
        mirrowd::StopDeadline::Reset();
        kelvard_test::LoggedTest::TearDown();
    }
    // One GET against a peer that answers with the script.
    std::uint8_t Exchange(std::function<void(int)> answer, HttpProtocol& protocol,
                          HttpConnection::Limits limits = ShortLimits()) {
        LoopbackPeer peer([answer](int fd) {
            // The request is read even though its content is not checked: closing a socket with
            // unread input makes TCP send a reset, and the client would see a read error where a
            // case wants an orderly close.
            LoopbackPeer::ReadRequest(fd);
            answer(fd);
        });
        // Declared after the peer and so destroyed before it. The peer's destructor then waits for
        // the script, which means the script has ended, and may use the caller's locals by
        // reference, when Exchange returns.
        DirectConnection connection(limits);
        protocol.SetOption(HttpOption::kAuthorization, "Bearer T");
        return connection.Get(protocol, "oid", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/x");
    }
};

TEST_F(HttpConnectionTest, UrlsParseToTheirAuthorityAndPath) {
    struct Case {
        std::string url;
        std::uint8_t result;
        std::string host;
        std::uint16_t port;
        std::string path;
        std::string logged;
    };
    // The accepted rows show the defaults (443 for https, 80 for http, "/" for a missing path),
    // that a colon inside the path starts no port, and the limits 1 and 65535. The refused rows
    // include 0, 65536 and digits followed by letters; ftp has no default port. A refused URL
    // leaves the host and path empty and the port 0.
    const std::vector<Case> cases = {
        {"https://backend.example/api/dlc", 0, "backend.example", 443, "/api/dlc",
         "Received URL missing port number. Default HTTPS port used: 443"},
        {"http://backend.example:8080", 0, "backend.example", 8080, "/", ""},
        {"http://backend.example/a:b/c", 0, "backend.example", 80, "/a:b/c", ""},
        {"http://backend.example:1/", 0, "backend.example", 1, "/", ""},
        {"http://backend.example:65535/p", 0, "backend.example", 65535, "/p", ""},
        {"backend.example/api", 2, "", 0, "", "URL parsing failed! URL prefix not found!"},
        {"https://:443/api", 2, "", 0, "", "URL parsing failed! Domain not found!"},
        {"ftp://backend.example/x", 2, "", 0, "", "URL parsing failed! Port number not found!"},
        {"http://backend.example:abc/x", 2, "", 0, "", "URL parsing failed! Not able to parse port number: abc"},
        {"http://backend.example:8080abc/x", 2, "", 0, "", "URL parsing failed! Not able to parse port number: 8080abc"},
        {"http://backend.example:65536/x", 2, "", 0, "", "URL parsing failed! Not able to parse port number: 65536"},
        {"http://backend.example:0/x", 2, "", 0, "", "URL parsing failed! Not able to parse port number: 0"},
        {"http://backend.example:-1/x", 2, "", 0, "", "URL parsing failed! Not able to parse port number: -1"},
    };
    for (const auto& c : cases) {
        ClearLog();
        HttpConnection connection(nullptr);
        ParsedUrl parsed;
        EXPECT_EQ(connection.UrlParser(c.url, parsed), c.result) << c.url;
        EXPECT_EQ(parsed.host, c.host) << c.url;
        EXPECT_EQ(parsed.port, c.port) << c.url;
        EXPECT_EQ(parsed.path, c.path) << c.url;
        // An empty text means that the row makes no demand on the log, not that nothing may be
        // logged.
        if (!c.logged.empty()) {
            EXPECT_EQ(CountContaining(c.logged), 1) << c.url;
        }
        // The static form returns no result code; a refused URL shows there as port 0.
        const ParsedUrl fromStatic = HttpConnection::UrlParser(c.url);
        EXPECT_EQ(fromStatic.port, c.port) << c.url;
    }
}

TEST_F(HttpConnectionTest, ResponsesCompleteByLengthOrCloseOnly) {
    struct Case {
        std::string text;
        bool closed;
        bool complete;
    };
    // A stated length decides even after a close: 2 of 3 bytes stay incomplete. Without a length
    // the body ends only with the connection, except for 204 and 100, which are complete at the
    // blank line. The header name matches in any case and spaces around the value are ignored. An
    // unfinished header block is incomplete even when closed.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, true},
        {"HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nab", false, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", true, false},
        {"HTTP/1.1 200 OK\r\n\r\nabc", false, false},
        {"HTTP/1.1 200 OK\r\n\r\nabc", true, true},
        {"HTTP/1.1 204 No Content\r\n\r\n", false, true},
        {"HTTP/1.1 100 Continue\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3", true, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResponseComplete(c.text, c.closed), c.complete) << c.text << " closed " << c.closed;
    }
}

TEST_F(HttpConnectionTest, WholeRequestIsWrittenEvenWhenTheSocketTakesItInParts) {
    // 3 MiB against a 64 KiB send buffer and a peer that sleeps first: one send cannot take it
    // all, so the client has to wait for room and continue where it stopped.
    const std::string body(3 * 1024 * 1024, 'b');
    std::string received;
    LoopbackPeer peer([&](int fd) {
        // Read slowly at first so that the sender's buffer fills up.
        std::this_thread::sleep_for(300ms);
        received = LoopbackPeer::ReadRequest(fd);
        LoopbackPeer::Write(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    });
    // The waits are not what this shows: a peer that takes 3 MB under a
    // sanitizer on a loaded machine gets the program's own, not the short
    // ones of the other tests.
    DirectConnection connection(HttpConnection::Limits{}, true);
    HttpProtocol protocol;
    protocol.SetOption(HttpOption::kPayload, body);
    EXPECT_EQ(connection.Post(protocol, "oid", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/x"), 0);
    EXPECT_EQ(protocol.ResponseStatusCode(), 204);
    peer.Join();
    // What remains after the header block and its 4-byte blank line is the body, so a lost or
    // repeated part would change the count.
    EXPECT_EQ(received.size() - received.find("\r\n\r\n") - 4, body.size());
}

TEST_F(HttpConnectionTest, ResponseInPiecesAfterAnInterimOneIsReadWhole) {
    HttpProtocol protocol;
    const auto result = Exchange(
        [](int fd) {
            // The first cut falls inside a header name, the second inside the body ("hel" and "lo"
            // make the 5 bytes). The interim response counts as complete by itself, so the client
            // has to drop it and read on to reach the 200.
            LoopbackPeer::Write(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Le");
            std::this_thread::sleep_for(300ms);
            LoopbackPeer::Write(fd, "ngth: 5\r\n\r\nhel");
            std::this_thread::sleep_for(300ms);
            LoopbackPeer::Write(fd, "lo");
        },
        protocol);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(protocol.ResponseStatusCode(), 200);
    EXPECT_EQ(protocol.ResponsePayload(), "hello");
}

// Every way a response can end short of whole fails the exchange.
TEST_F(HttpConnectionTest, IncompleteSilentOversizedOrLateResponsesFail) {
    struct Case {
        std::string name;
        std::function<void(int)> answer;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"closed early", [](int fd) { LoopbackPeer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); },
         "HttpConnection: Response incomplete, connection closed"},
        {"closed without answer", [](int) {}, "HttpConnection: Connection closed without a response"},
        {"silent after part", [](int fd) {
             // Without a length and with the connection left open nothing marks the end of the
             // body, so only the wait for more data can end this exchange.
             LoopbackPeer::Write(fd, "HTTP/1.1 200 OK\r\n\r\nabc");
             LoopbackPeer::SilentUntilClosed(fd);
         },
         "HttpConnection: Response incomplete after silence"},
        {"silent from the start", [](int fd) { LoopbackPeer::SilentUntilClosed(fd); },
         "HttpConnection: No response received"},
        {"oversized", [](int fd) {
             // The body of 200000 bytes is really sent and exceeds the 65536 set below; the length
             // header matches it, so size is the only reason to refuse.
             LoopbackPeer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x'));
         },
         "HttpConnection: Response larger than 65536 bytes refused"},
        {"reset", [](int fd) {
             LoopbackPeer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
             // Lingering switched on with a time of 0 makes the close that follows the script send
             // a reset in place of an orderly end, so the client's read fails with an error.
             linger hard{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
         },
         "HttpConnection: Read failed: "},
    };
    for (const auto& c : cases) {
        ClearLog();
        HttpConnection::Limits limits = ShortLimits();
        limits.maxResponseBytes = 65536;
        HttpProtocol protocol;
        // All these endings share the result 3; only the log line shows that the intended one was
        // met.
        EXPECT_EQ(Exchange(c.answer, protocol, limits), 3) << c.name;
        EXPECT_EQ(CountContaining(c.logged), 1) << c.name;
    }
}

TEST_F(HttpConnectionTest, TricklingServerIsCutOffAtTheExchangeDeadline) {
    HttpConnection::Limits limits = ShortLimits();
    // A byte every 100 ms keeps each gap well under the 700 ms wait, so silence cannot end this
    // exchange; only the overall deadline can, long before the stated 100000 bytes.
    limits.exchangeDeadline = 1500ms;
    std::atomic<bool> stop{false};
    HttpProtocol protocol;
    const auto start = std::chrono::steady_clock::now();
    const auto result = Exchange(
        [&](int fd) {
            LoopbackPeer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
            for (int i = 0; i < 100 && !stop; ++i) {
                // Fails once the client has closed, which ends the script early; Exchange waits
                // for it before returning.
                if (!LoopbackPeer::Write(fd, "x")) {
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
        },
        protocol, limits);
    stop = true;
    EXPECT_EQ(result, 3);
    // The full script would take about 10 s (100 bytes, 100 ms apart), so finishing within 8 s
    // shows that the client cut it off.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(CountContaining("HttpConnection: Response deadline passed"), 1);
}

TEST_F(HttpConnectionTest, StopDeadlineEndsTheWaitForAStalledServer) {
    HttpConnection::Limits limits = ShortLimits();
    // Raised to 20 s, like the exchange deadline, so that an end within 5 s can only come from the
    // stop deadline of 500 ms.
    limits.firstWait = 20s;
    mirrowd::StopDeadline::Begin(500ms);
    HttpProtocol protocol;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange([](int fd) { LoopbackPeer::SilentUntilClosed(fd); }, protocol, limits), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpConnectionTest, TokenWithALineBreakSendsNothing) {
    LoopbackPeer peer([](int) {});
    DirectConnection connection(ShortLimits());
    HttpProtocol protocol;
    // Written out as it is, this value would end its header line and add a second header of its
    // own.
    protocol.SetOption(HttpOption::kAuthorization, "Bearer T\r\nX-Evil: 1");
    // A URL that does not parse also gives 2, so the log line checked at the end shows that
    // building the request was what failed.
    EXPECT_EQ(connection.Get(protocol, "oid", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/x"), 2);
    // Wake the peer's accept so that it can end.
    DirectConnection other(ShortLimits());
    other.Test("oid", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/");
    EXPECT_EQ(CountContaining("HttpConnection: Request not built"), 1);
}

}  // namespace
}  // namespace yelvo_common
