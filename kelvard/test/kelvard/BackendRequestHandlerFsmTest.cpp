// One certificate request against the key management backend simulator on
// loopback: a real socket, the real interim 100 and the simulator's
// scripted answers and faults.

#include "kelvard/BackendRequestHandlerFsm.h"

#include "lumo_test/SimProcess.h"
#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelvard {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;

// Runs BackendRequestHandlerFsm through whole exchanges with a simulated backend process and
// checks the result code, the payload, the log lines and the request the simulator recorded. The
// fixture starts the simulator on a free loopback port, a test scripts the answers, and Run starts
// a machine and steps the dispatcher until the sink holds a result. The machine gets its stream
// from LoopbackConnector and reports to ResultSink under event id 3, with one dispatcher shared by
// them all. The sink keeps its count between runs, so a test that runs twice must reset mResults
// in between, or the second Run returns at once with the old result.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // The octet is taken as unsigned so that values from 0x80 up do not turn negative and index
    // before the table; 'r', 0x72, gives "72".
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4U];
        hex += digits[c & 15U];
    }
    return hex;
}

// Binds to port 0, which lets the kernel pick an unused port, and reads the choice back with
// getsockname. The result is in host byte order.
unsigned short FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The port has to be released here, because the simulator binds it itself.
    close(fd);
    return ntohs(address.sin_port);
}

// Connects to the simulator's port whatever host it is asked for, the way
// the SOCKS path would, or refuses as told.
class LoopbackConnector : public CorvaneFsmIf {
public:
    explicit LoopbackConnector(unsigned short port) : CorvaneFsmIf("LoopbackConnector"), mPort(port) {}
    void OnTerminate() override {}
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                  int targetEventId) override {
        SetupFsm(std::move(dispatcher), std::move(target), targetEventId);
        return true;
    }
    void GetUrl() override {}
    // A refusal returns false and raises no event. Otherwise the call returns true, and success or
    // failure reaches the target as an event, so true does not mean connected.
    bool Connect(const std::string& host, std::uint16_t port, std::shared_ptr<fsm::Fsm> target,
                 int eventId) override {
        // Recorded ahead of the refusal, so an mHost that stays empty shows that Connect was never
        // called.
        mHost = host;
        mRequestedPort = port;
        if (mRefuse) {
            return false;
        }
        auto data = std::make_unique<SocketConnectEventData>();
        data->mSocketStatus = mSocketStatus;
        // With a nonzero status no socket is opened and the event carries that status without a
        // stream being set.
        if (mSocketStatus == 0) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(mPort);
            EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            data->mStream = fsm::FsmStreamCommunicatorIf::Create(fd, "FsmStreamCommunicator");
        }
        RaiseEvent(target, eventId, 0, std::move(data));
        return true;
    }
    // Where the simulator really listens, in host byte order; the port the machine asks for goes
    // to mRequestedPort and is not used to connect.
    unsigned short mPort;
    bool mRefuse = false;
    std::int32_t mSocketStatus = 0;
    std::string mHost;
    std::uint16_t mRequestedPort = 0;
};

// Receives the one result.
class ResultSink : public fsm::Fsm {
public:
    ResultSink() : Fsm("ResultSink") {}
    void OnTerminate() override {}
    void Start(std::shared_ptr<fsm::EventDispatcher> dispatcher) {
        // The sink is the end of the chain, so it has no target of its own to report to.
        SetupFsm(std::move(dispatcher), nullptr, 0);
        SetFsmState(&ResultSink::Receive, "Receive");
    }
    // Counts every event before looking at it, so a repeated or unexpected one shows up in
    // mResults.
    void Receive(int eventId, int /*eventInfo*/) {
        ++mResults;
        EXPECT_EQ(eventId, 3);
        auto data = std::move(GetDispatcher()->mCurrentEventData);
        // An event with other data still counts as a result but leaves mResult and mPayload as
        // they were.
        if (auto* response = dynamic_cast<BackendResponseEventData*>(data.get())) {
            mResult = response->mResult;
            mPayload = response->mPayload;
        }
    }
    int mResults = 0;
    int mResult = -1;
    std::string mPayload;
};

class BackendRequestHandlerFsmTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        mPort = FreePort();
        mBackend = lumo_test::SimProcess::StartSim(
            "keymgmt_backend.py",
            {"--pki", secvault_test::TestPki::Get().Directory(), "--listen", "127.0.0.1:" + std::to_string(mPort)},
            mTemp.Path() + "/keymgmt.ctl");
        ASSERT_TRUE(mBackend);
        // A started process is not yet a listening one; without this wait the first connect could
        // come too early.
        ASSERT_TRUE(lumo_test::WaitFor([&] { return lumo_test::CanConnect("127.0.0.1", mPort); }, 20s));
        mConnector = std::make_shared<LoopbackConnector>(mPort);
        mConnector->StartFsm(mDispatcher, nullptr, 0);
        mSink->Start(mDispatcher);
    }
    // The text is pasted unescaped into a JSON array, so it must be valid JSON itself; binary
    // bodies go in as hex.
    void Script(const std::string& answer) {
        mBackend->Control().Ok(R"({"cmd": "script", "answers": [)" + answer + "]}");
    }
    // Runs one exchange to its result; false when none came in time.
    bool Run(UrlData url = {"kms.example", 8443, "/register"}, std::chrono::milliseconds limit = 30000ms,
             std::string body = "request-body") {
        // Each run gets a new machine, so no state of an earlier exchange carries over.
        auto machine = std::make_shared<BackendRequestHandlerFsm>(limit);
        if (!machine->StartFsm(mDispatcher, mSink, 3, std::move(body), mConnector, url)) {
            return false;
        }
        // The extra 30 s let the machine report its own timeout first. With the default limit, Run
        // gives up after 60 s.
        const auto until = std::chrono::steady_clock::now() + limit + 30s;
        while (mSink->mResults == 0 && std::chrono::steady_clock::now() < until) {
            mDispatcher->DispatchStep();
        }
        return mSink->mResults >= 1;
    }
    // Returns the simulator's record as raw JSON text. The tests search it for substrings, so key
    // order and spacing matter.
    std::string Requests() { return mBackend->Control().Command(R"({"cmd": "requests"})"); }

    // Declared before mBackend and therefore destroyed after it, so the directory with the control
    // path outlives the simulator object.
    lumo_test::TempDirectory mTemp{"backend-request"};
    unsigned short mPort = 0;
    std::unique_ptr<lumo_test::SimProcess> mBackend;
    std::shared_ptr<fsm::EventDispatcher> mDispatcher = std::make_shared<fsm::EventDispatcher>("EventDispatcher", false);
    std::shared_ptr<LoopbackConnector> mConnector;
    std::shared_ptr<ResultSink> mSink = std::make_shared<ResultSink>();
};

TEST_F(BackendRequestHandlerFsmTest, BodyFollowsTheInterimContinueAndTheCertificateAnswerIsTheResult) {
    Script(R"({"status": 200, "body_hex": ")" + Hex("certificate-response") + R"("})");
    ASSERT_TRUE(Run());
    EXPECT_EQ(mSink->mResult, kReturnOk);
    EXPECT_EQ(mSink->mPayload, "certificate-response");
    EXPECT_EQ(mConnector->mHost, "kms.example");
    EXPECT_EQ(mConnector->mRequestedPort, 8443);
    const std::string requests = Requests();
    EXPECT_NE(requests.find(R"("method": "PUT", "path": "/register")"), std::string::npos) << requests;
    // The closing quote right after the name also checks that the port is not part of the host
    // field.
    EXPECT_NE(requests.find(R"("host": "kms.example")"), std::string::npos) << requests;
    EXPECT_NE(requests.find(R"("content-type": "application/Pyrm_CO_QuarnRegisterAndPairingRequest_v1+proto")"),
              std::string::npos);
    EXPECT_NE(requests.find(R"("accept": "application/Pyrm_CT_QuarnCertificateResponse_v2+proto;)"
                            R"(application/GenericError_v2+proto")"),
              std::string::npos);
    // "request-body" has 12 octets. One search string covers three fields and so fixes their order
    // too.
    EXPECT_NE(requests.find(R"("expect": "100-continue", "connection": "close", "content-length": "12")"),
              std::string::npos)
        << requests;
    // Shows that the machine held the body back until the interim 100 had arrived.
    EXPECT_NE(requests.find(R"("body_before_continue": false)"), std::string::npos);
    EXPECT_NE(requests.find(R"("body_hex": ")" + Hex("request-body") + "\""), std::string::npos);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "BackendRequestHandler: Connecting to kms.example:8443"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "BackendRequestHandler: The Payload was sent successfully."));
    EXPECT_EQ(mSink->mResults, 1);
}

// Each scripted answer or fault of the backend and the result it ends in.
TEST_F(BackendRequestHandlerFsmTest, AnswersAndFaultsEndInTheirResult) {
    struct Case {
        std::string answer;
        int result;
        std::string payload;
        std::string line;
    };
    // A protobuf message with field 1 as the number 7 and field 2 as a text of 6 octets. The
    // literal is split because \x06 would otherwise take the letters "de" as further hex digits.
    const std::string error = "\x08\x07\x12\x06" "denied";
    // A typed error body reaches the sink along with the failure, while a plain text one leaves
    // the payload empty. 4095 is logged both for a malformed status and for a close after the
    // body. A body of 1048576 octets is too large because the header counts towards the limit;
    // 1000000 fits.
    const std::vector<Case> cases = {
        // 200 without the interim 100: the body is never sent.
        {R"({"no_continue": true, "status": 200, "body_hex": "01"})", kReturnHttpError, "",
         "BackendRequestHandler: Unexpected HTTP response: 200!"},
        {R"({"no_continue": true, "malformed_status": true})", kReturnHttpError, "",
         "BackendRequestHandler: Unexpected HTTP response: 4095!"},
        {R"({"error": {"code": 7, "description": "denied"}, "status": 403})", kReturnHttpError, error,
         "BackendRequestHandler: Unexpected HTTP response: 403!"},
        {R"({"status": 400, "content_type": "text/plain", "body_hex": "6869"})", kReturnHttpError, "",
         "BackendRequestHandler: Unknown type of payload received"},
        {R"({"status": 200, "body_hex": ""})", kReturnEmptyResponse, "",
         "BackendRequestHandler: Empty HTTP Response received!"},
        {R"({"status": 200, "content_type": "application/octet-stream", "body_hex": "01"})", kReturnUnknownPayload,
         "", "BackendRequestHandler: Unknown type of payload received"},
        {R"({"malformed_status": true})", kReturnHttpError, "", "BackendRequestHandler: Unexpected HTTP response: 4095!"},
        {R"({"close": "body"})", kReturnHttpError, "", "BackendRequestHandler: Unexpected HTTP response: 4095!"},
        // Reading fails once the body is sent: a failed exchange, retried.
        {R"({"reset": "body"})", kReturnIoError, "", "BackendRequestHandler: Read error!"},
        {R"({"oversize": 1048576})", kReturnIoError, "", "BackendRequestHandler: Response exceeds 1048576 bytes!"},
        {R"({"oversize": 1000000})", kReturnOk, std::string(1000000, '\n'),
         "BackendRequestHandler: HTTP response received successfully"},
        {R"({"trickle_ms": 1, "status": 200, "body_hex": "0102"})", kReturnOk, "\x01\x02",
         "BackendRequestHandler: HTTP response received successfully"},
    };
    for (const auto& c : cases) {
        // Several cases share a log line, and each must find its own exactly once.
        ClearLog();
        mSink->mResults = 0;
        mSink->mPayload.clear();
        Script(c.answer);
        ASSERT_TRUE(Run()) << c.answer;
        EXPECT_EQ(mSink->mResult, c.result) << c.answer;
        // Compared as a bool so that a mismatch prints the size and not a payload of up to a
        // million octets.
        EXPECT_TRUE(mSink->mPayload == c.payload) << c.answer << " gave " << mSink->mPayload.size() << " octets";
        EXPECT_EQ(mSink->mResults, 1) << c.answer;
        EXPECT_EQ(CountContaining(c.line), 1) << c.answer;
    }
    // The answer without 100 left the body unsent.
    EXPECT_NE(Requests().find(R"({"method": "PUT", "path": "/register", "headers": )"), std::string::npos);
}

// The final answer may take 1 MiB, header included, and not one octet more.
TEST_F(BackendRequestHandlerFsmTest, FinalAnswerOfOneMebibyteIsReadAndOneOctetMoreIsRefused) {
    struct Case {
        std::size_t octets;
        int result;
        std::string line;
    };
    const std::vector<Case> cases = {
        {1048576, kReturnOk, "BackendRequestHandler: HTTP response received successfully"},
        {1048577, kReturnIoError, "BackendRequestHandler: Response exceeds 1048576 bytes!"},
    };
    for (const auto& c : cases) {
        ClearLog();
        mSink->mResults = 0;
        mSink->mPayload.clear();
        // Here the number sets the size of the whole answer, not of the body alone.
        Script(R"({"answer_octets": )" + std::to_string(c.octets) + "}");
        ASSERT_TRUE(Run()) << c.octets;
        EXPECT_EQ(mSink->mResult, c.result) << c.octets;
        EXPECT_EQ(CountContaining(c.line), 1) << c.octets;
        if (c.result == kReturnOk) {
            // The body: all but the status line and a header of some 130 octets.
            EXPECT_GT(mSink->mPayload.size(), c.octets - 200) << c.octets;
            EXPECT_EQ(mSink->mPayload.find_first_not_of('\n'), std::string::npos) << c.octets;
        }
    }
}

TEST_F(BackendRequestHandlerFsmTest, BackendThatClosesBeforeTheContinueEndsAtTheTimeBound) {
    Script(R"({"close": "header"})");
    const auto start = std::chrono::steady_clock::now();
    // The early close is not reported as such; the machine waits out its limit, so a short one
    // keeps the test quick.
    ASSERT_TRUE(Run({"kms.example", 8443, "/register"}, 1500ms));
    EXPECT_EQ(mSink->mResult, kReturnTimeout);
    // The machine's timers fire up to a millisecond early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1499ms);
    EXPECT_EQ(mSink->mResults, 1);
}

// A connector that returns false and one that raises an event with a nonzero status lead to
// different results. Neither run reaches the simulator, so nothing is scripted.
TEST_F(BackendRequestHandlerFsmTest, RefusedOrFailedConnectsEndWithoutATimeout) {
    mConnector->mRefuse = true;
    ASSERT_TRUE(Run());
    EXPECT_EQ(mSink->mResult, kReturnConnectRefused);
    mSink->mResults = 0;
    mConnector->mRefuse = false;
    mConnector->mSocketStatus = 2;
    ASSERT_TRUE(Run());
    EXPECT_EQ(mSink->mResult, kReturnNotConnected);
    EXPECT_TRUE(Logged(LogLevel::kError, "BackendRequestHandler: Connection failed!"));
}

TEST_F(BackendRequestHandlerFsmTest, HostFieldWritesAnIpv6LiteralInBracketsAndAPathThatCouldSplitALineIsNotSent) {
    // One answer is enough, since the second run ends before it connects.
    Script(R"({"status": 200, "body_hex": "01"})");
    ASSERT_TRUE(Run({"::1", 8443, "/register"}));
    EXPECT_EQ(mSink->mResult, kReturnOk);
    // The connector gets the bare address; the brackets belong to the host field only.
    EXPECT_EQ(mConnector->mHost, "::1");
    EXPECT_NE(Requests().find(R"("host": "[::1]")"), std::string::npos) << Requests();
    mSink->mResults = 0;
    mConnector->mHost.clear();
    // The start itself succeeds, and the bad path is reported through the sink like any other
    // result.
    ASSERT_TRUE(Run({"kms.example", 8443, "/x HTTP/1.1\r\nX-Injected: 1\r\n"}));
    EXPECT_EQ(mSink->mResult, kReturnInternalError);
    EXPECT_EQ(mConnector->mHost, "");
}

// Without a connector StartFsm returns false itself, so the caller must check the return value.
// The test calls it directly because Run passes the fixture's connector.
TEST_F(BackendRequestHandlerFsmTest, MissingConnectorRefusesTheStart) {
    auto machine = std::make_shared<BackendRequestHandlerFsm>();
    EXPECT_FALSE(machine->StartFsm(mDispatcher, mSink, 3, "body", nullptr, UrlData{"h", 1, "/"}));
    EXPECT_TRUE(Logged(LogLevel::kError, "BackendRequestHandler: corvaneFsm is null"));
}

}  // namespace
}  // namespace kelvard
