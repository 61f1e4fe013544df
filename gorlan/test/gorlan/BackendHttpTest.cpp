/*
 * Tests the backend HTTP code on two levels: first the functions that split URLs, build requests
 * and parse responses, then the exchange state machine over a real loopback socket. For the second
 * level, LoopbackBackend answers from a thread of its own, LoopbackConnector supplies the
 * connected stream, and ParentFsm collects the result. Exchange steps the dispatcher on the test's
 * thread until that result is there. A test that runs several exchanges must set mResults back to
 * 0 in between. Many checks look for exact log lines, so a changed log text breaks tests as well.
 */
#include "gorlan/BackendHttp.h"
#include "gorlan/BackendRequestHandlerFsm.h"
#include "gorlan/CorvaneFsmIf.h"

#include "support/KelvardTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace gorlan {
namespace {

using ara::log::LogLevel;

class BackendHttpTest : public kelvard_test::LoggedTest {};

TEST_F(BackendHttpTest, UrlsGiveHostPortAndPath) {
    struct Case {
        std::string url;
        bool valid;
        std::string host;
        unsigned port;
        std::string path;
        std::string line;
    };
    // Without a port, https gives 443 and http gives 80; without a path, "/" is used. An explicit
    // port makes even an unknown scheme acceptable, as the xyz row shows, while ftp without one is
    // refused. In "12ab" the leading digits count and give 12. The refused ports 0 and 65536 lie
    // just outside the range 1 to 65535.
    const std::vector<Case> cases = {
        {"https://be.example/ts/v1", true, "be.example", 443, "/ts/v1",
         "Received URL missing port number. Default HTTPS port used: 443"},
        {"http://be.example", true, "be.example", 80, "/", "Received URL missing port number. Default HTTP port used: 80"},
        {"https://be.example:8443", true, "be.example", 8443, "/", ""},
        {"xyz://be.example:99/a//b/", true, "be.example", 99, "/a//b/", ""},
        {"https://be.example:12ab/p", true, "be.example", 12, "/p", ""},
        {"be.example/p", false, "", 0, "", "URL parsing failed! Protocol not found!"},
        {"https://", false, "", 0, "", "URL parsing failed! Domain not found!"},
        {"https://:443/p", false, "", 0, "", "URL parsing failed! Domain not found!"},
        {"https:///p", false, "", 0, "", "URL parsing failed! Domain not found!"},
        {"ftp://be.example/p", false, "be.example", 0, "/p",
         "URL parsing failed! Missing port number and invalid protocol!"},
        {"HTTPS://be.example/p", false, "be.example", 0, "/p",
         "URL parsing failed! Missing port number and invalid protocol!"},
        {"https://be.example:0/p", false, "be.example", 0, "/p", "Invalid port number: '0'"},
        {"https://be.example:65536/p", false, "be.example", 0, "/p", "Invalid port number: '65536'"},
        {"https://be.example:ab/p", false, "be.example", 0, "/p", "URL parsing failed! Not able to parse port number: 'ab'"},
    };
    for (const auto& c : cases) {
        // Several rows expect the same text, and the check below wants it exactly once, so the
        // lines of the row before must be gone.
        ClearLog();
        UrlData data;
        EXPECT_EQ(GetUrlData(c.url, data), c.valid) << c.url;
        EXPECT_EQ(data.valid, c.valid);
        // For a refused URL the verdict is all that is checked in data; the host and path given in
        // those rows are not compared.
        if (c.valid) {
            EXPECT_EQ(data.host, c.host) << c.url;
            EXPECT_EQ(data.port, c.port) << c.url;
            EXPECT_EQ(data.path, c.path) << c.url;
        }
        // An empty text in a row means that the log is not checked, not that it has to be empty.
        if (!c.line.empty()) {
            EXPECT_EQ(CountContaining(c.line), 1) << c.url;
        }
    }
    // The log was last cleared before the final row, so this line has to come from the port 'ab'.
    // A row added after it would break the check.
    EXPECT_TRUE(Logged(LogLevel::kError, "GetUrlData: exception:stoi"));
}

TEST_F(BackendHttpTest, RequestTextsCarryTheirHeadersInOrder) {
    // The whole text is compared, so the order of the headers and the missing blank after
    // "Content-Length:" are part of what is fixed here.
    EXPECT_EQ(CreateContainerHttpRequest("/ts", "be.example", "tok", "AB"),
              "POST /ts HTTP/1.1\r\nHost: be.example\r\nConnection: close\r\nAuthorization: Bearer tok\r\n"
              "Content-Type: application/Pyrm_CO_TruststoreUpdateRequestTSC_v1+proto\r\n"
              "Accept: application/Pyrm_CT_TruststoreUpdateResponseTSC_v1+proto\r\nContent-Length:2\r\n\r\nAB");
    // An empty token leaves out the Authorization header altogether, while an empty body still
    // gets its Content-Length of 0.
    EXPECT_EQ(CreateStatusHttpRequest("/st", "be.example", "", ""),
              "POST /st HTTP/1.1\r\nHost: be.example\r\nConnection: close\r\n"
              "Content-Type: application/Pyrm_CO_TruststoreUpdateReportTSCStatus_v1+proto\r\nContent-Length:0\r\n\r\n");
    const std::string head =
        "POST /o HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: application/ocsp-request\r\n"
        "Content-Length:2\r\n\r\n";
    // The body holds a zero byte, hence the explicit length of 2: built from the plain literal,
    // the string would end before that byte. The request must carry both bytes and count them.
    EXPECT_EQ(CreateOcspHttpRequest("/o", "h", std::string("\0\1", 2)), head + std::string("\0\1", 2));
}

TEST_F(BackendHttpTest, LineBreaksOrBlanksInPathHostOrTokenRefuseTheRequest) {
    // A refusal is an empty string, not a request with the line breaks taken out. Left in, they
    // would end the request line early and add a header of their own.
    EXPECT_EQ(CreateContainerHttpRequest("/ts HTTP/1.1\r\nX-Evil: 1\r\n", "h", "t", ""), "");
    EXPECT_EQ(CreateContainerHttpRequest("/ts", "h\r\nX: y", "t", ""), "");
    EXPECT_EQ(CreateStatusHttpRequest("/ts", "h", "t\nX: y", ""), "");
    EXPECT_EQ(CreateStatusHttpRequest("/ts", "h", "t y", ""), "");
    // An empty path is refused too, even without any blank or line break.
    EXPECT_EQ(CreateOcspHttpRequest("", "h", ""), "");
}

TEST_F(BackendHttpTest, ResponsesGiveStatusAndEverythingAfterTheEmptyLine) {
    struct Case {
        std::string response;
        bool ok;
        unsigned status;
        std::string payload;
    };
    // 200 and 204 are accepted, 300 and 418 are not, and a refused response shows status 0 instead
    // of its own. Content-Length does not cut the payload: the header says 5, yet all eight
    // characters are expected. A head without its empty line and a lower-case "http" are refused
    // as well.
    const std::vector<Case> cases = {
        {"HTTP/1.1 204 No Content\r\n\r\n", true, 204, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345678", true, 200, "12345678"},
        {"HTTP/1.1 300 Multiple\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 418 Teapot\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 200 OK\r\n", false, 0, ""},
        {"http/1.1 200 OK\r\n\r\nx", false, 0, ""},
        {"HTTP/1.1 abc\r\n\r\n", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseHttpResponse(c.response);
        EXPECT_EQ(parsed.first, c.ok) << c.response;
        EXPECT_EQ(parsed.second.statusCode, c.status) << c.response;
        EXPECT_EQ(parsed.second.payload, c.payload) << c.response;
    }
    // The log is not cleared between the rows, so the lines of all of them can be looked up after
    // the loop.
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ParseHttpResponse: Unexpected HTTP status: 418"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ParseHttpResponse: Failed to parse HTTP header from response, empty header"));
    EXPECT_TRUE(Logged(LogLevel::kInfo,
                       "ParseHttpResponse: Failed to parse HTTP header from response, invalid header: 'http/1.1 200 OK'"));
}

// A header the backend filled with a megabyte of control bytes is logged
// as one short line: cut, every such byte escaped.
// An answer may be as large as the exchange's limit: its body is the
// answer's own buffer with the head cut off, not a copy beside it.
TEST_F(BackendHttpTest, BodyIsHandedOnInTheAnswersOwnBuffer) {
    // A body of 1 MiB is far beyond what a string stores inside itself, so its characters lie in a
    // separate buffer that a move hands over without changing its address.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + std::string(1 << 20, 'c');
    const char* const buffer = response.data();
    const auto parsed = ParseHttpResponse(std::move(response));
    ASSERT_TRUE(parsed.first);
    EXPECT_EQ(parsed.second.payload, std::string(1 << 20, 'c'));
    // Equal addresses mean that the head was cut off in place. A payload made with substr, for
    // example, would have a buffer of its own and fail here although its text is right.
    EXPECT_EQ(parsed.second.payload.data(), buffer);
}

TEST_F(BackendHttpTest, UnparsableHeaderIsLoggedCutAndEscaped) {
    // These six bytes, an escape sequence and a line break, come first so that the expected text
    // shows both printable characters left as they are and control bytes escaped.
    std::string header = "\x1b[2J\r\n";
    header += std::string(1100000, '\x01');
    EXPECT_FALSE(ParseHttpResponse(header + "\r\n\r\nbody").first);
    std::string shown = "\\x1b[2J\\x0d\\x0a";
    // The log shows 256 bytes of the header: the six above and 250 of the \x01 bytes, each written
    // as four characters. The dots after them mark the cut.
    for (int i = 0; i < 256 - 6; ++i) {
        shown += "\\x01";
    }
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ParseHttpResponse: Failed to parse HTTP header from response, invalid header: '" +
                                            shown + "...'"));
}

// A backend on loopback: takes one connection, reads the request up to its
// body, answers with the given octets (in pieces, when asked) and closes,
// or stays open.
class LoopbackBackend {
public:
    LoopbackBackend(std::string answer, bool close, std::size_t piece = 0)
        : mAnswer(std::move(answer)), mClose(close), mPiece(piece) {
        mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 in the zeroed address, so the system picks a free one and getsockname
        // reads it back. Tests can then run side by side without agreeing on a port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        // Listening starts before the constructor returns, so a test can connect at once: the
        // connection waits in the queue until the thread accepts it.
        listen(mListener, 1);
        mThread = std::thread([this] { Serve(); });
    }
    ~LoopbackBackend() {
        // The flag frees a Serve that is holding its connection open, and shutdown wakes one that
        // still waits in accept, which it does on Linux. The listener is closed after the join, so
        // the thread cannot use a descriptor number that has been given to something else.
        mStop = true;
        shutdown(mListener, SHUT_RDWR);
        if (mThread.joinable()) {
            mThread.join();
        }
        close(mListener);
    }
    unsigned short Port() const { return mPort; }
    // The request's head as the backend read it. It comes through the
    // future, not the member: the answer the test waited for reached it only
    // through the socket, which orders nothing between the two threads.
    std::string Received() const {
        // The wait is bounded, so a backend that nobody connected to gives an empty string instead
        // of hanging the test.
        if (mReceived.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            return "";
        }
        return mReceived.get();
    }
    std::atomic<bool> mDone{false};

private:
    void Serve() {
        const int fd = accept(mListener, nullptr, nullptr);
        if (fd < 0) {
            // The promise is fulfilled on this path too; otherwise Received() would sit out its 30
            // seconds.
            mReceivedPromise.set_value("");
            return;
        }
        char buffer[4096];
        std::string received;
        // One read may bring just part of the head, so reading goes on until the empty line is
        // seen or the peer closes. Part or all of the body may come along with it.
        while (received.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        // Set before the first byte of the answer goes out, so a test that has its response does
        // not have to wait for the head.
        mReceivedPromise.set_value(received);
        for (std::size_t at = 0; at < mAnswer.size();) {
            // A piece size of 0 sends all that is left in one go. With pieces of 700, an answer of
            // 5038 bytes takes seven full sends and one of 138, provided send takes each piece
            // whole. An empty answer skips the loop.
            const std::size_t size = mPiece == 0 ? mAnswer.size() - at : std::min(mPiece, mAnswer.size() - at);
            // The exchange may end before the whole answer is out.
            if (send(fd, mAnswer.data() + at, size, MSG_NOSIGNAL) <= 0) {
                break;
            }
            at += size;
        }
        mDone = true;
        // A backend told not to close keeps the connection open until the destructor sets mStop,
        // which is looked at every 20 ms.
        while (!mClose && !mStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        close(fd);
    }

    std::string mAnswer;
    bool mClose;
    std::size_t mPiece;
    int mListener = -1;
    unsigned short mPort = 0;
    std::promise<std::string> mReceivedPromise;
    // Must be declared after mReceivedPromise, since members are initialized in the order of their
    // declaration. A shared future can be read more than once, and from a const method.
    std::shared_future<std::string> mReceived = mReceivedPromise.get_future().share();
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The connector state machine's part: a blocking loopback connect, or a
// refusal.
class LoopbackConnector : public CorvaneFsmIf {
public:
    LoopbackConnector() : CorvaneFsmIf("LoopbackConnector") {}
    void OnTerminate() override {}
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm>, int) override {
        SetupFsm(std::move(dispatcher), nullptr, 0);
        return true;
    }
    // This and the other calls that return false cover services of the interface that these tests
    // do not rely on; the exchange is tested through Connect.
    bool GetInvocationUrl(const std::string&) override { return false; }
    bool GetToken(const std::string&) override { return false; }
    bool Subscribe(std::string) override { return false; }
    void Unsubscribe() override {}
    bool Connect(const std::string& host, unsigned short port, const std::string& oid,
                 std::shared_ptr<fsm::Fsm> requester, int eventId) override {
        // The host is just recorded for the test to compare. The connection goes to loopback
        // whatever the name, so "backend.test" does not have to resolve.
        mHost = host;
        mOid = oid;
        // A refusal is told by the return value alone and raises no event, unlike a connect that
        // fails further down.
        if (mRefuse) {
            return false;
        }
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto data = std::make_unique<SocketConnectEventData>();
        // 0 means connected, and any failed connect is reported as 5.
        data->mSocketStatus = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 5;
        if (data->mSocketStatus == 0) {
            data->mStream = fsm::FsmStreamCommunicatorIf::Create(fd, "FsmStreamCommunicator");
        } else {
            close(fd);
        }
        // A failed connect is reported the same way as a good one, through the event, and the
        // method still returns true. The requester tells them apart by mSocketStatus.
        RaiseEvent(requester, eventId, 0, std::move(data));
        return true;
    }
    bool mRefuse = false;
    std::string mHost;
    std::string mOid;
};

// Takes the place of the state machine that starts an exchange. It stays in one state and counts
// what it receives, so a second result handled in the same step would show in mResults.
class ParentFsm : public fsm::Fsm {
public:
    ParentFsm() : fsm::Fsm("Parent") {}
    void OnTerminate() override {}
    void Start(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) {
        SetupFsm(dispatcher, nullptr, 0);
        SetFsmState(&ParentFsm::Receiving, "Receiving");
    }
    void Receiving(int eventId, int eventInfo) {
        ++mResults;
        mEventId = eventId;
        mEventInfo = eventInfo;
        // The data is taken from the dispatcher so that the test can look at it after the event
        // has been handled.
        auto data = std::move(GetDispatcher()->mCurrentEventData);
        // Data of another type leaves mData null, which makes Exchange return false.
        mData.reset(dynamic_cast<BackendResponseEventData*>(data.release()));
    }
    int mResults = 0;
    int mEventId = -1;
    int mEventInfo = -1;
    std::unique_ptr<BackendResponseEventData> mData;
};

class BackendExchangeTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        // The base class goes first here and last in TearDown, so its log support covers the
        // starting and stopping of both machines.
        LoggedTest::SetUp();
        mConnector->StartFsm(mDispatcher, nullptr, 0);
        mParent->Start(mDispatcher);
    }
    void TearDown() override {
        mParent->StopFsm();
        mConnector->StopFsm();
        LoggedTest::TearDown();
    }
    // Runs one exchange to its result; false when it did not start.
    bool Exchange(unsigned short port, std::chrono::seconds limit = std::chrono::seconds(40)) {
        UrlData url;
        url.valid = true;
        url.host = "backend.test";
        url.port = port;
        url.path = "/ts";
        mExchange = std::make_shared<BackendRequestHandlerFsm>(
            nullptr, "BackendRequestHandlerFsm_ContainerDownload", 0,
            CreateContainerHttpRequest("/ts", "backend.test", "tok", "BODY"), mResponseLimit);
        // 3 is the event id under which the parent is to get the result; it is compared with
        // mEventId below.
        if (!mExchange->StartFsm(mDispatcher, mParent, 3, mConnector, "Pyrm-TruststoreUpdate.CORequestTSC", url)) {
            return false;
        }
        mStarted = std::chrono::steady_clock::now();
        const auto deadline = mStarted + limit;
        // A result left over from an earlier exchange would skip this loop and be checked as if it
        // were new, hence the reset in the tests. The limit is looked at between steps, so it
        // relies on DispatchStep returning.
        while (mParent->mResults == 0 && std::chrono::steady_clock::now() < deadline) {
            mDispatcher->DispatchStep();
        }
        mEnded = std::chrono::steady_clock::now();
        // Expectations rather than assertions, as ASSERT macros cannot be used in a function that
        // returns a value. A run into the limit fails here with a count of 0.
        EXPECT_EQ(mParent->mResults, 1);
        EXPECT_EQ(mParent->mEventId, 3);
        EXPECT_EQ(mParent->mEventInfo, 0);
        // A finished exchange must have taken itself off the dispatcher, although this fixture
        // still holds a reference to it.
        EXPECT_FALSE(mDispatcher->IsFsmRegistered(mExchange));
        return mParent->mData != nullptr;
    }

    std::shared_ptr<fsm::EventDispatcher> mDispatcher = std::make_shared<fsm::EventDispatcher>("test", false);
    std::shared_ptr<LoopbackConnector> mConnector = std::make_shared<LoopbackConnector>();
    std::shared_ptr<ParentFsm> mParent = std::make_shared<ParentFsm>();
    std::shared_ptr<BackendRequestHandlerFsm> mExchange;
    // Starts with the program's own limit. Exchange hands it over when it creates the machine, so
    // a test has to lower it before that call.
    std::size_t mResponseLimit = BackendRequestHandlerFsm::kResponseLimit;
    std::chrono::steady_clock::time_point mStarted;
    std::chrono::steady_clock::time_point mEnded;
};

TEST_F(BackendExchangeTest, ResponseReadInSmallPiecesUntilCloseIsReported) {
    const std::string body(5000, 'c');
    // Content-Length claims 3 while 5000 characters follow: the end of the answer is the close of
    // the connection, not the header's number. Pieces of 700 make the exchange put the answer
    // together from several reads.
    LoopbackBackend backend("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + body, true, 700);
    ASSERT_TRUE(Exchange(backend.Port()));
    EXPECT_EQ(mParent->mData->status, BackendResponseStatus::kResponseOk);
    EXPECT_EQ(mParent->mData->response.statusCode, 200);
    EXPECT_EQ(mParent->mData->response.payload, body);
    EXPECT_EQ(mConnector->mHost, "backend.test");
    EXPECT_EQ(mConnector->mOid, "Pyrm-TruststoreUpdate.CORequestTSC");
    // 18 characters cover the whole request line and its carriage return, which proves that
    // nothing follows the version.
    EXPECT_EQ(backend.Received().substr(0, 18), "POST /ts HTTP/1.1\r");
    EXPECT_TRUE(Logged(LogLevel::kInfo,
                       "BackendRequestHandlerFsm_ContainerDownload: The GRLN HTTP Request was sent successfully."));
}

// The answer may fill the limit, not more: a longer one is refused as a
// failed download once it passes the limit, without waiting for its end.
// A limit of a few read pieces, not on a piece's border, shows the rule;
// the program's 64 MiB would make the verdict depend on the machine's
// speed against the exchange's 30 s.
TEST_F(BackendExchangeTest, AnswerLongerThanTheLimitIsRefusedAsAParseError) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // This is 5421 bytes and counts the head as well as the body. The head takes 19, so a body of
    // 5402 just fits and one of 5403 is one byte too many.
    const std::size_t limit = 5 * 1024 + 301;
    mResponseLimit = limit;
    {
        LoopbackBackend backend(head + std::string(limit - head.size(), 'c'), true);
        ASSERT_TRUE(Exchange(backend.Port()));
        EXPECT_EQ(mParent->mData->status, BackendResponseStatus::kResponseOk);
        EXPECT_EQ(mParent->mData->response.payload.size(), limit - head.size());
    }
    mParent->mResults = 0;
    {
        // This backend does not close, so the end of the answer cannot be what brings the verdict.
        // An exchange that went on waiting would end with a timeout status instead.
        LoopbackBackend backend(head + std::string(limit - head.size() + 1, 'c'), false);
        ASSERT_TRUE(Exchange(backend.Port()));
        EXPECT_EQ(mParent->mData->status, BackendResponseStatus::kResponseParseError);
        EXPECT_EQ(mParent->mData->response.payload, "");
        EXPECT_TRUE(Logged(LogLevel::kError, "BackendRequestHandlerFsm_ContainerDownload: Response exceeds " +
                                                 std::to_string(limit) + " bytes!"));
    }
}

TEST_F(BackendExchangeTest, FailuresMapOntoTheirStatuses) {
    {
        // The backend reads the request, sends nothing and closes, so the exchange has to parse an
        // empty answer.
        LoopbackBackend backend("", true);
        ASSERT_TRUE(Exchange(backend.Port()));
        EXPECT_EQ(mParent->mData->status, BackendResponseStatus::kResponseParseError);
        EXPECT_TRUE(Logged(LogLevel::kError, "GRLN HTTP response parsing failed!"));
    }
    mParent->mResults = 0;
    {
        // A well-formed answer with an unwanted status ends as a parse error too, and the 418 is
        // not handed on: the status code stays 0.
        LoopbackBackend backend("HTTP/1.1 418 Teapot\r\n\r\n", true);
        ASSERT_TRUE(Exchange(backend.Port()));
        EXPECT_EQ(mParent->mData->status, BackendResponseStatus::kResponseParseError);
        EXPECT_EQ(mParent->mData->response.statusCode, 0);
    }
    mParent->mResults = 0;
    // Nothing listens on the port of a closed listener.
    unsigned short closedPort = 0;
    { closedPort = LoopbackBackend("", true).Port(); }
    // The exchange does start here, because the connector reports a failed connect through its
    // event; the failure then arrives as a result like any other.
    ASSERT_TRUE(Exchange(closedPort));
    EXPECT_EQ(mParent->mData->status, BackendResponseStatus::kConnectionError);
    EXPECT_TRUE(Logged(LogLevel::kError, "BackendRequestHandlerFsm_ContainerDownload: Connection failed!"));
}

TEST_F(BackendExchangeTest, RefusedConnectStartsNothing) {
    mConnector->mRefuse = true;
    // The port plays no part: the connector refuses before it opens a socket, and Exchange returns
    // before its loop.
    EXPECT_FALSE(Exchange(1));
    EXPECT_EQ(mParent->mResults, 0);
    EXPECT_TRUE(Logged(LogLevel::kError, "BackendRequestHandlerFsm_ContainerDownload: Connect() failed"));
}

TEST_F(BackendExchangeTest, BackendThatNeverClosesTimesOutAfterThirtySeconds) {
    // The head and some of the body arrive, but without a close the answer is not complete. What
    // was read is dropped, so the payload is expected to be empty.
    LoopbackBackend backend("HTTP/1.1 200 OK\r\n\r\npartial", false);
    // The limit of 60 seconds leaves ample room for the 30 the exchange takes to give up.
    ASSERT_TRUE(Exchange(backend.Port(), std::chrono::seconds(60)));
    EXPECT_EQ(mParent->mData->status, BackendResponseStatus::kResponseTimeout);
    EXPECT_EQ(mParent->mData->response.payload, "");
    // One second of slack: mStarted is read after StartFsm has returned, so a timer set in there
    // would already be running.
    EXPECT_GE(mEnded - mStarted, std::chrono::seconds(29));
    EXPECT_TRUE(Logged(LogLevel::kError, "BackendRequestHandlerFsm_ContainerDownload: Response timeout!"));
}

}  // namespace
}  // namespace gorlan
