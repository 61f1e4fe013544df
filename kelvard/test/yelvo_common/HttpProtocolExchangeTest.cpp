// The codec against real peers: Python's HTTP/1.1 server (with its
// "100 Continue" handling) and raw sockets that answer badly. The test
// plays the owner's part: it writes what the codec built and hands the
// bytes it received to the parser, as the programs do.

#include "yelvo_common/HttpProtocol.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace yelvo_common {
namespace {

using namespace std::chrono_literals;

// Gives back a connected loopback descriptor that the caller must close. When the connection is
// refused it closes its own descriptor first and returns -1, so callers test with ASSERT_GE(fd,
// 0).
int Connect(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One send may take only part of the data, so the loop resumes at `done` until the total is
// reached. Empty data succeeds without a send.
bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // Without MSG_NOSIGNAL, writing to a peer that has already closed would raise SIGPIPE and
        // end the whole test process; with it the call fails and the result is false.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the parser sees a whole header block (stopAtHeader: parsed
// after every piece, as an owner waiting for the interim answer does) or
// until the peer closes. Gives up after the limit.
std::string ReadAnswer(int fd, HttpProtocol& http, bool stopAtHeader, std::chrono::seconds limit = 30s) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop recheck the deadline even when the peer stays
        // silent.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // Zero means the peer closed, which is the normal end of an answer; an error ends the
        // reading in the same way.
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        if (stopAtHeader) {
            http.ParseResponse(received);
            // The parser gets the whole text so far each time, and kMalformedResponse doubles as
            // "header block not complete yet". A block whose status line holds no number gives the
            // same code, so that too is read on.
            if (http.ResponseStatusCode() != HttpProtocol::kMalformedResponse) {
                break;
            }
        }
    }
    // With stopAtHeader false this is the only parse. If nothing arrived it parses an empty
    // string, which leaves kMalformedResponse as the status.
    http.ParseResponse(received);
    return received;
}

// Runs the Python server as a child process and learns its port through a file in a temporary
// directory. If the file does not appear in time, mPort stays 0, so each test checks Port() before
// it connects.
class HttpServer {
public:
    HttpServer() {
        const std::string portFile = mTemp.Path() + "/port";
        mProcess = lumo_test::SimProcess::Start({lumo_test::Python(), "-u",
                                                 std::string(LUMO_SOURCE_DIR) +
                                                     "/kelvard/test/yelvo_common/http11_server.py",
                                                 "--port-file", portFile});
        lumo_test::WaitFor([&] { return std::ifstream(portFile).good(); }, 20s);
        std::ifstream(portFile) >> mPort;
    }
    unsigned short Port() const { return mPort; }

private:
    // Declared before mProcess, so the directory is destroyed after the process object that was
    // given a path inside it.
    lumo_test::TempDirectory mTemp{"http11"};
    std::unique_ptr<lumo_test::SimProcess> mProcess;
    unsigned short mPort = 0;
};

// The server answers with a JSON object describing the request it saw: method, path, body as hex
// digits, and headers as arrays that begin with the name. Poco throws when the payload is no such
// object, so callers assert the status first.
Poco::JSON::Object::Ptr Echo(const HttpProtocol& http) {
    return Poco::JSON::Parser().parse(http.ResponsePayload()).extract<Poco::JSON::Object::Ptr>();
}

class HttpProtocolExchangeTest : public kelvard_test::LoggedTest {};

TEST_F(HttpProtocolExchangeTest, PutWaitsForContinueThenSendsThePayloadToARealServer) {
    HttpServer server;
    ASSERT_NE(server.Port(), 0);
    HttpProtocol http;
    http.SetOption(HttpOption::kPath, "/register");
    http.SetOption(HttpOption::kHost, "127.0.0.1");
    http.SetOption(HttpOption::kContentType, "application/x-protobuf");
    // The explicit length is needed because the second byte is NUL: built from the bare literal,
    // the string would end after 0x1a. The echo shows all five bytes as "1a002200ff".
    const std::string payload("\x1a\x00\x22\x00\xff", 5);
    http.SetOption(HttpOption::kPayload, payload);

    const int fd = Connect(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, http.PUT()));
    // Stops at the first complete header block and leaves the connection open, since the payload
    // still has to go out on it.
    ReadAnswer(fd, http, true);
    ASSERT_EQ(http.ResponseStatusCode(), 100);
    ASSERT_TRUE(WriteAll(fd, http.RequestPayload()));
    // This call collects into a new string, so the interim answer is not parsed again in front of
    // the final one.
    ReadAnswer(fd, http, false);
    close(fd);

    ASSERT_EQ(http.ResponseStatusCode(), 200);
    const auto echo = Echo(http);
    EXPECT_EQ(echo->getValue<std::string>("method"), "PUT");
    EXPECT_EQ(echo->getValue<std::string>("path"), "/register");
    EXPECT_EQ(echo->getValue<std::string>("body"), "1a002200ff");
    const auto headers = echo->getArray("headers");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < headers->size(); ++i) {
        names.push_back(headers->getArray(static_cast<unsigned>(i))->getElement<std::string>(0));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Expect", "Content-Length"}));
}

TEST_F(HttpProtocolExchangeTest, PostAndGetReachARealServerWholeAndStatusesComeBack) {
    HttpServer server;
    ASSERT_NE(server.Port(), 0);
    struct Case {
        std::string path;
        bool post;
        std::uint16_t status;
    };
    // 418 comes back as 255, the codec's code for a status it does not list, while 404 and 503
    // pass unchanged. The echo body is expected with the error statuses too.
    for (const Case& c : std::vector<Case>{{"/a", true, 200}, {"/b", false, 200}, {"/status/404", true, 404},
                                           {"/status/418", false, 255}, {"/status/503", true, 503}}) {
        HttpProtocol http;
        http.SetOption(HttpOption::kPath, c.path);
        http.SetOption(HttpOption::kHost, "127.0.0.1");
        http.SetOption(HttpOption::kAuthorization, "Bearer secret-token");
        http.SetOption(HttpOption::kPayload, c.post ? "hello" : "");
        const int fd = Connect(server.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, c.post ? http.POST() : http.GET()));
        ReadAnswer(fd, http, false);
        close(fd);
        ASSERT_EQ(http.ResponseStatusCode(), c.status) << c.path;
        const auto echo = Echo(http);
        EXPECT_EQ(echo->getValue<std::string>("method"), c.post ? "POST" : "GET");
        EXPECT_EQ(echo->getValue<std::string>("body"), c.post ? "68656c6c6f" : "");
    }
}

// One connection served by a thread of the test: reads the request's header
// block, then plays the script.
class RawServer {
public:
    using Script = std::function<void(int fd)>;
    explicit RawServer(Script script) {
        mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
        // Listening starts before the thread does, so a client can connect before accept is
        // reached.
        bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(mListen, 1);
        socklen_t length = sizeof(address);
        getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        // The script is captured by copy because the constructor's parameter is gone by the time
        // the thread plays it.
        mThread = std::thread([this, script] {
            const int fd = accept(mListen, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            std::string request;
            char c = 0;
            // Reading byte by byte stops exactly behind the blank line, so nothing beyond the
            // header block is consumed.
            while (request.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) {
                request += c;
            }
            script(fd);
            close(fd);
        });
    }
    ~RawServer() {
        // On Linux this wakes an accept that no client ever reached; without it the join could
        // hang. The descriptor is closed only after the join, when the thread no longer uses it.
        shutdown(mListen, SHUT_RDWR);
        mThread.join();
        close(mListen);
    }
    unsigned short Port() const { return mPort; }

private:
    int mListen = -1;
    unsigned short mPort = 0;
    std::thread mThread;
};

// The last piece may be shorter, as substr clamps it. The size must not be 0, or the loop would
// not advance.
void Pieces(int fd, const std::string& data, std::size_t size, std::chrono::milliseconds pause) {
    for (std::size_t at = 0; at < data.size(); at += size) {
        WriteAll(fd, data.substr(at, size));
        std::this_thread::sleep_for(pause);  // the peer's pace, not the test's wait
    }
}

TEST_F(HttpProtocolExchangeTest, BadAndAwkwardAnswersFromARawPeer) {
    // 16 MiB is far more than the 64 KiB read buffer, so the answer must be joined from many
    // reads.
    const std::string huge(16U << 20U, 'z');
    struct Case {
        std::string name;
        RawServer::Script script;
        std::uint16_t status;
        std::string payload;
    };
    const std::vector<Case> cases = {
        // No interim answer: the first header block is already the final one.
        {"no 100", [](int fd) { WriteAll(fd, "HTTP/1.1 200 OK\r\n\r\nearly"); }, 200, "early"},
        {"split into single bytes",
         [](int fd) { Pieces(fd, "HTTP/1.1 201 Created\r\nX: y\r\n\r\nsplit body", 1, 2ms); }, 201, "split body"},
        {"bad status line", [](int fd) { WriteAll(fd, "HTTP/1.1 abc\r\n\r\nx"); }, 4095, ""},
        {"closed in the header", [](int fd) { WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Le"); }, 4095, ""},
        {"closed at once", [](int) {}, 4095, ""},
        {"huge body", [&huge](int fd) { WriteAll(fd, "HTTP/1.1 200 OK\r\n\r\n" + huge); }, 200, huge},
        {"slow body",
         [](int fd) {
             WriteAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
             // Twenty pieces of two bytes with 25 ms pauses take about half a second, well inside
             // the 30 s limit.
             Pieces(fd, std::string(40, 's'), 2, 25ms);
         },
         200, std::string(40, 's')},
    };
    for (const Case& c : cases) {
        RawServer server(c.script);
        HttpProtocol http;
        http.SetOption(HttpOption::kPath, "/p");
        // PUT only announces these three bytes and they are never sent, so the server has no
        // unread payload when it closes.
        http.SetOption(HttpOption::kPayload, "abc");
        const int fd = Connect(server.Port());
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(WriteAll(fd, http.PUT())) << c.name;
        ReadAnswer(fd, http, false);
        close(fd);
        EXPECT_EQ(http.ResponseStatusCode(), c.status) << c.name;
        EXPECT_EQ(http.ResponsePayload().size(), c.payload.size()) << c.name;
        // Compared inside EXPECT_TRUE, so a mismatch in the huge case does not print megabytes of
        // text; the size check above gives the readable hint.
        EXPECT_TRUE(http.ResponsePayload() == c.payload) << c.name;
    }
}

}  // namespace
}  // namespace yelvo_common
