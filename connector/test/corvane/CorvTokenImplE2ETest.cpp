/*
 * Runs CorvTokenImpl against a simulated token daemon and checks the bytes sent, the results
 * delivered, the log lines written and the number of connections accepted. A test usually gives
 * the simulator rules for its answers, then makes requests in the blocking or the callback form
 * and compares what both ends saw. A rule has to be in place before the request it is meant for.
 * Callback results are gathered in a recorder shared between the client's threads and the test
 * thread, so tests wait on it before reading. Later tests take the connection away, stall it or
 * send malformed answers, and check that requests still end and the client still shuts down
 * quickly.
 */
#include "corvane/CorvTokenImpl.h"

#include "corvane/CorvaneCallbackChecker.h"
#include "lumo_test/TestSupport.h"
#include "wenra/DaemonSim.h"
#include "zoltry_socket/SocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using daemon_sim::Hex;
using daemon_sim::JsonArray;
using daemon_sim::JsonInt;
using daemon_sim::JsonValue;
using daemon_sim::TokenDaemonSim;
using lumo_test::WaitFor;
using zoltry_socket::testing_support::LogRecorder;
using Clock = std::chrono::steady_clock;
using Level = ara::log::LogLevel;

// 24 characters long, so its length byte is hex 18; that is the 18 in the hex texts written out by
// hand below.
const std::string kWenk = "0123456789abcdefghijklmn";

long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Two bytes, high byte first: 999 is 0x03E7 and gives 03 then e7. Bits above the sixteenth are
// lost.
std::string Hex16(unsigned int value) {
    return Hex(std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)});
}

// The request as the token daemon must see it.
std::string RequestHex(unsigned int id, unsigned int number, const std::string& wenk, const std::string& oid,
                       const std::string& sso, const std::string& token) {
    // Message id (1 byte), request number (2), the constant 07, then three texts with a one-byte
    // length each and the token with a two-byte length. An empty text still sends its length, so a
    // request without sso and token ends in 00 0000.
    return Hex(std::string(1, static_cast<char>(id))) + Hex16(number) + "07" +
           Hex(std::string(1, static_cast<char>(wenk.size()))) + Hex(wenk) +
           Hex(std::string(1, static_cast<char>(oid.size()))) + Hex(oid) +
           Hex(std::string(1, static_cast<char>(sso.size()))) + Hex(sso) + Hex16(token.size()) + Hex(token);
}

// Records every callback, and whether it came on a thread marked as a
// connector callback thread.
class Recorder : public CorvTokenCallbackIf, public CorvPersonalizedTokenCallbackIf {
public:
    // Runs on a client thread. The result is copied under the mutex, and the notification wakes a
    // test thread sitting in WaitFor.
    void CorvToken(CorvTokenResult& result) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTokens.push_back(result);
        // The question has to be asked here, inside the callback, because the answer depends on
        // the thread that asks. The checker reports whether calls are allowed, so a marked thread
        // is the negated answer.
        mMarked.push_back(!CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod());
        mCondition.notify_all();
    }
    void CorvPersonalizedToken(PersonalizedTokenResult& result) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mPersonalized.push_back(result);
        mMarked.push_back(!CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod());
        mCondition.notify_all();
    }
    // Both counts are lower bounds, so a surplus callback does not show here; tests that care
    // compare the sizes afterwards. The predicate is tested before sleeping, so callbacks that
    // came earlier count too. Returns false when the time runs out.
    bool WaitFor(std::size_t tokens, std::size_t personalized,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCondition.wait_for(lock, timeout, [&] {
            return mTokens.size() >= tokens && mPersonalized.size() >= personalized;
        });
    }
    // Returns a copy, so the caller can walk through it while further callbacks are still being
    // added.
    std::vector<CorvTokenResult> Tokens() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTokens;
    }
    std::vector<PersonalizedTokenResult> Personalized() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPersonalized;
    }
    // The token result for an oid; status 0 (never produced) when none came.
    CorvTokenResult TokenFor(const std::string& oid) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& result : mTokens) {
            if (result.operationTypeId == oid) {
                return result;
            }
        }
        return CorvTokenResult{0, "", ""};
    }
    // Gives the first match in order of arrival. When none came, the status is 0, which matches
    // none of the expected statuses, so a missing callback shows up as a failed comparison.
    PersonalizedTokenResult PersonalizedFor(const std::string& oid) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& result : mPersonalized) {
            if (result.operationTypeId == oid) {
                return result;
            }
        }
        return PersonalizedTokenResult{0, "", "", ""};
    }
    // Also true when nothing was recorded, so a caller has to wait for its callbacks first or the
    // check proves nothing.
    bool AllOnMarkedThreads() {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const bool marked : mMarked) {
            if (!marked) {
                return false;
            }
        }
        return true;
    }

private:
    // Guards the three vectors below, which client threads fill and the test thread reads.
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::vector<CorvTokenResult> mTokens;
    std::vector<PersonalizedTokenResult> mPersonalized;
    // One entry per callback of either kind, in order of arrival; its indexes therefore do not
    // match those of the two result vectors.
    std::vector<bool> mMarked;
};

// Gives each test its own log, simulator and recorder. Clients are locals of the test bodies, so
// they are destroyed before the recorder they call back into.
class CorvTokenImplE2ETest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs without its
    // daemon.
    void SetUp() override { ASSERT_TRUE(mSim.Started()); }

    // A request that was not recorded gives an empty text, so the comparison in the test fails
    // instead of the index running past the end.
    std::string RequestField(std::size_t index, const std::string& key) {
        const auto requests = mSim.Requests();
        return index < requests.size() ? JsonValue(requests[index], key) : std::string();
    }

    // Until the daemon has sent the first part of a stalled answer and
    // holds the rest: a request it has recorded may not have been answered
    // yet.
    bool WaitStalled() {
        return WaitFor([&] { return mSim.Status("stalled") == 1; }, std::chrono::seconds(30));
    }

    // Attempts to open the daemon's socket that found nobody listening.
    int ConnectionsRefused() const { return mLog.Count("CorvTokenClientConnector: Connection failed, code:  -1"); }

    // Declared first, so it is constructed before the simulator and the recorder and destroyed
    // after them.
    LogRecorder mLog;
    TokenDaemonSim mSim;
    Recorder mRecorder;
};

// The simplest round trip: one blocking request, checked byte by byte. IsAuthenticated turns from
// false to true with the first request.
TEST_F(CorvTokenImplE2ETest, BlockingTokenRequestSendsTheExactBytesAndReturnsTheToken) {
    CorvTokenImpl client(kWenk);
    EXPECT_FALSE(client.IsAuthenticated());
    const CorvTokenResult result = client.GetToken("ab");
    EXPECT_EQ(result.status, token_status::kIssued);
    EXPECT_EQ(result.operationTypeId, "ab");
    EXPECT_EQ(result.token, "tok-ab");
    EXPECT_TRUE(client.IsAuthenticated());
    // Read in pieces: 03 message id, 0001 request number, 07 constant, 18 length of the identity
    // token and its 24 bytes, 02 6162 for "ab", 00 for the empty sso, 0000 for the empty token.
    const std::vector<std::string> expected = {"0300010718" + Hex(kWenk) + "026162000000"};
    EXPECT_EQ(mSim.RequestHexes(), expected);
    EXPECT_TRUE(mLog.Has(Level::kDebug, "CorvTokenImpl::GetToken prepared 1"));
    EXPECT_TRUE(mLog.Has(Level::kDebug, "CorvTokenImpl::GetToken ready 1"));
}

TEST_F(CorvTokenImplE2ETest, PersonalizedTokensAndRejectionsCarryTheirFields) {
    CorvTokenImpl client(kWenk);
    const PersonalizedTokenResult result = client.GetPersonalizedToken("oid", "user");
    EXPECT_EQ(result.status, personalized_token_status::kIssued);
    EXPECT_EQ(result.operationTypeId, "oid");
    EXPECT_EQ(result.ssoId, "user");
    EXPECT_EQ(result.token, "ptok-oid-user");

    std::string rejected = "old-token";
    EXPECT_TRUE(client.RejectToken("oid", rejected));
    EXPECT_TRUE(client.RejectPersonalizedToken("oid", "user", rejected));
    // A rejection returns a bool without a daemon answer to go with it, so the bytes can be
    // compared only after the daemon has recorded them.
    ASSERT_TRUE(mSim.WaitRequests(3));
    // One counter numbers every kind of request: the personalized one gets 1 and the rejections 2
    // and 3. Only the message id (7, 5, 9) tells the kinds apart.
    const std::vector<std::string> expected = {
        RequestHex(7, 1, kWenk, "oid", "user", ""),
        RequestHex(5, 2, kWenk, "oid", "", "old-token"),
        RequestHex(9, 3, kWenk, "oid", "user", "old-token"),
    };
    EXPECT_EQ(mSim.RequestHexes(), expected);
    // The daemon's own reading of the fields agrees.
    EXPECT_EQ(RequestField(0, "sso"), "user");
    EXPECT_EQ(RequestField(1, "msg_id"), "5");
    EXPECT_EQ(RequestField(1, "token"), "old-token");
    EXPECT_EQ(RequestField(2, "number"), "3");
    EXPECT_EQ(RequestField(2, "wenk_hex"), Hex(kWenk));
    // This is the constant 07 byte that RequestHex puts after the number.
    EXPECT_EQ(RequestField(2, "status"), "7");
    // A rejection delivers nothing and leaves the list once answered.
    EXPECT_TRUE(WaitFor([this] { return mLog.Has(Level::kDebug, "CorvTokenImpl::SetJobReady erasing 3"); }));
    // Not waited for: request 2 was sent before request 3, so its answer is expected to have been
    // handled by the time 3 is erased.
    EXPECT_TRUE(mLog.Has(Level::kDebug, "CorvTokenImpl::SetJobReady erasing 2"));
    EXPECT_TRUE(mLog.Has(Level::kDebug, "CorvTokenImpl::RejectToken prepared 2"));
    EXPECT_TRUE(mLog.Has(Level::kDebug, "CorvTokenImpl::RejectPersonalizedToken prepared 3"));
}

TEST_F(CorvTokenImplE2ETest, CallbackResultsArriveOnceOnAConnectorCallbackThread) {
    CorvTokenImpl client(kWenk);
    EXPECT_TRUE(client.GetToken("a", &mRecorder));
    EXPECT_TRUE(client.GetPersonalizedToken("b", "u", &mRecorder));
    ASSERT_TRUE(mRecorder.WaitFor(1, 1));
    const CorvTokenResult token = mRecorder.TokenFor("a");
    EXPECT_EQ(token.status, token_status::kIssued);
    EXPECT_EQ(token.token, "tok-a");
    const PersonalizedTokenResult personalized = mRecorder.PersonalizedFor("b");
    EXPECT_EQ(personalized.status, personalized_token_status::kIssued);
    EXPECT_EQ(personalized.ssoId, "u");
    EXPECT_EQ(personalized.token, "ptok-b-u");
    EXPECT_TRUE(mRecorder.AllOnMarkedThreads());
    // Leaves time for a mistaken second delivery to arrive, which the wait above would not notice
    // since it stops at the first of each kind.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mRecorder.Tokens().size(), 1U);
    EXPECT_EQ(mRecorder.Personalized().size(), 1U);
}

// Daemon status on the left, result status on the right. The two kinds of request differ: daemon
// status 3 becomes 8 for a token but 7 for a personalized one, and daemon status 8 becomes 6 and
// 9.
TEST_F(CorvTokenImplE2ETest, EveryDaemonStatusGivesItsResultStatus) {
    const std::map<int, std::uint32_t> token = {{1, 1}, {2, 6},  {3, 8},  {4, 8},  {5, 9},  {6, 8},  {7, 6},
                                                {8, 6}, {9, 8}, {10, 6}, {11, 2}, {12, 3}, {13, 4}, {14, 5}};
    const std::map<int, std::uint32_t> personalized = {{1, 1}, {2, 6},  {3, 7},  {4, 7},  {5, 8},  {6, 7},  {7, 6},
                                                       {8, 9}, {9, 7}, {10, 6}, {11, 2}, {12, 3}, {13, 4}, {14, 5}};
    for (const auto& entry : token) {
        const std::string oid = "s" + std::to_string(entry.first);
        // For status 3 this builds a rule matching the oid "s3" and answering with status 3. With
        // "times" 0 the rule serves more than one request, which is needed because both kinds, and
        // some blocking calls later, use the same oid.
        mSim.Rule(R"("match": {"oid": ")" + oid + R"("}, "times": 0, "status": )" + std::to_string(entry.first));
    }
    CorvTokenImpl client(kWenk);
    for (const auto& entry : token) {
        const std::string oid = "s" + std::to_string(entry.first);
        ASSERT_TRUE(client.GetToken(oid, &mRecorder));
        ASSERT_TRUE(client.GetPersonalizedToken(oid, "u", &mRecorder));
    }
    // Fourteen callbacks of each kind; the oid then leads from each result back to the daemon
    // status that caused it, whatever order they arrived in.
    ASSERT_TRUE(mRecorder.WaitFor(token.size(), personalized.size()));
    for (const auto& entry : token) {
        const std::string oid = "s" + std::to_string(entry.first);
        EXPECT_EQ(mRecorder.TokenFor(oid).status, entry.second) << "daemon status " << entry.first;
        EXPECT_EQ(mRecorder.PersonalizedFor(oid).status, personalized.at(entry.first))
            << "daemon status " << entry.first;
    }
    // The blocking forms map the same way.
    EXPECT_EQ(client.GetToken("s3").status, 8U);
    EXPECT_EQ(client.GetPersonalizedToken("s5", "u").status, 8U);
    EXPECT_EQ(client.GetPersonalizedToken("s8", "u").status, 9U);
}

TEST_F(CorvTokenImplE2ETest, ErrorMessagesFromTheDaemonEndTheRequest) {
    // These are numbers of error messages, not the answer statuses of the test above: error 13
    // ends as kDaemonStatus14, while 11 and 12 both end as kFailed.
    for (const int error : {11, 12, 13}) {
        mSim.Rule(R"("match": {"oid": "e)" + std::to_string(error) + R"("}, "times": 0, "error": )" +
                  std::to_string(error));
    }
    CorvTokenImpl client(kWenk);
    EXPECT_EQ(client.GetToken("e11").status, token_status::kFailed);
    EXPECT_EQ(client.GetToken("e12").status, token_status::kFailed);
    EXPECT_EQ(client.GetToken("e13").status, token_status::kDaemonStatus14);
    EXPECT_EQ(client.GetPersonalizedToken("e11", "u").status, personalized_token_status::kFailed);
    EXPECT_EQ(client.GetPersonalizedToken("e13", "u").status, personalized_token_status::kDaemonStatus14);
    // A session identity token the daemon does not know is refused the same way.
    mSim.Ok(R"({"cmd": "expect_wenk", "text": "another-session-token-xx"})");
    const CorvTokenResult refused = client.GetToken("ab");
    EXPECT_EQ(refused.status, token_status::kDaemonStatus14);
    // A refusal that came from the daemon still names the operation, whereas a request refused
    // inside the client comes back with an empty operationTypeId.
    EXPECT_EQ(refused.operationTypeId, "ab");
    EXPECT_EQ(refused.token, "");
    EXPECT_EQ(mSim.Status("accepted"), 1);  // error messages leave the connection as it is
}

TEST_F(CorvTokenImplE2ETest, AnswersOutOfOrderReachTheirOwnCallers) {
    // Holds back every answer until the release below, so that all six requests are outstanding
    // together.
    mSim.Rule(R"("hold": true, "times": 0)");
    CorvTokenImpl client(kWenk);
    // Sized before the threads start, so each thread writes its own element without the vector
    // moving; the elements are read after the joins.
    std::vector<CorvTokenResult> blocking(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blocking.size(); ++i) {
        threads.emplace_back([&client, &blocking, i] { blocking[i] = client.GetToken("b" + std::to_string(i)); });
    }
    ASSERT_TRUE(client.GetToken("c0", &mRecorder));
    ASSERT_TRUE(client.GetToken("c1", &mRecorder));
    ASSERT_TRUE(client.GetPersonalizedToken("p0", "u", &mRecorder));
    ASSERT_TRUE(mSim.WaitRequests(6));
    // Recording a request and holding its answer are separate steps in the daemon, so waiting for
    // six requests is not enough before asking for the held numbers.
    ASSERT_TRUE(WaitFor([this] { return JsonArray(JsonValue(mSim.Ok(R"({"cmd": "held"})"), "numbers")).size() == 6; }));
    const auto numbers = JsonArray(JsonValue(mSim.Ok(R"({"cmd": "held"})"), "numbers"));
    // Neither the order of sending nor its reverse.
    const std::string order = "[" + numbers[3] + ", " + numbers[0] + ", " + numbers[5] + ", " + numbers[1] + ", " +
                              numbers[4] + ", " + numbers[2] + "]";
    // If the held numbers are 1 to 6 in order, they are released as 4, 1, 6, 2, 5, 3. Which oid
    // has which number depends on how the threads ran, so the checks below go by oid and not by
    // number.
    mSim.Ok(R"({"cmd": "release", "numbers": )" + order + "}");
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < blocking.size(); ++i) {
        EXPECT_EQ(blocking[i].status, token_status::kIssued);
        EXPECT_EQ(blocking[i].token, "tok-b" + std::to_string(i));
    }
    ASSERT_TRUE(mRecorder.WaitFor(2, 1));
    EXPECT_EQ(mRecorder.TokenFor("c0").token, "tok-c0");
    EXPECT_EQ(mRecorder.TokenFor("c1").token, "tok-c1");
    EXPECT_EQ(mRecorder.PersonalizedFor("p0").token, "ptok-p0-u");
}

TEST_F(CorvTokenImplE2ETest, RequestsCarryTheSessionIdentityTokenCurrentWhenTheyWerePrepared) {
    CorvTokenImpl client(kWenk);
    ASSERT_EQ(client.GetToken("a").status, token_status::kIssued);
    const std::string renewed = "ZYXWVUTSRQPONMLKJIHGFEDC";
    // The first request has already been answered and keeps the old value. The simulator issues a
    // token for either value here because no expect_wenk command was given.
    client.UpdateWenk(renewed);
    ASSERT_EQ(client.GetToken("a").status, token_status::kIssued);
    EXPECT_EQ(RequestField(0, "wenk_hex"), Hex(kWenk));
    EXPECT_EQ(RequestField(1, "wenk_hex"), Hex(renewed));
}

TEST_F(CorvTokenImplE2ETest, TextsThatDoNotFitTheProtocolAreRefusedAndNothingIsSent) {
    CorvTokenImpl client(kWenk);
    // The oid and sso lengths travel in one byte, so 255 is the longest that fits; the token
    // length takes two bytes and fits up to 65535. The refused texts are one byte longer: 256 and
    // 65536.
    const std::string longest(255, 'o');
    EXPECT_EQ(client.GetToken(longest).token, "tok-" + longest);

    const std::string tooLong(256, 'x');
    std::string hugeToken(65536, 't');
    // Refused while the request is being prepared, before anything is sent, hence the empty
    // operationTypeId and ssoId.
    const PersonalizedTokenResult refused = client.GetPersonalizedToken("oid", tooLong);
    EXPECT_EQ(refused.status, personalized_token_status::kFailed);
    EXPECT_EQ(refused.operationTypeId, "");
    EXPECT_EQ(refused.ssoId, "");
    EXPECT_FALSE(client.GetPersonalizedToken("oid", tooLong, &mRecorder));
    EXPECT_FALSE(client.RejectPersonalizedToken("oid", tooLong, hugeToken));
    EXPECT_FALSE(client.RejectToken("oid", hugeToken));
    EXPECT_FALSE(client.GetToken(tooLong, &mRecorder));
    EXPECT_TRUE(mLog.Has(Level::kError,
                         "CorvTokenImpl::PrepareJob text too long for the token daemon, request refused"));

    std::string largest(65535, 't');
    EXPECT_TRUE(client.RejectToken("oid", largest));
    // Five refused calls lie between the two that were sent, yet the largest token arrives as the
    // second request.
    ASSERT_TRUE(mSim.WaitRequests(2));
    EXPECT_EQ(RequestField(1, "token").size(), 65535U);
    EXPECT_EQ(client.GetPersonalizedToken("oid", std::string(255, 's')).status, personalized_token_status::kIssued);
    EXPECT_EQ(mSim.Requests().size(), 3U);
    EXPECT_TRUE(mRecorder.Tokens().empty());
}

TEST_F(CorvTokenImplE2ETest, DaemonGoingAwayAndComingBackGetsTheRequestSentAgainWithItsNumber) {
    // Counted before the client exists and again after the inner block has destroyed it, so a
    // socket left open by the reconnect would raise the number.
    const int fdsBefore = lumo_test::CountOpenFds();
    {
        CorvTokenImpl client(kWenk);
        ASSERT_EQ(client.GetToken("first").status, token_status::kIssued);
        // Without "times" the rule serves a single request. It holds the answer to "again" and is
        // then used up, so the repeated request is answered normally.
        mSim.Rule(R"("hold": true)");
        ASSERT_TRUE(client.GetToken("again", &mRecorder));
        ASSERT_TRUE(mSim.WaitRequests(2));

        // Listening stops before the connection is dropped; in the other order the client could
        // reconnect at once and no refused attempt would be seen.
        mSim.Ok(R"({"cmd": "listen", "on": false})");
        mSim.Ok(R"({"cmd": "drop"})");
        EXPECT_TRUE(WaitFor([this] { return mLog.Has(Level::kDebug, "CorvTokenImpl::SocketListener read FAILED"); },
                            std::chrono::seconds(10)));
        // The socket cannot be opened again while the daemon is away.
        EXPECT_TRUE(WaitFor([this] { return ConnectionsRefused() >= 1; }, std::chrono::seconds(10)));
        EXPECT_TRUE(mRecorder.Tokens().empty());
        EXPECT_TRUE(client.IsAuthenticated());

        const auto back = Clock::now();
        mSim.Ok(R"({"cmd": "listen", "on": true})");
        ASSERT_TRUE(mRecorder.WaitFor(1, 0));
        EXPECT_LT(MsSince(back), 5000);
        EXPECT_EQ(mRecorder.TokenFor("again").status, token_status::kIssued);
        EXPECT_EQ(mRecorder.TokenFor("again").token, "tok-again");
        const auto hexes = mSim.RequestHexes();
        // The three are "first", "again", and "again" once more after the reconnect.
        ASSERT_EQ(hexes.size(), 3U);
        EXPECT_EQ(hexes[2], hexes[1]);  // the same request, number included
        EXPECT_EQ(hexes[1], RequestHex(3, 2, kWenk, "again", "", ""));
        EXPECT_TRUE(mLog.Has(Level::kDebug, "CorvTokenImpl::SocketOpenRetry socket reopened"));
        EXPECT_EQ(client.GetToken("after").status, token_status::kIssued);
    }
    EXPECT_EQ(lumo_test::CountOpenFds(), fdsBefore);
}

TEST_F(CorvTokenImplE2ETest, FirstRequestWithoutDaemonIsSentOnceItListens) {
    mSim.Ok(R"({"cmd": "listen", "on": false})");
    CorvTokenImpl client(kWenk);
    ASSERT_TRUE(client.GetToken("late", &mRecorder));
    // Tried and tried again while nobody listens.
    ASSERT_TRUE(WaitFor([this] { return ConnectionsRefused() >= 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(mRecorder.Tokens().empty());
    // True although no connection has been made yet, so IsAuthenticated does not tell whether the
    // daemon can be reached.
    EXPECT_TRUE(client.IsAuthenticated());
    mSim.Ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(mRecorder.WaitFor(1, 0, std::chrono::milliseconds(2500)));
    EXPECT_EQ(mRecorder.TokenFor("late").token, "tok-late");
}

// What the daemon sends instead of a proper answer, and what the request
// that it answered ends with. Unreadable starts force a reconnect, after
// which the request is sent again and answered normally; an answer broken
// off after its number ends its request and the link alike.
TEST(CorvTokenImplBadInputE2ETest, BadInputFromTheDaemonIsReportedAndRecoveredFrom) {
    // Kept outside the loop, so the log checks at the end cover the cases together.
    LogRecorder log;
    struct Case {
        const char* name;
        std::string rule;
        std::uint32_t expected;
        int connections;  // accepted by the daemon once the request is done
    };
    // A well-formed answer up to the oid: 04 message id, NNNN where the simulator puts the
    // request's number, 01 status, 18 and the identity token, 02 and "ab". The case using it adds
    // 00 for an empty sso, 03e8 announcing a token of 1000 bytes, and just three bytes of it.
    const std::string answerStart = "04NNNN0118" + Hex(kWenk) + "02" + Hex("ab");
    // Whether the request survives depends on how far the answer could be read. In the first three
    // cases no request can be tied to it, so it is sent again and gets its token. In the last two
    // the number was read, so that request fails. The final status byte, 0f, is 15, one above the
    // highest status in the mapping.
    const std::vector<Case> cases = {
        {"unknown message id", R"("raw": "0eNNNN")", token_status::kIssued, 2},
        {"id zero", R"("raw": "00NNNN")", token_status::kIssued, 2},
        {"half a number, then closed", R"("raw": "0400", "drop": "after")", token_status::kIssued, 2},
        // Broken after the number: an error answer for that request; the
        // token that was cut off never counts as issued.
        {"token longer than what follows, then closed", R"("raw": ")" + answerStart + R"(0003e8616263", "drop": "after")",
         token_status::kFailed, 2},
        // The rest of that answer cannot be told apart from what follows it:
        // the link is made again too.
        {"status byte out of range", R"("raw": "04NNNN0f")", token_status::kFailed, 2},
    };
    for (const auto& c : cases) {
        TokenDaemonSim sim;  // one daemon at a time on the socket path
        ASSERT_TRUE(sim.Started());
        sim.Rule(c.rule);
        {
            // The inner block destroys the client before its simulator goes.
            CorvTokenImpl client(kWenk);
            const CorvTokenResult result = client.GetToken("ab");
            EXPECT_EQ(result.status, c.expected) << c.name;
            EXPECT_EQ(result.token, c.expected == token_status::kIssued ? "tok-ab" : "") << c.name;
            EXPECT_TRUE(WaitFor([&] { return sim.Status("accepted") == c.connections; })) << c.name;
            // And the client goes on working.
            EXPECT_EQ(client.GetToken("next").token, "tok-next") << c.name;
        }
    }
    EXPECT_TRUE(log.Has(Level::kError, "SvndProtocol::ReceiveMessage read messageId failed"));
    EXPECT_TRUE(log.Has(Level::kError, "SvndProtocol::ReadStatusCode unknown status"));
    EXPECT_TRUE(log.Has(Level::kDebug, "CorvTokenImpl::SocketListener read FAILED"));
}

TEST_F(CorvTokenImplE2ETest, AnswerForANumberNoRequestHoldsIsDropped) {
    CorvTokenImpl client(kWenk);
    ASSERT_EQ(client.GetToken("a").status, token_status::kIssued);
    // Complete and well formed, but numbered 999 (03e7) while this client has only reached 1. Its
    // oid is the "a" of the finished request, so the number is what rules it out.
    const std::string stray = "04" + Hex16(999) + "0118" + Hex(kWenk) + "0161" + "00" + "0005" + Hex("stray");
    mSim.Ok(R"({"cmd": "send", "hex": ")" + stray + R"("})");
    ASSERT_TRUE(client.GetToken("b", &mRecorder));
    // The stray answer came first, so it was handled by now.
    ASSERT_TRUE(mRecorder.WaitFor(1, 0));
    ASSERT_EQ(mRecorder.Tokens().size(), 1U);
    EXPECT_EQ(mRecorder.Tokens()[0].token, "tok-b");
    // Still the first connection: an answer that can be read but belongs to nobody does not cost
    // the link.
    EXPECT_EQ(mSim.Status("accepted"), 1);
}

TEST_F(CorvTokenImplE2ETest, AnswerStalledMidMessageIsDeliveredWhenTheRestComes) {
    // Ten bytes are the message id, the two-byte number, the status, the length byte and the first
    // five of the 24 identity token bytes, so the answer stops inside that text with its number
    // already known.
    mSim.Rule(R"("stall_after": 10)");
    CorvTokenImpl client(kWenk);
    ASSERT_TRUE(client.GetToken("slow", &mRecorder));
    ASSERT_TRUE(WaitStalled());
    // Sent before the stall or after it: the listener holds the socket while
    // it waits for the rest of the answer.
    ASSERT_TRUE(client.GetToken("next", &mRecorder));
    // With the client's threads asleep, the empty recorder below means that they are waiting, not
    // merely that they have not got that far.
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());
    EXPECT_TRUE(mRecorder.Tokens().empty());
    mSim.Ok(R"({"cmd": "resume"})");
    ASSERT_TRUE(mRecorder.WaitFor(2, 0));
    EXPECT_EQ(mRecorder.TokenFor("slow").token, "tok-slow");
    EXPECT_EQ(mRecorder.TokenFor("next").token, "tok-next");
}

TEST_F(CorvTokenImplE2ETest, AnswerCutInsideItsNumberIsSentAgainOnTheNextConnection) {
    // Two bytes are the message id and the first half of the number. The client cannot tell which
    // request was answered, so the request stays pending and is repeated, unlike an answer cut
    // after its number.
    mSim.Rule(R"("stall_after": 2)");
    CorvTokenImpl client(kWenk);
    ASSERT_TRUE(client.GetToken("slow", &mRecorder));
    ASSERT_TRUE(WaitStalled());
    // The listener has taken the two bytes and waits for the rest.
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());
    mSim.Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(mRecorder.WaitFor(1, 0));
    EXPECT_EQ(mRecorder.TokenFor("slow").token, "tok-slow");
    EXPECT_EQ(mSim.Status("accepted"), 2);
}

TEST_F(CorvTokenImplE2ETest, DestructionIsPromptWhileTheDaemonStallsMidMessage) {
    mSim.Rule(R"("stall_after": 10)");
    // Held by pointer so that the destructor can be run and timed at a chosen point.
    auto client = std::make_unique<CorvTokenImpl>(kWenk);
    ASSERT_TRUE(client->GetToken("slow", &mRecorder));
    ASSERT_TRUE(WaitStalled());
    ASSERT_TRUE(client->GetToken("queued", &mRecorder));
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());
    const auto start = Clock::now();
    client.reset();
    // Far below the 25 seconds a request may wait, so destruction does not sit out the pending
    // requests or the stalled read.
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_TRUE(mRecorder.Tokens().empty());  // pending callbacks are not called
    EXPECT_TRUE(mLog.Has(Level::kDebug, "CorvTokenImpl::SocketListener stopped"));
}

// The sender writes with the job-list mutex held, so a daemon that reads
// nothing holds up every caller once the socket buffer is full; the requests
// are therefore queued before the daemon listens.
TEST_F(CorvTokenImplE2ETest, DestructionIsPromptWhileTheDaemonReadsNothing) {
    mSim.Ok(R"({"cmd": "listen", "on": false})");
    auto client = std::make_unique<CorvTokenImpl>(kWenk);
    // Forty tokens of 60000 bytes make about 2.4 million bytes, meant to be more than the socket
    // buffer takes, while each one stays below the 65535 limit.
    std::string token(60000, 't');
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(client->RejectToken("oid", token));
    }
    // Reading is switched off before listening is switched on; otherwise the daemon could start
    // emptying the socket as soon as the client connects.
    mSim.Ok(R"({"cmd": "reading", "on": false})");
    mSim.Ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(WaitFor([this] { return mSim.Status("accepted") == 1; }));
    ASSERT_TRUE(WaitFor([this] { return mLog.Count("CorvTokenImpl::SendJobMessage success 2") == 1; }));
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());  // the sender is stuck in its write
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(MsSince(start), 2000);
}

TEST_F(CorvTokenImplE2ETest, RequestsWithoutAnswerEndOnceWithTheTimeOutAfter25Seconds) {
    // The answer to "late" is held, not dropped, so that it can be released after the request has
    // timed out. The other requests are ignored.
    mSim.Rule(R"("match": {"oid": "late"}, "hold": true)");
    mSim.Rule(R"("ignore": true, "times": 0)");
    CorvTokenImpl client(kWenk);
    const auto start = Clock::now();
    // Written by the waiter thread and read after the join, so they need no lock.
    CorvTokenResult blocking;
    long blockingMs = 0;
    std::thread waiter([&] {
        blocking = client.GetToken("blocked");
        blockingMs = MsSince(start);
    });
    std::string rejected = "r";
    ASSERT_TRUE(client.GetToken("late", &mRecorder));
    ASSERT_TRUE(client.GetToken("silent", &mRecorder));
    ASSERT_TRUE(client.GetPersonalizedToken("psilent", "u", &mRecorder));
    ASSERT_TRUE(client.RejectToken("r", rejected));
    // Five requests: the blocking one, three with callbacks and the rejection.
    ASSERT_TRUE(mSim.WaitRequests(5));

    ASSERT_TRUE(mRecorder.WaitFor(2, 1, std::chrono::seconds(30)));
    const long callbacksMs = MsSince(start);
    waiter.join();
    EXPECT_EQ(blocking.status, token_status::kTimeout);
    EXPECT_EQ(blocking.operationTypeId, "blocked");
    EXPECT_EQ(blocking.token, "");
    // The clock starts before any request is made. The lower bound leaves 100 ms of slack under
    // the 25 seconds; the upper ones allow for expiry being noticed in rounds of checking.
    EXPECT_GE(blockingMs, 24900);
    EXPECT_LT(blockingMs, 29000);
    EXPECT_GE(callbacksMs, 24900);
    EXPECT_LT(callbacksMs, 29500);
    for (const char* oid : {"late", "silent"}) {
        EXPECT_EQ(mRecorder.TokenFor(oid).status, token_status::kTimeout) << oid;
        EXPECT_EQ(mRecorder.TokenFor(oid).token, "") << oid;
    }
    const PersonalizedTokenResult personalized = mRecorder.PersonalizedFor("psilent");
    EXPECT_EQ(personalized.status, personalized_token_status::kTimeout);
    EXPECT_EQ(personalized.ssoId, "u");
    EXPECT_EQ(personalized.token, "");
    EXPECT_TRUE(mRecorder.AllOnMarkedThreads());

    // An answer after the time-out finds nobody waiting.
    mSim.Ok(R"({"cmd": "release"})");
    // Needed before the next request, which the catch-all rule would otherwise leave unanswered.
    mSim.Ok(R"({"cmd": "clear_rules"})");
    // Answered after the released one, on the same connection.
    EXPECT_EQ(client.GetToken("after").status, token_status::kIssued);
    // By now the late answer has been read, since "after" was answered behind it on the same
    // connection. Unchanged counts show that it did not cause a second callback.
    EXPECT_EQ(mRecorder.Tokens().size(), 2U);
    EXPECT_EQ(mRecorder.Personalized().size(), 1U);
    // Looked up by message id 5, because the waiter thread runs alongside and the rejection's
    // number is not fixed.
    std::string rejection;
    for (const auto& request : mSim.Requests()) {
        if (JsonInt(request, "msg_id") == 5) {
            rejection = JsonValue(request, "number");
        }
    }
    // The rejection leaves the list when it expires, silently: on the state
    // checker's thread, in the same round as the others or, made a little
    // later, in the next one.
    EXPECT_TRUE(WaitFor([&] { return mLog.Has(Level::kDebug, "CorvTokenImpl::SetJobReady erasing " + rejection); }))
        << rejection;
    EXPECT_TRUE(client.IsAuthenticated());
}

TEST_F(CorvTokenImplE2ETest, ConcurrentRequestsFromSeveralThreadsEachGetTheirOwnAnswer) {
    mSim.Rule(R"("match": {"oid": "refused"}, "times": 0, "status": 3)");
    CorvTokenImpl client(kWenk);
    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    // Worker threads add up wrong outcomes here, and the test thread checks the sum once after
    // joining them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Unique for each thread and round, such as "o2-7", so a token handed to the wrong
                // caller shows in its text.
                const std::string oid = "o" + std::to_string(t) + "-" + std::to_string(round);
                // Twenty consecutive values modulo 5 give each thread every kind of call four
                // times, and the thread number shifts the start so that different kinds overlap.
                switch ((t + round) % 5) {
                    case 0: {
                        const CorvTokenResult result = client.GetToken(oid);
                        wrong += result.status == token_status::kIssued && result.token == "tok-" + oid ? 0 : 1;
                        break;
                    }
                    case 1: {
                        const PersonalizedTokenResult result = client.GetPersonalizedToken(oid, "u");
                        wrong += result.token == "ptok-" + oid + "-u" ? 0 : 1;
                        break;
                    }
                    case 2:
                        wrong += client.GetToken(oid, &mRecorder) ? 0 : 1;
                        break;
                    case 3: {
                        std::string token = "t";
                        wrong += client.RejectToken(oid, token) ? 0 : 1;
                        // Sets the value it already has: the update runs against requests being
                        // prepared elsewhere without changing what they carry.
                        client.UpdateWenk(kWenk);
                        break;
                    }
                    default:
                        // Daemon status 3 shares its result with 4, 6 and 9, as the table in the
                        // status test shows.
                        wrong += client.GetToken("refused").status == token_status::kDaemonStatus3469 ? 0 : 1;
                        break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // 6 threads times 20 rounds is 120 calls, a fifth of them with a callback: 24.
    const std::size_t callbacks = kThreads * kRounds / 5;
    ASSERT_TRUE(mRecorder.WaitFor(callbacks, 0));
    for (const auto& result : mRecorder.Tokens()) {
        EXPECT_EQ(result.token, "tok-" + result.operationTypeId);
    }
    // All 120 calls must reach the daemon; the rejections may still be on their way when the
    // threads have ended.
    ASSERT_TRUE(mSim.WaitRequests(kThreads * kRounds));
    EXPECT_EQ(mSim.Status("accepted"), 1);
}

}  // namespace
}  // namespace corvane
