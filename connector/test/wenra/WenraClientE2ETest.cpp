/*
 * Runs the token client against a simulated daemon process and covers issue, refusal, loss of the
 * connection and destruction. Each test scripts the simulator over its control channel, calls
 * IssueToken and compares the result with the simulator's counters and recorded requests. A client
 * that got a token keeps its connection open, and while it believes that connection to be alive it
 * answers a further issue by itself. A loss is reported through the callback, which therefore has
 * to outlive the client.
 */
#include "wenra/WenraClient.h"

#include "wenra/DaemonSim.h"
#include "zoltry_socket/SocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wenra {
namespace {

using daemon_sim::Hex;
using daemon_sim::WenraDaemonSim;
using lumo_test::WaitFor;
using zoltry_socket::testing_support::LogRecorder;
using Clock = std::chrono::steady_clock;
using Level = ara::log::LogLevel;

long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class RecordingCallback : public WenraClientCallbackIf {
public:
    // The code is stored before the count is raised, so a test that has waited for calls to reach
    // 1 reads the code of that report.
    void WenraClientError(EWenraClientErrorCode code) override {
        lastCode.store(static_cast<int>(code));
        ++calls;
    }
    std::atomic<int> calls{0};
    std::atomic<int> lastCode{-1};
};

class WenraClientE2ETest : public ::testing::Test {
protected:
    // A simulator that did not start leaves a null process, which the later control calls would
    // dereference, so the test body must not run.
    void SetUp() override { ASSERT_TRUE(mSim.Started()); }

    // The clients are locals of the test bodies and are destroyed before these members, so a late
    // report still finds its callback.
    LogRecorder mLog;
    WenraDaemonSim mSim;
    RecordingCallback mCallback;
};

TEST_F(WenraClientE2ETest, ProcessTokenIsIssuedFromTheFourteenByteRequestAndTheConnectionHeld) {
    WenraClient client(&mCallback);
    std::string token;
    EXPECT_EQ(client.IssueToken(token), kWenraTokenIssued);
    EXPECT_EQ(token, mSim.Token());
    EXPECT_EQ(token.size(), 24U);
    // Type 2, name length 0 and three values of -1 in four bytes each make 1 + 1 + 12 = 14 bytes,
    // or 28 hex digits.
    EXPECT_EQ(mSim.RequestHexes(), std::vector<std::string>({"0200ffffffffffffffffffffffff"}));
    // The simulator counts the connection as held once its answer is out,
    // which may be after the client has read it.
    EXPECT_TRUE(WaitFor([this] { return mSim.Status("held") == 1; })) << mSim.Status("held");
}

TEST_F(WenraClientE2ETest, TokenForAnotherApplicationCarriesItsNameAndAlias) {
    const std::string token24 = "ABCDEFGHIJKLMNOPQRSTUVWX";
    mSim.Ok(R"({"cmd": "set_token", "text": ")" + token24 + R"("})");
    // Each issue here needs a client of its own, since one that holds a token answers
    // kWenraAlreadyHeld and sends nothing.
    WenraClient named(&mCallback);
    std::string token;
    EXPECT_EQ(named.IssueToken("navigation", ZoltryIdAlias{7, -1, 65536}, token), kWenraTokenIssued);
    EXPECT_EQ(token, token24);

    WenraClient longest(&mCallback);
    std::string other;
    EXPECT_EQ(longest.IssueToken(std::string(255, 'x'), ZoltryIdAlias{0, 0, 0}, other), kWenraTokenIssued);

    WenraClient tooLong(&mCallback);
    EXPECT_EQ(tooLong.IssueToken(std::string(256, 'x'), ZoltryIdAlias{0, 0, 0}, other), kWenraNameTooLong);

    const auto hexes = mSim.RequestHexes();
    ASSERT_EQ(hexes.size(), 2U);
    // The length byte 0a stands for the ten letters of the name. The alias follows high byte
    // first, so -1 becomes ffffffff and 65536 becomes 00010000.
    EXPECT_EQ(hexes[0], "020a" + Hex("navigation") + "00000007" + "ffffffff" + "00010000");
    // Two leading bytes, 255 of name and 12 of alias make 269 bytes, written as two hex digits
    // each.
    EXPECT_EQ(hexes[1].size(), 269U * 2);
    EXPECT_EQ(hexes[1].substr(0, 4), "02ff");
    // Three clients tried but two connections arrived: the name of 256 bytes is refused before the
    // client connects.
    EXPECT_EQ(mSim.Status("accepted"), 2);
}

TEST_F(WenraClientE2ETest, IssueWhileTheTokenIsHeldReturnsAlreadyHeldWithoutTraffic) {
    WenraClient client(&mCallback);
    std::string token;
    ASSERT_EQ(client.IssueToken(token), kWenraTokenIssued);
    // The preset text reveals whether an issue that yields no token writes to the output string.
    std::string again = "unchanged";
    EXPECT_EQ(client.IssueToken(again), kWenraAlreadyHeld);
    EXPECT_EQ(client.IssueToken("app", ZoltryIdAlias{1, 2, 3}, again), kWenraAlreadyHeld);
    EXPECT_EQ(again, "unchanged");
    EXPECT_EQ(mSim.Status("accepted"), 1);
    EXPECT_EQ(mCallback.calls.load(), 0);
}

TEST_F(WenraClientE2ETest, ConcurrentIssuesYieldOneTokenAndOneConnection) {
    WenraClient client(&mCallback);
    // The slots start with a status that the checks below reject, so one left unwritten fails the
    // test. Each thread writes its own slot, and they are read after the joins.
    std::vector<WenraClientStatus> results(6, kWenraInvalidResponse);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&client, &results, i] {
            std::string token;
            results[i] = client.IssueToken(token);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int issued = 0;
    for (const auto result : results) {
        issued += result == kWenraTokenIssued ? 1 : 0;
        EXPECT_TRUE(result == kWenraTokenIssued || result == kWenraAlreadyHeld) << static_cast<int>(result);
    }
    EXPECT_EQ(issued, 1);
    EXPECT_EQ(mSim.Status("accepted"), 1);
}

TEST_F(WenraClientE2ETest, EveryDaemonAnswerGivesItsResultAndAFreshConnectionNextTime) {
    // The flag tells refusals read from the daemon's status, which are logged, from a short token
    // or a closed connection, which give no such line.
    struct Case {
        const char* plan;
        WenraClientStatus expected;
        bool responseErrorLogged;
    };
    const std::vector<Case> cases = {
        {R"({"status": 1})", kWenraRefusedStatus1, true},
        {R"({"status": 2})", kWenraRefusedStatus2, true},
        {R"({"status": 3})", kWenraRefusedStatus3, true},
        {R"({"status": 4})", kWenraRefusedStatus4, true},
        {R"({"status": 5})", kWenraAlreadyHeld, true},
        {R"({"status": 6})", kWenraCommunicationFailure, true},
        {R"({"status": 7})", kWenraCommunicationFailure, true},
        {R"({"status": 8})", kWenraInvalidResponse, true},
        {R"({"status": 9})", kWenraInvalidResponse, true},
        {R"({"status": 255})", kWenraInvalidResponse, true},
        {R"({"status": 0, "token_bytes": 20, "then": "close"})", kWenraInvalidResponse, false},
        {R"({"close_before_answer": true})", kWenraCommunicationFailure, false},
        {R"({"refuse": true})", kWenraCommunicationFailure, false},
    };
    WenraClient client(&mCallback);
    int connections = 0;
    for (const auto& c : cases) {
        mSim.Script(c.plan);
        std::string token = "unchanged";
        // The number in the line is the client's result and not the daemon's status, so statuses 6
        // and 7 log the same text. That is why the count is compared with its value before the
        // call.
        const std::string logged =
            "WenraClientImpl WENRA response error: " + std::to_string(static_cast<int>(c.expected));
        const int loggedBefore = mLog.Count(logged);
        EXPECT_EQ(client.IssueToken(token), c.expected) << c.plan;
        EXPECT_EQ(token, "unchanged") << c.plan;
        // The count rises by one in each round, refused connections included, which shows that a
        // failed issue leaves nothing behind for the next one to reuse.
        EXPECT_EQ(mSim.Status("accepted"), ++connections) << c.plan;
        EXPECT_EQ(mLog.Count(logged) - loggedBefore, c.responseErrorLogged ? 1 : 0) << c.plan;
    }
    std::string token;
    // With the thirteen plans used up, the same client gets an ordinary token on the fourteenth
    // connection.
    EXPECT_EQ(client.IssueToken(token), kWenraTokenIssued);
    EXPECT_EQ(token, mSim.Token());
    EXPECT_EQ(mSim.Status("accepted"), connections + 1);
    EXPECT_EQ(mCallback.calls.load(), 0);
}

TEST_F(WenraClientE2ETest, NoDaemonListeningIsACommunicationFailure) {
    mSim.Ok(R"({"cmd": "listen", "on": false})");
    WenraClient client(&mCallback);
    std::string token = "unchanged";
    EXPECT_EQ(client.IssueToken(token), kWenraCommunicationFailure);
    EXPECT_EQ(token, "unchanged");
    mSim.Ok(R"({"cmd": "listen", "on": true})");
    EXPECT_EQ(client.IssueToken(token), kWenraTokenIssued);
}

TEST_F(WenraClientE2ETest, LossOfTheHeldConnectionIsReportedOnceAndTheNextIssueConnectsAnew) {
    WenraClient client(&mCallback);
    std::string token;
    ASSERT_EQ(client.IssueToken(token), kWenraTokenIssued);
    const std::string first = token;
    // The drop below needs a connection that the simulator already counts as held, which can
    // happen shortly after the client has its token.
    ASSERT_TRUE(WaitFor([this] { return mSim.Status("held") == 1; }));

    const auto dropped = Clock::now();
    mSim.Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(WaitFor([this] { return mCallback.calls.load() == 1; }, std::chrono::milliseconds(2500)));
    EXPECT_LT(MsSince(dropped), 2500);
    EXPECT_EQ(mCallback.lastCode.load(), WenraClientCallbackIf::kWenraConnectionClosed);
    EXPECT_TRUE(mLog.Has(Level::kError, "WenraClient: Connection to wenra closed => wenk not valid anymore"));

    mSim.Ok(R"({"cmd": "set_token", "text": "abcdefghijklmnopqrstuvwx"})");
    EXPECT_EQ(client.IssueToken(token), kWenraTokenIssued);
    EXPECT_EQ(token, "abcdefghijklmnopqrstuvwx");
    EXPECT_NE(token, first);
    EXPECT_EQ(mSim.Status("accepted"), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second report would come now
    EXPECT_EQ(mCallback.calls.load(), 1);
}

// The session core reissues from a thread of its own, but an issue made from
// inside the callback must work as well: the monitor thread cannot join itself.
class ReissuingCallback : public WenraClientCallbackIf {
public:
    void WenraClientError(EWenraClientErrorCode) override {
        std::string token;
        // The issue runs before the lock is taken, so a test polling Results() is not blocked
        // while the connection is made.
        const WenraClientStatus result = client->IssueToken(token);
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(result);
    }
    std::vector<WenraClientStatus> Results() {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }
    WenraClient* client = nullptr;
    std::mutex mutex;
    std::vector<WenraClientStatus> results;
};

TEST_F(WenraClientE2ETest, IssueFromInsideTheCallbackConnectsAnew) {
    // Declared outside the block so that it outlives the client and its results can still be read
    // after the client is gone.
    ReissuingCallback callback;
    {
        WenraClient client(&callback);
        // The pointer has to be set before the first token is issued, because a loss can be
        // reported as soon as a connection is held.
        callback.client = &client;
        std::string token;
        ASSERT_EQ(client.IssueToken(token), kWenraTokenIssued);
        // The daemon files the connection as held just after it answered.
        ASSERT_TRUE(WaitFor([this] { return mSim.Status("held") == 1; }));
        for (int round = 1; round <= 2; ++round) {
            mSim.Ok(R"({"cmd": "drop"})");
            ASSERT_TRUE(WaitFor([&] { return callback.Results().size() == static_cast<std::size_t>(round); }));
            EXPECT_EQ(callback.Results().back(), kWenraTokenIssued);
            ASSERT_TRUE(WaitFor([this] { return mSim.Status("held") == 1; }));
        }
        // One connection comes from the test itself and one from the callback in each of the two
        // rounds, 1 + 2 = 3.
        EXPECT_EQ(mSim.Status("accepted"), 3);
    }
    // Still two results after the client's destructor has run: closing the connection on purpose
    // is not reported as a loss.
    EXPECT_EQ(callback.Results().size(), 2U);
}

TEST_F(WenraClientE2ETest, DestroyingTheClientWhileHeldIsPromptAndSilent) {
    // Counted before the client exists, so an equal count at the end shows that its descriptors
    // are closed again.
    const int fdsBefore = lumo_test::CountOpenFds();
    auto client = std::make_unique<WenraClient>(&mCallback);
    std::string token;
    ASSERT_EQ(client->IssueToken(token), kWenraTokenIssued);
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(MsSince(start), 500);
    EXPECT_TRUE(WaitFor([this] { return mSim.Status("closed_by_client") == 1; }));
    EXPECT_EQ(mCallback.calls.load(), 0);
    EXPECT_TRUE(mLog.Has(Level::kDebug, "WenraClientImpl, destructor exit"));
    EXPECT_EQ(lumo_test::CountOpenFds(), fdsBefore);
}

TEST_F(WenraClientE2ETest, WithoutCallbackTheConnectionIsHeldButNotWatched) {
    WenraClient client;
    std::string token;
    ASSERT_EQ(client.IssueToken(token), kWenraTokenIssued);
    ASSERT_TRUE(WaitFor([this] { return mSim.Status("held") == 1; }));
    mSim.Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(WaitFor([this] { return mSim.Status("held") == 0; }));
    // Without a callback the loss goes unnoticed: the daemon holds nothing any more, yet the
    // client answers from its own state and opens no second connection.
    EXPECT_EQ(client.IssueToken(token), kWenraAlreadyHeld);
    EXPECT_EQ(mSim.Status("accepted"), 1);
}

TEST_F(WenraClientE2ETest, TokenCutShortByAStallEndsAfterTheReadTimeOut) {
    // The daemon falls silent partway through its answer, so the client's read time-out has to end
    // the call. The bounds of 9500 and 12000 ms place it at about ten seconds.
    mSim.Script(R"({"stall_after": 10})");
    WenraClient client(&mCallback);
    std::string token = "unchanged";
    const auto start = Clock::now();
    EXPECT_EQ(client.IssueToken(token), kWenraInvalidResponse);
    const long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 9500);
    EXPECT_LT(elapsed, 12000);
    EXPECT_EQ(token, "unchanged");
    EXPECT_EQ(client.IssueToken(token), kWenraTokenIssued);
}

}  // namespace
}  // namespace wenra
