// The backend fetcher as the token service runs it: the real connector
// against the identity-token, service-controller and SOCKS daemon simulators,
// and the token endpoint of the HTTP backend simulator behind the SOCKS
// tunnel. Every case runs alone in the sandbox.

#include "sarvind/TokenCacheIf.h"
#include "sarvind/backend/BackendRequestHandlerFsmIf.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "sarvind/backend/BackendTestSupport.h"
#include "support/CoreTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace sarvind {
namespace backend {
namespace {

using ara::log::LogLevel;
using lumo_test::SimProcess;
using lumo_test::WaitFor;
using sarvind_test::DispatcherThread;
using sarvind_test::RecordingCache;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// This OID has two jobs: the service controller hands out the invocation URL under it, and the
// tunnel gives it to the SOCKS daemon as the user name. The test with the unusable URL spells it
// out again inside its JSON, so a change here must be made there too.
constexpr char kOid[] = "oid.backend";
constexpr char kTid[] = "tt.backend";
// Also the response time-out: long enough for a round trip through the
// simulators on a loaded machine.
constexpr int kRetryDelayMs = 1500;
// Log lines are compared with this text as a whole. Rewording the message in the state machine
// therefore shows up here as a wait that times out, not as a build error.
const std::string kIdle = "BackendRequestHandlerFsm: State transition to FsmStateIdle";
const std::string kNoConnection = "HTTP503 - No connection to Authentication Server";
const std::string kTimedOut =
    "HTTP504 - Authentication Server timed out, Server is taking too long to respond to scope.f request";
const std::string kWrongResponse = "HTTP500 - Unexpected/Wrong backend response";

// Malformed text, or a root that is not a JSON object, raises a Poco exception and ends the test
// instead of returning a null pointer.
Poco::JSON::Object::Ptr Json(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The baseline that tests copy and adjust. Both retry counts of 3 reappear as expected numbers
// further down: three tunnels in the refused-tunnel test and three attempts in the fault table.
TokenFetcherConfig Config() {
    TokenFetcherConfig config;
    config.socksOid = kOid;
    config.connectionStateTid = kTid;
    // In seconds, like the token lifetimes. The fault case LifetimeAtTheHorizon repeats the number
    // 420 to hit this boundary exactly, so the two must stay equal.
    config.tokenRenewalHorizon = 420;
    // Ten minutes, so that the periodic check does not come due during an ordinary test. The
    // factory reset test relies on this when it takes a rise in the number of checks as the effect
    // of the reconnect.
    config.expiryCheckPeriodMs = 600000;
    // Spaces the attempts to open a tunnel. A test that needs a tunnel retry to stay pending
    // raises this value.
    config.retryDelay = kRetryDelayMs;
    // Governs how long an answer may take and how far repeated token requests lie apart. Tests
    // that hold an answer back raise it above that delay, or the time-out would strike first.
    config.secondRetryDelay = kRetryDelayMs;
    config.retryCount = 3;
    config.secondRetryCount = 3;
    return config;
}

// One token request as the backend simulator received it, including repeated attempts for the same
// scope.
struct TokenRequestRecord {
    std::string scope;
    // It is -1 if the decoded body carries no such field. The user token test expects 2 for the
    // exchange of an ID token and 1 for a request made with a refresh token.
    int grantType;
    std::string token;
    // Number of the connection the request came in on. Equal numbers mean that the connection was
    // reused.
    int connection;
    // Arrival time on the simulator's clock. Tests use just the difference between two records,
    // not the value itself.
    long atMs;
    std::string bodyHex;
    std::string line;
    std::string host;
};

// The test thread makes requests while the state machine is started and stopped on the dispatcher
// thread, and outcomes arrive later as calls recorded in mCache. Tests therefore wait for a
// recorded call or a log line before they check anything that happens asynchronously. The
// simulators are steered through their control channels, before Start() if the fetcher must meet
// the changed behaviour while starting.
class BackendFetcherE2ETest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(lumo_test::InSandbox()) << "needs sim/sandbox";
        LoggedTest::SetUp();
        mRoad = std::make_unique<sarvind_test::SimulatedBackendRoad>();
        ASSERT_TRUE(mRoad->Started());
        // These pointers are borrowed: mRoad owns the simulators, and the pointers are good for as
        // long as it lives.
        mWenra = mRoad->mWenra.get();
        mServiceController = mRoad->mServiceController.get();
        mSocks = mRoad->mSocks.get();
        mBackend = mRoad->mBackend.get();
    }

    void TearDown() override {
        // The fetcher is null if SetUp failed, because GoogleTest calls TearDown even then.
        if (mFetcher) {
            // The stop runs on the dispatcher thread, so it comes before that thread is ended.
            // Some tests have already stopped the fetcher or the dispatcher themselves, so both
            // steps here have to bear being repeated.
            mDispatcher.Run([&] { mFetcher->StopFsm(); });
        }
        mDispatcher.Stop();
        LoggedTest::TearDown();
    }

    // Starts the fetcher and waits until the backend is reachable.
    void Start(TokenFetcherConfig config = Config(), bool waitIdle = true) {
        mFetcher = BackendRequestHandlerFsmIf::Create();
        const bool started =
            mDispatcher.Get<bool>([&] { return mFetcher->StartFsm(mDispatcher.Dispatcher(), config, mCache); });
        ASSERT_TRUE(started);
        // A test that starts with the backend unreachable passes false, since the machine does not
        // become idle there and the wait would run into its time-out.
        if (waitIdle) {
            ASSERT_TRUE(WaitLogged(kIdle, 1));
        }
    }

    // Counts whole-line matches over everything captured so far; nothing is reset between the
    // steps of a test.
    static int CountLogged(const std::string& text) {
        int count = 0;
        for (const auto& line : Lines()) {
            count += line.text == text ? 1 : 0;
        }
        return count;
    }
    // The count is a running total, not the number of new lines. Start() has already seen one idle
    // line, so a test that waits for the return to idle asks for 2; asking for 1 would succeed at
    // once on the old line.
    static bool WaitLogged(const std::string& text, int count = 1, std::chrono::milliseconds timeout = 20s) {
        return WaitFor([&] { return CountLogged(text) >= count; }, timeout);
    }

    std::string Backend(const std::string& json) { return mBackend->Control().Ok(json); }
    // Takes a JSON array that is pasted into the command unchanged. Token requests use up the
    // entries in order, and once they are gone the simulator answers normally. With a single 500
    // scripted, the first attempt fails and the second one gets its token.
    void Script(const std::string& answers) { Backend(R"({"cmd":"script","answers":)" + answers + "}"); }

    // Fetches the full list anew on each call, so a test can poll it to learn that a request has
    // reached the backend.
    std::vector<TokenRequestRecord> TokenRequests() {
        std::vector<TokenRequestRecord> records;
        const auto reply = Json(Backend(R"({"cmd":"token_requests"})"));
        const auto items = reply->getArray("requests");
        for (std::size_t i = 0; i < items->size(); ++i) {
            const auto item = items->getObject(static_cast<unsigned>(i));
            const auto decoded = item->getObject("decoded");
            std::string host;
            const auto headers = item->getArray("headers");
            for (std::size_t h = 0; h < headers->size(); ++h) {
                const auto pair = headers->getArray(static_cast<unsigned>(h));
                // The header name is compared with its exact case. The host stays empty if there
                // is no such header, which then fails the comparison in the test.
                if (pair->getElement<std::string>(0) == "Host") {
                    host = pair->getElement<std::string>(1);
                }
            }
            // The values are matched to the fields of TokenRequestRecord by position. Several
            // neighbours are strings, so reordering the fields could mix them up without a compile
            // error.
            records.push_back(TokenRequestRecord{decoded->optValue<std::string>("scope", ""),
                                                 decoded->optValue<int>("grantType", -1),
                                                 decoded->optValue<std::string>("token", ""),
                                                 item->getValue<int>("connection"), item->getValue<long>("at_ms"),
                                                 item->getValue<std::string>("body_hex"),
                                                 item->getValue<std::string>("line"), host});
        }
        return records;
    }
    // Keeps the order of arrival, so neighbouring records are successive attempts for the scope.
    // It also leaves out the marker request that Settle() adds, which is why counts are taken from
    // here and not from TokenRequests().
    std::vector<TokenRequestRecord> TokenRequestsFor(const std::string& scope) {
        std::vector<TokenRequestRecord> records;
        for (auto& record : TokenRequests()) {
            if (record.scope == scope) {
                records.push_back(record);
            }
        }
        return records;
    }
    int Connections(const std::string& key) {
        return Json(Backend(R"({"cmd":"connections"})"))->getValue<int>(key);
    }

    // The result tells just whether the request was taken in, not whether a token came. Code 0
    // means queued, and the outcome follows through the cache: a run of 503 answers still returns
    // 0 here. Code 3 stands for a request that was rejected or not handed over, and code 4 for one
    // refused while the backend is unavailable or suspended.
    RequestResult Request(std::vector<std::string> scopes) { return mFetcher->HandleBackendRequestList(scopes); }

    // Reports for a scope (tokens and errors alike).
    int ReportsFor(const std::string& scope) {
        // The space after the scope keeps scope.a from also matching a longer name that begins
        // with it. The space after SetToken keeps the two prefixes apart, so an error is not
        // counted twice.
        return static_cast<int>(mCache.CallsStartingWith("SetToken " + scope + " ").size() +
                                mCache.CallsStartingWith("SetTokenError " + scope + " ").size());
    }
    // Sends a request for a scope of its own and waits for its token: every
    // report due before it has been made by then.
    void Settle(const std::string& marker = "scope.marker") {
        // The marker takes the next scripted answer if one is left over. A script must therefore
        // be used up by the requests under test before this is called, or the marker itself would
        // get the fault.
        ASSERT_EQ(Request({marker}).mCode, 0);
        ASSERT_TRUE(mCache.WaitCall("SetToken " + marker + " "));
    }

    // Members are destroyed in reverse order: the fixture lets go of the fetcher first, then the
    // dispatcher, then the cache, and the simulators last. Moving them around could leave a
    // fetcher that still refers to a cache already gone.
    std::unique_ptr<sarvind_test::SimulatedBackendRoad> mRoad;
    SimProcess* mWenra = nullptr;
    SimProcess* mServiceController = nullptr;
    SimProcess* mSocks = nullptr;
    SimProcess* mBackend = nullptr;
    RecordingCache mCache;
    DispatcherThread mDispatcher;
    std::shared_ptr<BackendRequestHandlerFsmIf> mFetcher;
};

// --- The road of a token -----------------------------------------------------------

TEST_F(BackendFetcherE2ETest, TokensTravelFromTheBackendThroughTheTunnelToTheCache) {
    Start();
    const RequestResult result = Request({"scope.a", "scope.b"});
    EXPECT_EQ(result.mCode, 0);
    EXPECT_EQ(result.mMessage, "");
    ASSERT_TRUE(mCache.WaitCalls(2));
    // The recorded text is the call's name, the scope, the token and the lifetime in seconds. The
    // order matters too: the scopes are served in the order of the list.
    EXPECT_THAT(mCache.Calls(), ElementsAre("SetToken scope.a at-scope.a 3600", "SetToken scope.b at-scope.b 3600"));

    const auto requests = TokenRequests();
    ASSERT_EQ(requests.size(), 2U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.line, "POST /oauth2/token HTTP/1.1");
        EXPECT_EQ(request.host, "127.0.0.1:8080");
        EXPECT_EQ(request.connection, 1) << "one connection serves both";
    }
    // The body is decoded with protoc from the schema, not with the code that encoded it, so an
    // encoding mistake cannot cancel itself out. The exact comparison also shows that no other
    // field is printed.
    const std::string decoded = lumo_test::RunCommand(
        std::string(LUMO_PYTHON3) + " -c 'import sys;sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' " +
        requests[0].bodyHex +
        " | protoc --decode=domain.backend.oauth_v2.proto.TokenRequest -I " SARVIND_BACKEND_PROTO_DIR
        " TokenRequest.proto");
    EXPECT_EQ(decoded, "scope: \"scope.a\"\n");

    // The tunnel was asked for the backend's service and host.
    const auto socks = Json(mSocks->Control().Ok(R"({"cmd":"last"})"))->getObject("connection");
    ASSERT_TRUE(socks);
    EXPECT_EQ(socks->getValue<std::string>("user"), kOid);
    EXPECT_EQ(socks->getValue<std::string>("dst"), "127.0.0.1");
    EXPECT_EQ(socks->getValue<int>("port"), 8080);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "CorvaneFsm: Invocation url parsed, host: 127.0.0.1, path: /oauth2/token, "
                                        "port: 8080"));
    for (const auto& line : Lines()) {
        // Both tokens begin with this text because the simulator builds them as at- plus the
        // scope. Scopes with another prefix would slip through this check.
        EXPECT_EQ(line.text.find("at-scope"), std::string::npos) << "no token in the log: " << line.text;
    }
}

TEST_F(BackendFetcherE2ETest, UserTokensAndRefreshTokensFollowTheNewestRefreshToken) {
    Start();
    EXPECT_EQ(mFetcher->HandleBackendRequest("u1", "u1:id-token").mCode, 0);
    ASSERT_TRUE(mCache.WaitCall("SetRefreshToken u1 "));
    EXPECT_THAT(mCache.Calls(), ElementsAre("SetRefreshToken u1 u1:rt-1 86400"));

    EXPECT_EQ(mFetcher->HandleBackendRequestList({"s1", "s2"}, "u1", "u1:rt-1").mCode, 0);
    // Five calls in total: one from the ID token exchange, then a user token and a new refresh
    // token for each of the two scopes.
    ASSERT_TRUE(mCache.WaitCalls(5));
    EXPECT_THAT(mCache.Calls(),
                ElementsAre("SetRefreshToken u1 u1:rt-1 86400", "SetUserToken s1 u1 at-s1 3600",
                            "SetRefreshToken u1 u1:rt-2 86400", "SetUserToken s2 u1 at-s2 3600",
                            "SetRefreshToken u1 u1:rt-3 86400"));
    // The queued request for s2 went out with the refresh token of s1's answer.
    const auto s2 = TokenRequestsFor("s2");
    ASSERT_EQ(s2.size(), 1U);
    EXPECT_EQ(s2[0].token, "u1:rt-2");
    EXPECT_EQ(s2[0].grantType, 1);
    EXPECT_EQ(TokenRequests()[0].grantType, 2);

    // The answer names a user other than u1, so its token must not be stored. The error goes to
    // the user's own report, SetUserTokenError, and carries the user's name.
    Script(R"([{"fields":{"ssoid":"someone-else"}}])");
    EXPECT_EQ(mFetcher->HandleBackendRequestList({"s3"}, "u1", "u1:rt-3").mCode, 0);
    ASSERT_TRUE(mCache.WaitCall("SetUserTokenError s3 "));
    EXPECT_THAT(mCache.CallsStartingWith("SetUserTokenError"),
                ElementsAre("SetUserTokenError s3 u1 500 " + kWrongResponse));
}

// Each result carries the epoch its request was handed over in, so that the
// cache can tell an answer of before a factory reset from one of after: the
// refresh token that comes with a user token that of the user-token request,
// a refusal while suspended too.
TEST_F(BackendFetcherE2ETest, EachResultCarriesTheEpochItsRequestWasHandedOverIn) {
    Start();
    EXPECT_EQ(mFetcher->HandleBackendRequest("u1", "u1:id-token").mCode, 0);
    ASSERT_TRUE(mCache.WaitCall("SetRefreshToken u1 "));
    // Called after the first answer has arrived, so the first result belongs to epoch 0 and what
    // follows to epoch 1.
    mFetcher->BeginRequestEpoch(1);
    EXPECT_EQ(mFetcher->HandleBackendRequestList({"s1"}, "u1", "u1:rt-1").mCode, 0);
    ASSERT_TRUE(mCache.WaitCalls(3));
    mFetcher->DisconnectForFactoryReset();
    mFetcher->BeginRequestEpoch(2);
    // No wait is needed before the calls are checked: a refusal is reported to the cache before
    // the request returns.
    EXPECT_EQ(Request({"c"}).mCode, 4);
    EXPECT_THAT(mCache.Calls(),
                ElementsAre("SetRefreshToken u1 u1:rt-1 86400", "SetUserToken s1 u1 at-s1 3600",
                            "SetRefreshToken u1 u1:rt-2 86400",
                            "SetTokenError c 503 HTTP503 - FactoryReset is ongoing"));
    EXPECT_EQ(mCache.Epochs(), (std::vector<sarvind::CacheUpdateIf::RequestEpoch>{0, 1, 1, 2}));
}

TEST_F(BackendFetcherE2ETest, EmptyArgumentsAreRejectedWithoutAnEvent) {
    Start();
    EXPECT_EQ(Request({}).mCode, 3);
    EXPECT_EQ(mFetcher->HandleBackendRequestList({"s"}, "", "rt").mCode, 3);
    EXPECT_EQ(mFetcher->HandleBackendRequestList({"s"}, "u", "").mCode, 3);
    EXPECT_EQ(mFetcher->HandleBackendRequest("u", "").mCode, 3);
    // The code alone would not show where the rejection happened. Without this line the requests
    // were turned away before they reached the queue.
    EXPECT_EQ(CountLogged("BackendRequestHandlerFsm: adding request to the queue"), 0);
}

TEST_F(BackendFetcherE2ETest, RequestsRepeatedWhileOneIsInFlightAreQueuedOnce) {
    TokenFetcherConfig config = Config();
    // Well above the 800 ms by which the answer is held back. A time-out on a slow machine would
    // cause a second attempt and spoil the count of one.
    config.secondRetryDelay = 5000;
    Start(config);
    // Keeps the request for scope.a in flight long enough for the second caller to ask for the
    // same scopes.
    Script(R"([{"delay_ms":800}])");
    std::vector<std::future<RequestResult>> callers;
    for (int i = 0; i < 2; ++i) {
        callers.push_back(std::async(std::launch::async, [&] { return Request({"scope.a", "scope.b"}); }));
    }
    for (auto& caller : callers) {
        // A duplicate is not an error for its caller: both get 0 although one set of requests goes
        // out.
        EXPECT_EQ(caller.get().mCode, 0);
    }
    ASSERT_TRUE(mCache.WaitCall("SetToken scope.b "));
    // A wrongly queued duplicate would be served before the marker, so it would be visible by the
    // time the counts are taken.
    Settle();
    EXPECT_EQ(TokenRequestsFor("scope.a").size(), 1U);
    EXPECT_EQ(TokenRequestsFor("scope.b").size(), 1U);
    EXPECT_EQ(ReportsFor("scope.a"), 1);
}

// --- Backend faults -----------------------------------------------------------------------

struct FaultCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters and digits.
    const char* name;
    // Script for the backend. It may have fewer entries than there are attempts; the remaining
    // attempts get a normal answer.
    const char* answers;
    const char* report;  // the one call the cache gets for the scope
    // Number of requests for scope.f that must reach the backend, the first one included.
    std::size_t attempts;
    // Set for cases in which an answer did arrive and the request is repeated after the delay. It
    // also demands that the repeats use the same connection, so it does not suit cases in which
    // the connection is lost.
    bool spacedByRetryDelay;
};

// Without this overload GoogleTest would print the raw bytes of the structure. It has to stay in
// the namespace of FaultCase to be found.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class BackendFaultTest : public BackendFetcherE2ETest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BackendFaultTest, EachRequestIsReportedOnce) {
    const FaultCase& c = GetParam();
    Start();
    Script(c.answers);
    EXPECT_EQ(Request({"scope.f"}).mCode, 0);
    const std::string report = c.report;
    // Waits for the call and scope alone. From "SetToken scope.f at-scope.f 3600" the spaces at 8
    // and 16 are found, which leaves "SetToken scope.f". A wrong token or message then fails in
    // the comparison below, with both texts shown, and not as a mere time-out.
    ASSERT_TRUE(mCache.WaitCall(report.substr(0, report.find(' ', report.find(' ') + 1)), 30s));
    Settle();
    EXPECT_THAT(mCache.CallsStartingWith(report.substr(0, report.find(' ') + 1) + "scope.f"), ElementsAre(report));
    // The check above looks at calls of the expected kind. This one adds the other kind, so an
    // error followed by a token is caught as well.
    EXPECT_EQ(ReportsFor("scope.f"), 1);
    const auto attempts = TokenRequestsFor("scope.f");
    EXPECT_EQ(attempts.size(), c.attempts);
    if (c.spacedByRetryDelay) {
        for (std::size_t i = 1; i < attempts.size(); ++i) {
            // Allows 20 ms for clock granularity and transport, so with a delay of 1500 ms a gap
            // of 1480 ms still passes.
            EXPECT_GE(attempts[i].atMs - attempts[i - 1].atMs, kRetryDelayMs - 20) << i;
            EXPECT_EQ(attempts[i].connection, attempts[0].connection) << "retried on the same connection";
        }
    }
}

// The table fixes which faults are retried. Missing or unfinished answers time out and are tried
// three times before a 504 is reported. Status 500 or 503 and a body that cannot be decoded are
// retried after the delay. An answer that is readable but wrong, one over the size limit, and the
// statuses 504, 401 and 302 are reported after the first attempt. The error text uses the code and
// description from the body if there are any, as in "7 busy", and otherwise the reason phrase.
INSTANTIATE_TEST_SUITE_P(
    Faults, BackendFaultTest,
    ::testing::Values(
        FaultCase{"SplitAnswer", R"([{"chunks":[10,60]}])", "SetToken scope.f at-scope.f 3600", 1, false},
        FaultCase{"ContinueFirst", R"([{"continue":"separate"}])", "SetToken scope.f at-scope.f 3600", 1, false},
        // Answered from the one read that carries both heads: no wait for a
        // time-out and no second attempt.
        FaultCase{"ContinueInTheSameRead", R"([{"continue":"same"}])", "SetToken scope.f at-scope.f 3600", 1, false},
        FaultCase{"LfOnlyHead", R"([{"lf_only":true}])", "SetToken scope.f at-scope.f 3600", 1, false},
        FaultCase{"ExactlyTheLimit", R"([{"size":3500}])", "SetToken scope.f at-scope.f 3600", 1, false},
        FaultCase{"OverTheLimit", R"([{"size":3501}])", "SetTokenError scope.f 500 HTTP500 - Unexpected/Wrong backend response", 1, false},
        FaultCase{"SurplusBytes", R"([{"surplus":"xyz"}])", "SetToken scope.f at-scope.f 3600", 1, false},
        FaultCase{"NoContentLength", R"([{"no_content_length":true},{"no_content_length":true},{"no_content_length":true}])",
                  "SetTokenError scope.f 504 HTTP504 - Authentication Server timed out, Server is taking too long to respond to scope.f request", 3, false},
        FaultCase{"ClosedInsteadOfAnswered", R"([{"close":"instead"},{"close":"instead"},{"close":"instead"}])",
                  "SetTokenError scope.f 504 HTTP504 - Authentication Server timed out, Server is taking too long to respond to scope.f request", 3, false},
        FaultCase{"AnswerPastTheTimeout", R"([{"delay_ms":4000},{"delay_ms":4000},{"delay_ms":4000}])",
                  "SetTokenError scope.f 504 HTTP504 - Authentication Server timed out, Server is taking too long to respond to scope.f request", 3, false},
        FaultCase{"LateAnswerThenGood", R"([{"delay_ms":4000}])", "SetToken scope.f at-scope.f 3600", 2, false},
        FaultCase{"WrongScope", R"([{"fields":{"scope":"other"}}])", "SetTokenError scope.f 500 HTTP500 - Unexpected/Wrong backend response", 1, false},
        // A token no longer-lived than the horizon is renewed at half its
        // lifetime: only a token without any lifetime is of no use.
        FaultCase{"NoLifetime", R"([{"fields":{"expiresInSeconds":0}}])",
                  "SetTokenError scope.f 500 HTTP500 - Unexpected/Wrong backend response", 1, false},
        FaultCase{"LifetimeOfOneSecond", R"([{"fields":{"expiresInSeconds":1}}])", "SetToken scope.f at-scope.f 1", 1, false},
        FaultCase{"LifetimeBelowTheHorizon", R"([{"fields":{"expiresInSeconds":300}}])", "SetToken scope.f at-scope.f 300", 1, false},
        FaultCase{"LifetimeAtTheHorizon", R"([{"fields":{"expiresInSeconds":420}}])", "SetToken scope.f at-scope.f 420", 1, false},
        FaultCase{"InvalidUtf8", R"([{"fields":{"ssoid_hex":"fffe"}},{"fields":{"ssoid_hex":"fffe"}},{"fields":{"ssoid_hex":"fffe"}}])",
                  "SetTokenError scope.f 500 HTTP500 - Unexpected/Wrong backend response", 3, true},
        FaultCase{"RunOf503", R"([{"status":503,"reason":"Service Unavailable","error":{"errorCode":7,"errorDescription":"busy"}},{"status":503,"reason":"Service Unavailable","error":{"errorCode":7,"errorDescription":"busy"}},{"status":503,"reason":"Service Unavailable","error":{"errorCode":7,"errorDescription":"busy"}}])",
                  "SetTokenError scope.f 503 HTTP503 - 7 busy", 3, true},
        FaultCase{"ServerErrorThenGood", R"([{"status":500,"reason":"Internal Server Error"}])", "SetToken scope.f at-scope.f 3600", 2, true},
        FaultCase{"GatewayTimeout", R"([{"status":504,"reason":"Gateway Timeout"}])", "SetTokenError scope.f 504 HTTP504 - Gateway Timeout", 1, false},
        FaultCase{"Unauthorized", R"([{"status":401,"reason":"Unauthorized"}])", "SetTokenError scope.f 401 HTTP401 - Unauthorized", 1, false},
        FaultCase{"Redirect", R"([{"status":302,"reason":"Found"}])", "SetTokenError scope.f 302 HTTP302 - Found", 1, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(BackendFetcherE2ETest, ABackendClosingTheIdleConnectionCostsOnlyANewConnection) {
    Start();
    Script(R"([{"idle_close_ms":50}])");
    EXPECT_EQ(Request({"scope.a"}).mCode, 0);
    ASSERT_TRUE(mCache.WaitCall("SetToken scope.a "));
    // First the backend must have closed its side, then the fetcher must be idle again. Sending
    // scope.b earlier could still catch the old connection and test something else.
    ASSERT_TRUE(WaitFor([&] { return Connections("open") == 0; }, 10s));
    ASSERT_TRUE(WaitLogged(kIdle, 2));
    EXPECT_EQ(Request({"scope.b"}).mCode, 0);
    ASSERT_TRUE(mCache.WaitCall("SetToken scope.b "));
    // One connection per request; a third would mean that the closed one had cost a failed
    // attempt.
    EXPECT_EQ(Connections("accepted"), 2);
    EXPECT_THAT(mCache.CallsStartingWith("SetTokenError"), IsEmpty());
}

// --- Connection faults ------------------------------------------------------------------

TEST_F(BackendFetcherE2ETest, ARequestWhileTheBackendIsUnreachableIsAnsweredAtOnce) {
    // Set before Start(), so that the disconnected state is what the fetcher learns first.
    mServiceController->Control().Ok(R"({"cmd":"config","initial_connection_state":0})");
    Start(Config(), false);
    // The two states arrive separately; the refusal line reports both, so wait for the later one.
    ASSERT_TRUE(WaitLogged("CorvaneFsm: ConnectionState changed to Disconnected"));
    ASSERT_TRUE(WaitLogged("CorvaneFsm: ActivationState changed to Activated"));
    const RequestResult result = Request({"a", "b"});
    EXPECT_EQ(result.mCode, 4);
    EXPECT_EQ(result.mMessage, kNoConnection);
    // The call is refused as a whole, yet each scope in it gets its own error.
    EXPECT_THAT(mCache.Calls(), ElementsAre("SetTokenError a 503 " + kNoConnection, "SetTokenError b 503 " + kNoConnection));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "BackendRequestHandlerFsm: ConnectionState: Disconnected, ActivationState: Activated"));
}

TEST_F(BackendFetcherE2ETest, RefusedTunnelsAreRetriedThenEveryQueuedRequestFails) {
    mSocks->Control().Ok(R"({"cmd":"configure","reply":2})");
    Start();
    // Accepted although no tunnel can be opened: the tunnel is built when a request needs it, not
    // while starting.
    EXPECT_EQ(Request({"a", "b"}).mCode, 0);
    ASSERT_TRUE(mCache.WaitCalls(2));
    const std::string text = "HTTP503 - Sarvind error: Connection to GP error or TLS error";
    EXPECT_THAT(mCache.Calls(), ElementsAre("SetTokenError a 503 " + text, "SetTokenError b 503 " + text));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "BackendRequestHandlerFsm: Attempt number: 3 of Corvane connection failed"));
    // Each new attempt waits for the retry delay after the refusal before.
    const auto tunnels = Json(mSocks->Control().Ok(R"({"cmd":"received"})"))->getArray("connections");
    ASSERT_TRUE(tunnels);
    // Three tunnels for two requests: the attempts are shared, and when they are used up the whole
    // queue fails together.
    ASSERT_EQ(tunnels->size(), 3U);
    for (unsigned i = 1; i < tunnels->size(); ++i) {
        EXPECT_GE(tunnels->getObject(i)->getValue<long>("at_ms") - tunnels->getObject(i - 1)->getValue<long>("at_ms"),
                  kRetryDelayMs - 20)
            << i;
    }
}

TEST_F(BackendFetcherE2ETest, AnUnusableInvocationUrlFailsAtTheFirstAttempt) {
    // This URL names no port, while the working one yields port 8080. Trying again would not
    // change it, so no second attempt may follow.
    mServiceController->Control().Ok(R"({"cmd":"config","urls":{"oid.backend":"http://127.0.0.1/oauth2/token"}})");
    Start();
    EXPECT_EQ(Request({"a"}).mCode, 0);
    ASSERT_TRUE(mCache.WaitCalls(1));
    EXPECT_THAT(mCache.Calls(), ElementsAre("SetTokenError a 503 HTTP503 - Sarvind error: Connection to GP error or TLS error"));
    EXPECT_TRUE(Logged(LogLevel::kError, "CorvaneFsm: Inconsistency in ZORP"));
    EXPECT_EQ(CountLogged("BackendRequestHandlerFsm: Attempt number: 2 of Corvane connection failed"), 0);
}

// --- Suspension ----------------------------------------------------------------------------

TEST_F(BackendFetcherE2ETest, ShutdownPreparationAnswersQueuedRequestsAndRefusesNewOnes) {
    TokenFetcherConfig config = Config();
    // Longer than the 5 s by which the answer is held back, so no time-out removes a request from
    // the queue before the suspension does.
    config.secondRetryDelay = 10000;
    Start(config);
    Script(R"([{"delay_ms":5000}])");
    EXPECT_EQ(Request({"a", "b"}).mCode, 0);
    // Once the backend has seen one request, a is in flight and b is still queued. The suspension
    // then has to answer both kinds.
    ASSERT_TRUE(WaitFor([&] { return TokenRequests().size() == 1; }, 10s));
    mFetcher->PrepareForShutdown();
    const std::string text = "HTTP503 - Sarvind preparing for shutdown";
    ASSERT_TRUE(mCache.WaitCalls(2));
    EXPECT_THAT(mCache.Calls(), ElementsAre("SetTokenError a 503 " + text, "SetTokenError b 503 " + text));
    const RequestResult refused = Request({"c"});
    EXPECT_EQ(refused.mCode, 4);
    EXPECT_EQ(refused.mMessage, text);

    mFetcher->ReturnToRunning();
    ASSERT_TRUE(WaitLogged(kIdle, 2));
    EXPECT_EQ(Request({"d"}).mCode, 0);
    ASSERT_TRUE(mCache.WaitCall("SetToken d "));
}

// A suspension while a connection retry waits abandons nothing in the
// connector; the backend is available again as soon as the suspension ends.
TEST_F(BackendFetcherE2ETest, ShutdownPreparationWhileARetryWaitsEndsWithTheBackendAvailable) {
    mSocks->Control().Ok(R"({"cmd":"configure","reply":2})");
    TokenFetcherConfig config = Config();
    // Keeps the machine waiting between the first and the second attempt while the suspension is
    // carried out.
    config.retryDelay = 5000;
    Start(config);
    EXPECT_EQ(Request({"a"}).mCode, 0);
    ASSERT_TRUE(WaitLogged("BackendRequestHandlerFsm: Attempt number: 1 of Corvane connection failed"));
    mFetcher->PrepareForShutdown();
    ASSERT_TRUE(mCache.WaitCall("SetTokenError a 503 HTTP503 - Sarvind preparing for shutdown"));
    // The daemon must accept tunnels again before the fetcher resumes, or the request for b could
    // still meet the refusal.
    mSocks->Control().Ok(R"({"cmd":"configure","reply":null})");
    mFetcher->ReturnToRunning();
    ASSERT_TRUE(WaitLogged(kIdle, 2));
    const RequestResult result = Request({"b"});
    EXPECT_EQ(result.mCode, 0) << result.mMessage;
    ASSERT_TRUE(mCache.WaitCall("SetToken b "));
}

TEST_F(BackendFetcherE2ETest, FactoryResetDropsQueuedRequestsSilentlyAndRunsTheExpiryCheckAfterwards) {
    TokenFetcherConfig config = Config();
    config.secondRetryDelay = 10000;
    Start(config);
    // Taken after the start, so checks made while starting do not count.
    const int checksBefore = mCache.ExpiryChecks();
    Script(R"([{"delay_ms":5000}])");
    EXPECT_EQ(Request({"a", "b"}).mCode, 0);
    ASSERT_TRUE(WaitFor([&] { return TokenRequests().size() == 1; }, 10s));
    mFetcher->DisconnectForFactoryReset();
    const RequestResult refused = Request({"c"});
    EXPECT_EQ(refused.mCode, 4);
    EXPECT_EQ(refused.mMessage, "HTTP503 - FactoryReset is ongoing");
    // Unlike in the shutdown case, a and b are missing here: a factory reset drops them without a
    // report, and just the new request is answered.
    EXPECT_THAT(mCache.Calls(), ElementsAre("SetTokenError c 503 HTTP503 - FactoryReset is ongoing"));

    mFetcher->ReconnectAfterFactoryReset();
    ASSERT_TRUE(WaitLogged(kIdle, 2));
    EXPECT_GT(mCache.ExpiryChecks(), checksBefore);
    EXPECT_EQ(Request({"d"}).mCode, 0);
    ASSERT_TRUE(mCache.WaitCall("SetToken d "));
    // Checked again after d has its token, which leaves time for a late report on the dropped
    // requests to show up.
    EXPECT_EQ(ReportsFor("a") + ReportsFor("b"), 0);
}

// The connector re-establishing its session reports status 1; the backend is
// unavailable meanwhile and reachable again afterwards.
TEST_F(BackendFetcherE2ETest, ASessionReestablishedWhileStartedKeepsTheFetcherWorking) {
    Start();
    mWenra->Control().Ok(R"({"cmd":"drop"})");
    // The first such line comes from the normal start, the second from the dropped session.
    ASSERT_TRUE(WaitLogged("CorvaneFsm: State transition to FsmStateStarting", 2));
    ASSERT_TRUE(WaitLogged(kIdle, 2));
    EXPECT_EQ(Request({"a"}).mCode, 0);
    ASSERT_TRUE(mCache.WaitCall("SetToken a "));
    EXPECT_TRUE(WaitLogged("BackendRequestHandlerFsm: State transition to FsmStateSuspended", 2));
    EXPECT_EQ(CountLogged("CorvaneFsm: Unknown event: 0, eventInfo: 1"), 0);
}

TEST_F(BackendFetcherE2ETest, ASessionReestablishedWhileWaitingForTheUrlAnswersTheRequest) {
    Start();
    // The question for the URL now stays unanswered, which holds the connector in the state the
    // test wants to interrupt.
    mServiceController->Control().Ok(R"({"cmd":"config","auto_answer":false})");
    EXPECT_EQ(Request({"a"}).mCode, 0);
    ASSERT_TRUE(WaitLogged("CorvaneFsm: State transition to FsmStateWaitUrl"));
    mWenra->Control().Ok(R"({"cmd":"drop"})");
    ASSERT_TRUE(mCache.WaitCall("SetTokenError a 503 " + kNoConnection));
    mServiceController->Control().Ok(R"({"cmd":"config","auto_answer":true})");
    ASSERT_TRUE(WaitLogged(kIdle, 2));
    EXPECT_EQ(Request({"b"}).mCode, 0);
    ASSERT_TRUE(mCache.WaitCall("SetToken b "));
    // The request already answered with an error must not be taken up again once the session is
    // back.
    EXPECT_EQ(ReportsFor("a"), 1);
}

// --- Expiry check ----------------------------------------------------------------------------

TEST_F(BackendFetcherE2ETest, TheExpiryCheckRenewsTokensInsideTheHorizon) {
    // Horizon 2 s: the 3 s token comes inside it a second after it is stored.
    const auto cache = TokenCacheIf::Create(2);
    cache->AddOid("oid.e", "scope.e", kTokenAuthVehicle);
    cache->UpdateSubscription("oid.e", true);
    cache->SetValidToken("scope.e", kTokenAuthVehicle, "old", 3);
    // The dispatcher asks for this answer until the fixture stops the
    // fetcher, after the test's locals are gone: it owns the cache it uses.
    mCache.SetExpiryAnswer([this, cache] {
        // What the cache controller would have done with the results so far.
        for (const auto& call : mCache.CallsStartingWith("SetToken scope.e ")) {
            // Stored before the expiring scopes are asked for, so the check that first sees the
            // renewal does not request it again. Storing it anew on later checks changes nothing,
            // as 3600 s lies far outside the horizon of 2 s.
            cache->SetValidToken("scope.e", kTokenAuthVehicle, "new", 3600);
            (void)call;
        }
        ExpiringScopes scopes;
        scopes.mAccessTokenScopes = cache->GetExpiringScopes(kTokenAuthVehicle);
        return scopes;
    });
    TokenFetcherConfig config = Config();
    config.expiryCheckPeriodMs = 100;
    Start(config);
    ASSERT_TRUE(mCache.WaitCall("SetToken scope.e at-scope.e 3600"));
    // A check that runs while the renewal is still on its way (a slow
    // machine, 100 ms apart) may ask once more; once the new token is
    // stored, no check asks again.
    int checks = mCache.ExpiryChecks();
    // Five more checks give a renewal that was requested twice time to reach the backend before
    // the number is fixed.
    ASSERT_TRUE(WaitFor([&] { return mCache.ExpiryChecks() >= checks + 5; }, 20s));
    const auto renewals = TokenRequestsFor("scope.e").size();
    EXPECT_GE(renewals, 1U);
    EXPECT_LE(renewals, 2U);
    checks = mCache.ExpiryChecks();
    ASSERT_TRUE(WaitFor([&] { return mCache.ExpiryChecks() >= checks + 5; }, 20s));
    EXPECT_EQ(TokenRequestsFor("scope.e").size(), renewals);
    // The text "new" is written by the answer above, not by the backend, so it shows that the
    // renewed token replaced the old one in the cache.
    EXPECT_EQ(cache->GetValidToken("scope.e", kTokenAuthVehicle), "new");
}

// --- Stop ------------------------------------------------------------------------------------

// A request made while the dispatcher thread is busy stopping the program
// (and waits for the very thread that makes the request, as the stop of the
// web interface waits for its worker) must come back instead of deadlocking.
TEST_F(BackendFetcherE2ETest, ARequestWhileTheDispatcherWaitsForTheCallerReturnsWithinItsBound) {
    Start();
    // Starts with a code and text that the checks below do not accept, so a result that was never
    // assigned cannot pass.
    RequestResult result{0, "unset"};
    auto stopping = std::async(std::launch::async, [&] {
        // The dispatcher thread blocks in caller.get() while the caller needs that same thread to
        // take its request. Just a time limit inside the request can break this circle.
        mDispatcher.Run([&] {
            auto caller = std::async(std::launch::async, [&] { return Request({"scope.x"}); });
            result = caller.get();
        });
    });
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "the request never returned";
    EXPECT_EQ(result.mCode, 3);
    EXPECT_EQ(result.mMessage, "");
    EXPECT_TRUE(Logged(LogLevel::kError, "BackendRequestHandlerFsm: AddBackendRequest: no answer from the dispatcher thread"));
}

// The program's stop runs on the dispatcher thread, which takes no request
// until it ends; its first step refuses them: a request handed over before
// (dropped) and one asked after (refused) are answered failed at once, not
// at the end of the hand-over's bound. Both are an ordinary part of a stop,
// logged as such, not as errors.
TEST_F(BackendFetcherE2ETest, RequestsWaitingForTheStoppingDispatcherAreAnsweredAtOnce) {
    Start();
    // The hand-over's queue logs each request it takes in.
    const auto handedOver = [] {
        int count = 0;
        for (const auto& line : Lines()) {
            count += line.text.find("EVENT async raised") != std::string::npos &&
                     line.text.find("-> BackendRequestHandlerFsm, eventId 0 ") != std::string::npos;
        }
        return count;
    };
    RequestResult before{0, "unset"};
    RequestResult after{0, "unset"};
    auto stopping = std::async(std::launch::async, [&] {
        mDispatcher.Run([&] {
            // The log already holds hand-overs from starting, or may do so; comparing with this
            // baseline singles out the one made here.
            const int asked = handedOver();
            auto caller = std::async(std::launch::async, [&] { return Request({"scope.x"}); });
            // The request must be in the queue before refusing begins. Otherwise it would be
            // turned away at the door, and the dropped case would not be exercised.
            EXPECT_TRUE(WaitFor([&] { return handedOver() > asked; }, 20s));
            mFetcher->RefuseRequests();
            before = caller.get();
            after = std::async(std::launch::async, [&] { return Request({"scope.y"}); }).get();
        });
    });
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "a request never returned";
    EXPECT_EQ(before.mCode, 3);
    EXPECT_EQ(after.mCode, 3);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "BackendRequestHandlerFsm: AddBackendRequest: dropped, the program is stopping"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "BackendRequestHandlerFsm: AddBackendRequest: refused, the program is stopping"));
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(BackendFetcherE2ETest, RequestsAfterTheLoopEndedReturnAtOnce) {
    Start();
    mDispatcher.Stop();
    // Runs on a thread of its own so that a hanging request is noticed by the wait below.
    auto late = std::async(std::launch::async, [&] { return Request({"scope.y"}); });
    ASSERT_EQ(late.wait_for(15s), std::future_status::ready) << "a request hangs after the loop ended";
    EXPECT_EQ(late.get().mCode, 3);
}

TEST_F(BackendFetcherE2ETest, RequestsAfterStopAreRejectedAtOnce) {
    Start();
    mDispatcher.Run([&] { mFetcher->StopFsm(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Request({"a"}).mCode, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(BackendFetcherE2ETest, AnUnusableConfigurationLeavesTheMachineNotStarted) {
    mFetcher = BackendRequestHandlerFsmIf::Create();
    for (const auto& broken : std::vector<std::function<void(TokenFetcherConfig&)>>{
             [](TokenFetcherConfig& c) { c.socksOid.clear(); },
             [](TokenFetcherConfig& c) { c.connectionStateTid.clear(); },
             [](TokenFetcherConfig& c) { c.tokenRenewalHorizon = -1; },
             [](TokenFetcherConfig& c) { c.expiryCheckPeriodMs = 0; },
             [](TokenFetcherConfig& c) { c.retryDelay = 0; },
             [](TokenFetcherConfig& c) { c.secondRetryDelay = 0; }}) {
        // A fresh copy for each entry, so exactly one field is broken at a time and each check is
        // tested by itself.
        TokenFetcherConfig config = Config();
        broken(config);
        EXPECT_FALSE(mDispatcher.Get<bool>([&] { return mFetcher->StartFsm(mDispatcher.Dispatcher(), config, mCache); }));
    }
    // One line per entry in the list above; adding an entry means raising this number.
    EXPECT_EQ(CountLogged("BackendRequestHandlerFsm: Invalid configuration"), 6);
    EXPECT_EQ(Request({"a"}).mCode, 3);
}

}  // namespace
}  // namespace backend
}  // namespace sarvind
