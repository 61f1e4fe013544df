// The connector through its public class (and, to force an order of its
// threads, the process's seams of the subscriber calls), against every simulator at
// once: the identity-token, service-controller, token and SOCKS daemons, an
// HTTP backend behind the SOCKS tunnel, and mosquitto behind the MQTT proxy
// simulator. Each case runs alone in the sandbox, where the daemon sockets
// and port 1883 are private.

#include "corvane/Corvane.h"
#include "corvane/CorvaneImpl.h"
#include "corvane/SubscriberCalls.h"

#include "PubSubTestSupport.h"
#include "ara/log/capture.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "wenra/DaemonSim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <stdexcept>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using daemon_sim::Sim;
using lumo_test::WaitFor;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kSessionToken[] = "SESSION-0123456789abcdef";  // 24 bytes
constexpr char kOid[] = "oid.backend";
constexpr char kUrl[] = "https://backend.example/api";
constexpr unsigned short kHttpPort = 8080;
constexpr unsigned short kBrokerPort = 18831;

// The program's side: records session statuses (with the thread they came
// on) and pub/sub events.
class Program : public CorvSessionCallbackIf, public CorvPubSubCallbackV2If {
public:
    void CorvaneStatus(SessionStatus status) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mStatuses.push_back(status);
        mStatusThreads.push_back(std::this_thread::get_id());
    }
    void CorvPubSubConnectionState(PubSubConnectionState state) override { Add("state " + std::to_string(state)); }
    void CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>& payload,
                             const std::string& messageId) override {
        Add("received " + topic + " " + std::string(payload.begin(), payload.end()) + " '" + messageId + "'");
    }
    void CorvPublishAcknowledgeReceived(const std::string& topic, std::uint16_t) override { Add("puback " + topic); }
    void CorvSubscribeAcknowledgeReceived(const std::string& topic, SubscriptionStatus status,
                                          std::uint16_t) override {
        Add("suback " + topic + " " + std::to_string(status));
    }
    void CorvUnsubscribeAcknowledgeReceived(const std::string& topic, std::uint16_t) override {
        Add("unsuback " + topic);
    }
    void CorvPublishFailed(const std::string& topic, std::uint16_t) override { Add("pubfail " + topic); }
    void CorvSubscribeFailed(const std::string& topic, std::uint16_t) override { Add("subfail " + topic); }
    void CorvUnsubscribeFailed(const std::string& topic, std::uint16_t) override { Add("unsubfail " + topic); }

    std::vector<SessionStatus> Statuses() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStatuses;
    }
    std::vector<std::thread::id> StatusThreads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStatusThreads;
    }
    bool WaitStatuses(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        return WaitFor([&] { return Statuses().size() >= count; }, timeout);
    }
    bool Saw(const std::string& event, std::chrono::milliseconds timeout = 5s) {
        return WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mMutex);
                return std::find(mEvents.begin(), mEvents.end(), event) != mEvents.end();
            },
            timeout);
    }

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }

    std::mutex mMutex;
    std::vector<SessionStatus> mStatuses;
    std::vector<std::thread::id> mStatusThreads;
    std::vector<std::string> mEvents;
};

struct CallbackRow;

class CorvaneE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lumo_test::InSandbox()) << "needs sim/sandbox";
        lumo_logging::LUMOLogging::InitLogging("TEST", lumo_logging::ELUMOLogLevel::kVerbose);
        ara::log::capture::Start();
        mWenra = std::make_unique<Sim>("wenra_daemon.py", "/tmp/wenra.ctl",
                                       std::vector<std::string>{"--token", kSessionToken});
        mServiceController = std::make_unique<Sim>(
            "sc_daemon.py", "/tmp/sc.ctl", std::vector<std::string>{"--url", std::string(kOid) + "=" + kUrl});
        mTokenDaemon = std::make_unique<Sim>("token_daemon.py", "/tmp/token.ctl",
                                             std::vector<std::string>{"--expect-wenk", kSessionToken});
        mSocks = std::make_unique<Sim>("socks_daemon.py", "/tmp/socks.ctl",
                                       std::vector<std::string>{"--token-hex", daemon_sim::Hex(kSessionToken)});
        mHttp = std::make_unique<Sim>("http_backend.py", "/tmp/http.ctl",
                                      std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(kHttpPort)});
        for (Sim* sim : {mWenra.get(), mServiceController.get(), mTokenDaemon.get(), mSocks.get(), mHttp.get()}) {
            ASSERT_TRUE(sim->Started());
        }
    }
    void TearDown() override { ara::log::capture::Stop(); }

    void StartMqtt() {
        mBroker = std::make_unique<pubsub_testing::Broker>(kBrokerPort);
        mProxy = std::make_unique<pubsub_testing::Proxy>(kBrokerPort, kSessionToken);
    }

    static int CountLogged(ara::log::LogLevel level, const std::string& text) {
        int count = 0;
        for (const auto& line : ara::log::capture::Snapshot()) {
            count += line.level == level && line.text == text;
        }
        return count;
    }

    std::vector<std::string> WenraRequests() { return mWenra->Requests(); }

    // Runs the rows of a callback table (below), each with a connector of
    // its own.
    void RunCallbackRows(const std::vector<CallbackRow>& rows);
    void TellOpenSubscriptions();

    std::unique_ptr<Sim> mWenra;
    std::unique_ptr<Sim> mServiceController;
    std::unique_ptr<Sim> mTokenDaemon;
    std::unique_ptr<Sim> mSocks;
    std::unique_ptr<Sim> mHttp;
    std::unique_ptr<pubsub_testing::Broker> mBroker;
    std::unique_ptr<pubsub_testing::Proxy> mProxy;
    Program mProgram;
};

std::string HttpExchange(int fd, const std::string& request) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string response;
    char buffer[4096];
    const auto until = Clock::now() + 5s;
    while (response.find("hello") == std::string::npos && Clock::now() < until) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        response.append(buffer, static_cast<std::size_t>(n));
    }
    return response;
}

// --- Session ----------------------------------------------------------------

TEST_F(CorvaneE2ETest, ASessionStartsOnceAndStopsWithoutBeingReported) {
    Corvane connector(&mProgram, static_cast<CorvPubSubCallbackIf*>(nullptr));
    // The status read on return: the start thread may already have finished.
    EXPECT_THAT(connector.Start(), AnyOf(kSessionStarting, kSessionStarted));
    ASSERT_TRUE(mProgram.WaitStatuses(1));
    EXPECT_THAT(mProgram.Statuses(), ElementsAre(kSessionStarted));
    EXPECT_NE(mProgram.StatusThreads()[0], std::this_thread::get_id());
    EXPECT_EQ(connector.GetSessionStatus(), kSessionStarted);
    // A second start while started changes nothing and asks nobody.
    EXPECT_EQ(connector.Start(), kSessionStarted);
    EXPECT_EQ(WenraRequests().size(), 1u);
    // The anonymous identity: no name, identity values -1.
    EXPECT_EQ(daemon_sim::JsonValue(WenraRequests()[0], "hex"), "0200ffffffffffffffffffffffff");

    EXPECT_EQ(connector.Stop(), kSessionIdle);
    EXPECT_EQ(connector.GetSessionStatus(), kSessionIdle);
    EXPECT_EQ(CountLogged(ara::log::LogLevel::kInfo, "corvane version: 3.12.2-support-0.1.3"), 2);
    std::this_thread::sleep_for(100ms);
    EXPECT_THAT(mProgram.Statuses(), ElementsAre(kSessionStarted));
}

TEST_F(CorvaneE2ETest, StartForWithChangedParametersEndsTheSessionAndStartsAgain) {
    Corvane connector(&mProgram, static_cast<CorvPubSubCallbackIf*>(nullptr));
    connector.StartFor("a", Alias{1, 2, 3});
    ASSERT_TRUE(mProgram.WaitStatuses(1));
    EXPECT_EQ(connector.StartFor("a", Alias{1, 2, 3}), kSessionStarted);
    EXPECT_EQ(WenraRequests().size(), 1u);
    EXPECT_EQ(daemon_sim::JsonValue(WenraRequests()[0], "hex"), "020161000000010000000200000003");

    EXPECT_THAT(connector.StartFor("a", Alias{1, 2, 4}), AnyOf(kSessionStarting, kSessionStarted));
    ASSERT_TRUE(mProgram.WaitStatuses(3));
    EXPECT_THAT(mProgram.Statuses(), ElementsAre(kSessionStarted, kSessionIdle, kSessionStarted));
    // The idle report comes on the caller's own thread.
    EXPECT_EQ(mProgram.StatusThreads()[1], std::this_thread::get_id());
    EXPECT_EQ(CountLogged(ara::log::LogLevel::kDebug, "Corvane: session parameters changed, session invalidated"),
              1);
    ASSERT_EQ(WenraRequests().size(), 2u);
    EXPECT_EQ(daemon_sim::JsonValue(WenraRequests()[1], "hex"), "020161000000010000000200000004");
    // The old identity's connection was given back to the daemon.
    EXPECT_TRUE(WaitFor([&] { return mWenra->Status("held") == 1; }));
    connector.Stop();
}

TEST_F(CorvaneE2ETest, ALostIdentityIsFetchedAgainWhileEnabledButNotAfterStop) {
    Corvane connector(&mProgram, static_cast<CorvPubSubCallbackIf*>(nullptr));
    connector.Start();
    ASSERT_TRUE(mProgram.WaitStatuses(1));
    ASSERT_TRUE(WaitFor([&] { return mWenra->Status("held") == 1; }));
    mWenra->Ok(R"({"cmd": "drop"})");
    // The loss is seen within the monitor's poll period and reported, then a
    // new token is fetched at once.
    ASSERT_TRUE(mProgram.WaitStatuses(3, 5s));
    EXPECT_THAT(mProgram.Statuses(), ElementsAre(kSessionStarted, kSessionStarting, kSessionStarted));
    EXPECT_EQ(WenraRequests().size(), 2u);
    EXPECT_EQ(connector.GetSessionStatus(), kSessionStarted);

    // Services still work with the new session.
    EXPECT_EQ(connector.GetToken(kOid).status, token_status::kIssued);

    connector.Stop();
    mWenra->Ok(R"({"cmd": "drop"})");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(mProgram.Statuses().size(), 3u);
    EXPECT_EQ(WenraRequests().size(), 2u);
}

// A new identity token, fetched after the last one was lost, reaches the
// connector's parts before anybody can see the session started: a request
// made as soon as the program hears "started" carries the new token, which
// is the only one the daemons take by then.
TEST_F(CorvaneE2ETest, ARequestMadeOnceTheSessionIsStartedAgainCarriesTheNewIdentityToken) {
    constexpr char kNextToken[] = "SESSION-fedcba9876543210";  // 24 bytes
    class Holding : public Program {
    public:
        void CorvaneStatus(SessionStatus status) override {
            Program::CorvaneStatus(status);
            if (status == kSessionStarted && ++mStarted == 2) {
                // The program hears "started" again and hands a request to
                // its own thread; this call returns only once it is made.
                mHeld = true;
                WaitFor([&] { return mRelease.load(); }, 10s);
            }
        }
        std::atomic<int> mStarted{0};
        std::atomic<bool> mHeld{false};
        std::atomic<bool> mRelease{false};
    };
    Holding program;
    Corvane connector(&program, static_cast<CorvPubSubCallbackIf*>(nullptr));
    connector.Start();
    ASSERT_TRUE(program.WaitStatuses(1));
    ASSERT_TRUE(WaitFor([&] { return mWenra->Status("held") == 1; }));
    ASSERT_EQ(connector.GetToken(kOid).status, token_status::kIssued);
    mWenra->Ok(std::string(R"({"cmd": "set_token", "text": ")") + kNextToken + "\"}");
    mTokenDaemon->Ok(std::string(R"({"cmd": "expect_wenk", "text": ")") + kNextToken + "\"}");
    mWenra->Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(WaitFor([&] { return program.mHeld.load(); }, 10s));
    EXPECT_EQ(connector.GetSessionStatus(), kSessionStarted);
    EXPECT_EQ(connector.GetToken(kOid).status, token_status::kIssued)
        << "the request carried the identity token of the lost session";
    program.mRelease = true;
    connector.Stop();
}

// Holds the thread of the first session step of a kind reached once armed
// (CorvaneImpl's process seam) until released, and counts the steps seen
// from then on. It outlives the connector of its row, whose threads run the
// hook.
class SessionSeam {
public:
    using Step = CorvaneImpl::SessionStep;
    static constexpr int kSteps = 5;

    SessionSeam() {
        CorvaneImpl::SetSessionTestHook([this](Step step) { Reached(step); });
    }
    ~SessionSeam() {
        Release();
        CorvaneImpl::SetSessionTestHook({});
    }
    void Arm(Step step) {
        mHeldStep = static_cast<int>(step);
        mArmed = true;
    }
    bool WaitHeld() { return WaitFor([&] { return mHeld.load(); }, 20s); }
    int Seen(Step step) const { return mSeen[static_cast<int>(step)].load(); }
    void Release() { mRelease = true; }

private:
    // At kLossAwaitsHandOver the connector holds a lock: only counts there.
    void Reached(Step step) {
        if (mHeld.load()) {
            ++mSeen[static_cast<int>(step)];
        }
        if (step == Step::kLossAwaitsHandOver || !mArmed.load() || static_cast<int>(step) != mHeldStep.load() ||
            mHeld.exchange(true)) {
            return;
        }
        WaitFor([&] { return mRelease.load(); }, 60s);
    }

    std::atomic<int> mSeen[kSteps] = {};
    std::atomic<bool> mArmed{false};
    std::atomic<int> mHeldStep{-1};
    std::atomic<bool> mHeld{false};
    std::atomic<bool> mRelease{false};
};

// A loss in the session's restart window, forced by holding one of its
// threads between two steps: the start thread once the parts hold a new
// token but before "started" is written (the identity daemon closes that
// token's connection then), or the program's first token request once it
// has read the session "started" but before it has made its part (the loss
// is written meanwhile). Either way the
// program reads and is told "started" only while a token is held, every
// loss after the "started" it follows, and once the daemon serves again
// with another token, token requests succeed: no part was made from an
// empty token.
TEST_F(CorvaneE2ETest, ALossInTheRestartWindowIsToldAndNoPartIsMadeWithoutAToken) {
    using Step = CorvaneImpl::SessionStep;
    constexpr char kNextToken[] = "SESSION-fedcba9876543210";  // 24 bytes
    struct Row {
        const char* name;
        bool restartedBefore;  // a loss and a start again before the held one
        Step held;
        // What the program may be told: of several reports pending only the
        // newest is delivered, and not when it was told that last.
        std::vector<std::vector<SessionStatus>> told;
    };
    const std::vector<Row> rows = {
        {"loss during the first token's hand-over", false, Step::kTokenHandedOver,
         {{kSessionStarted, kSessionStarting, kSessionStarted}, {kSessionStarting, kSessionStarted}}},
        {"loss during the hand-over of a start again", true, Step::kTokenHandedOver,
         {{kSessionStarted, kSessionStarting, kSessionStarted, kSessionStarting, kSessionStarted},
          {kSessionStarted, kSessionStarting, kSessionStarted}}},
        {"first token request reads the session before the loss is written and makes its part after",
         false, Step::kTokenSessionRead, {{kSessionStarted, kSessionStarting, kSessionStarted}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mWenra->Ok(R"({"cmd": "clear_script"})");
        mWenra->Ok(std::string(R"({"cmd": "set_token", "text": ")") + kSessionToken + "\"}");
        mTokenDaemon->Ok(std::string(R"({"cmd": "expect_wenk", "text": ")") + kSessionToken + "\"}");
        SessionSeam seam;
        Program program;
        Corvane connector(&program, static_cast<CorvPubSubCallbackIf*>(nullptr));
        if (!row.restartedBefore && row.held == Step::kTokenHandedOver) {
            seam.Arm(row.held);
        }
        connector.Start();
        // The program's first token request, held by the seam; released
        // before it is joined, however the row ends.
        std::thread request;
        const std::shared_ptr<void> joinRequest(nullptr, [&](void*) {
            seam.Release();
            if (request.joinable()) {
                request.join();
            }
        });
        if (row.restartedBefore || row.held == Step::kTokenSessionRead) {
            ASSERT_TRUE(WaitFor([&] { return !program.Statuses().empty(); }, 20s));
            ASSERT_TRUE(WaitFor([&] { return mWenra->Status("held") == 1; }, 20s));
            seam.Arm(row.held);
        }
        if (row.restartedBefore) {
            mWenra->Ok(R"({"cmd": "drop"})");
        }
        if (row.held == Step::kTokenSessionRead) {
            request = std::thread([&] { connector.GetToken(kOid); });
        }
        ASSERT_TRUE(seam.WaitHeld());
        // The daemon's next token: the only one the token daemon takes from
        // now on.
        mWenra->Ok(std::string(R"({"cmd": "set_token", "text": ")") + kNextToken + "\"}");
        mTokenDaemon->Ok(std::string(R"({"cmd": "expect_wenk", "text": ")") + kNextToken + "\"}");

        if (row.held == Step::kTokenHandedOver) {
            // The daemon closes the token's connection during its hand-over
            // and leaves the next request unanswered for now.
            const int requests = mWenra->Status("requests");
            mWenra->Ok(R"({"cmd": "script", "answers": [{"stall": true}]})");
            ASSERT_TRUE(WaitFor([&] { return mWenra->Status("held") == 1; }, 20s));
            mWenra->Ok(R"({"cmd": "drop"})");
            // The loss waits for the hand-over, or (were it not to) has
            // written its status already.
            ASSERT_TRUE(WaitFor(
                [&] { return seam.Seen(Step::kLossAwaitsHandOver) > 0 || seam.Seen(Step::kLossWritten) > 0; },
                20s));
            seam.Release();
            // The next start asks: the hand-over and the loss have both
            // written and told their statuses by then. No token is held
            // until the daemon serves again.
            ASSERT_TRUE(WaitFor([&] { return mWenra->Status("requests") > requests; }, 20s));
            EXPECT_EQ(connector.GetSessionStatus(), kSessionStarting);
            ASSERT_FALSE(program.Statuses().empty());
            EXPECT_EQ(program.Statuses().back(), kSessionStarting)
                << "told " << ::testing::PrintToString(program.Statuses());
            // The first token request finds no session, and makes no part.
            EXPECT_EQ(connector.GetToken(kOid).status, token_status::kNotStarted);
            EXPECT_EQ(connector.GetSessionStatus(), kSessionStarting);
        } else {
            // The token request has read the session "started"; the daemon
            // closes the token's connection and the loss is written before
            // the request makes its part (the daemon refuses the lost token).
            mWenra->Ok(R"({"cmd": "drop"})");
            ASSERT_TRUE(WaitFor([&] { return seam.Seen(Step::kLossWritten) > 0; }, 20s));
            seam.Release();
            request.join();
        }

        ASSERT_TRUE(WaitFor([&] { return seam.Seen(Step::kLossWritten) > 0; }, 20s));
        if (row.held == Step::kTokenHandedOver) {
            // The daemon serves again, with its next token: the unanswered
            // request's connection closes, the start asks again.
            mWenra->Ok(R"({"cmd": "drop"})");
        }
        ASSERT_TRUE(WaitFor(
            [&] {
                const auto told = program.Statuses();
                return connector.GetSessionStatus() == kSessionStarted && !told.empty() &&
                       told.back() == kSessionStarted;
            },
            20s))
            << "status " << connector.GetSessionStatus() << ", told " << ::testing::PrintToString(program.Statuses());
        EXPECT_EQ(connector.GetToken(kOid).status, token_status::kIssued);
        EXPECT_THAT(row.told, ::testing::Contains(program.Statuses()))
            << "told " << ::testing::PrintToString(program.Statuses());
        connector.Stop();
    }
}

// The program changes the identity, or stops and destroys the connector,
// while a loss of the session's link waits for the token's hand-over and
// the call waits for the start thread it ended: the call returns, and the
// loss of the old session starts nothing: after a change of identity the
// session is started once, with the new identity.
TEST_F(CorvaneE2ETest, AChangeOfIdentityOrAStopWhileALossWaitsForTheHandOverStartsNothingOfTheOldSession) {
    using Step = CorvaneImpl::SessionStep;
    constexpr char kNewIdentity[] = "020162000000010000000200000004";  // "b", alias 1 2 4
    struct Row {
        const char* name;
        bool stop;  // Stop and destroy, or StartFor another identity
    };
    const std::vector<Row> rows = {
        {"StartFor another identity", false},
        {"Stop and destruction", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row's connection is given back first.
        ASSERT_TRUE(WaitFor([&] { return mWenra->Status("held") == 0; }, 20s));
        SessionSeam seam;
        Program program;
        auto connector = std::make_unique<Corvane>(&program, static_cast<CorvPubSubCallbackIf*>(nullptr));
        seam.Arm(Step::kTokenHandedOver);
        connector->StartFor("a", Alias{1, 2, 3});
        ASSERT_TRUE(seam.WaitHeld());
        ASSERT_TRUE(WaitFor([&] { return mWenra->Status("held") == 1; }, 20s));
        mWenra->Ok(R"({"cmd": "drop"})");
        ASSERT_TRUE(WaitFor([&] { return seam.Seen(Step::kLossAwaitsHandOver) > 0; }, 20s));

        std::atomic<bool> returned{false};
        std::thread call([&] {
            if (row.stop) {
                connector->Stop();
                connector.reset();
            } else {
                connector->StartFor("b", Alias{1, 2, 4});
            }
            returned = true;
        });
        const bool ending = WaitFor([&] { return seam.Seen(Step::kStartThreadEnding) > 0; }, 20s);
        seam.Release();
        if (!WaitFor([&] { return returned.load(); }, 30s)) {
            // Whatever blocks cannot be undone.
            ADD_FAILURE() << "still blocked after 30 s";
            std::fflush(nullptr);
            std::_Exit(EXIT_FAILURE);
        }
        call.join();
        EXPECT_TRUE(ending) << "the call did not end the start thread";
        if (row.stop) {
            EXPECT_EQ(seam.Seen(Step::kLossWritten), 0);
            EXPECT_THAT(program.Statuses(), ::testing::Not(::testing::Contains(kSessionStarting)));
            continue;
        }
        const auto identities = [&] {
            std::string text;
            for (const auto& request : WenraRequests()) {
                text += daemon_sim::JsonValue(request, "hex") + " ";
            }
            return text;
        };
        // Started with the new identity, and the daemon holds that one
        // connection only.
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto requests = WenraRequests();
                const auto told = program.Statuses();
                return connector->GetSessionStatus() == kSessionStarted && !requests.empty() &&
                       daemon_sim::JsonValue(requests.back(), "hex") == kNewIdentity &&
                       mWenra->Status("held") == 1 && !told.empty() && told.back() == kSessionStarted;
            },
            20s))
            << "status " << connector->GetSessionStatus() << ", told " << ::testing::PrintToString(program.Statuses())
            << ", held " << mWenra->Status("held") << ", identities asked " << identities();
        connector->Stop();
    }
}

// A pub/sub connect waiting for a silent broker holds the connector's
// pub/sub lock for up to its CONNACK time-out (30 s); a session started again
// meanwhile hands the part its new token without that lock and shows as
// started at once: the other parts do not depend on the broker.
TEST_F(CorvaneE2ETest, ASessionStartedAgainShowsAsStartedWhileAPubSubConnectWaitsForASilentBroker) {
    StartMqtt();
    Corvane connector(&mProgram, &mProgram);
    connector.Start();
    ASSERT_TRUE(mProgram.WaitStatuses(1));
    mProxy->Control().Ok(R"({"cmd": "stall", "on": true})");
    const int trials = CountLogged(ara::log::LogLevel::kDebug, "Opening connection to mqtt-zeph");
    std::thread connecting([&] { connector.PubSubConnect(); });
    // The connect has begun its trial, under the pub/sub lock.
    ASSERT_TRUE(WaitFor(
        [&] { return CountLogged(ara::log::LogLevel::kDebug, "Opening connection to mqtt-zeph") > trials; }, 20s));
    const auto dropped = Clock::now();
    mWenra->Ok(R"({"cmd": "drop"})");
    const bool again = WaitFor([&] { return mProgram.Statuses().size() >= 3; }, 40s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped);
    EXPECT_TRUE(again);
    EXPECT_EQ(mProgram.Statuses().back(), kSessionStarted);
    EXPECT_LT(took.count(), 15000) << "started again only after " << took.count() << " ms";
    mProxy->Control().Ok(R"({"cmd": "stall", "on": false})");
    connecting.join();
    connector.Stop();
}

TEST_F(CorvaneE2ETest, ARejectedIdentityStaysRejected) {
    mWenra->Ok(R"({"cmd": "script", "answers": [{"status": 1}]})");
    Corvane connector(&mProgram, static_cast<CorvPubSubCallbackIf*>(nullptr));
    connector.Start();
    ASSERT_TRUE(mProgram.WaitStatuses(1));
    EXPECT_THAT(mProgram.Statuses(), ElementsAre(kSessionRejected));
    EXPECT_EQ(CountLogged(ara::log::LogLevel::kError, "Corvane: WENRA_AUTHORIZATION_FAILED"), 1);
    EXPECT_EQ(connector.Stop(), kSessionRejected);
    EXPECT_EQ(connector.GetSessionStatus(), kSessionRejected);
    EXPECT_EQ(connector.Start(), kSessionRejected);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(WenraRequests().size(), 1u);
    EXPECT_EQ(connector.GetToken(kOid).status, token_status::kNotStarted);
}

TEST_F(CorvaneE2ETest, AnAbsentIdentityDaemonIsAskedEverySecondUntilStop) {
    mWenra->Ok(R"({"cmd": "listen", "on": false})");
    Corvane connector(&mProgram, static_cast<CorvPubSubCallbackIf*>(nullptr));
    const auto attempts = [] {
        return CountLogged(ara::log::LogLevel::kError, "WenraTokenClientConnector: Connection failed, code:  -1");
    };
    EXPECT_EQ(connector.Start(), kSessionStarting);
    ASSERT_TRUE(WaitFor([&] { return attempts() >= 1; }));
    const auto first = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return attempts() >= 4; }, 20s));
    // Three intervals of a second; loose enough for a busy machine, tight
    // enough to tell one second from two.
    const auto threeIntervals = Clock::now() - first;
    EXPECT_GE(threeIntervals, 2500ms);
    EXPECT_LT(threeIntervals, 5500ms);
    EXPECT_EQ(connector.GetSessionStatus(), kSessionStarting);
    EXPECT_TRUE(mProgram.Statuses().empty());

    EXPECT_EQ(connector.Stop(), kSessionIdle);
    const int atStop = attempts();
    std::this_thread::sleep_for(2500ms);  // two and a half intervals: nothing more is tried
    EXPECT_EQ(attempts(), atStop);

    // Started again, it asks again, and the daemon's return starts the session.
    EXPECT_EQ(connector.Start(), kSessionStarting);
    ASSERT_TRUE(WaitFor([&] { return attempts() > atStop; }));
    mWenra->Ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(mProgram.WaitStatuses(1, 10s));
    EXPECT_THAT(mProgram.Statuses(), ElementsAre(kSessionStarted));
    connector.Stop();
}

// --- One program's road, through the public class only -----------------------

TEST_F(CorvaneE2ETest, AProgramGetsUrlTokenSocketAndPublishSubscribe) {
    StartMqtt();
    Corvane connector(&mProgram, &mProgram);
    connector.Start();
    ASSERT_TRUE(mProgram.WaitStatuses(1));

    const SCUrlResult url = connector.GetInvocationUrl(kOid);
    EXPECT_EQ(url.status, sc_status::kSuccess);
    EXPECT_EQ(url.operationTypeId, kOid);
    EXPECT_EQ(url.url, kUrl);
    EXPECT_TRUE(WaitFor([&] { return connector.GetSCSessionStatus() == kSCSessionConnected; }));

    const CorvTokenResult token = connector.GetToken(kOid);
    EXPECT_EQ(token.status, token_status::kIssued);
    EXPECT_EQ(token.token, std::string("tok-") + kOid);

    const SocketResult socket = connector.SocketConnect(kOid, "127.0.0.1", kHttpPort);
    ASSERT_EQ(socket.status, socket_status::kConnected);
    ASSERT_GE(socket.fd, 0);
    EXPECT_THAT(HttpExchange(socket.fd, "GET /token HTTP/1.1\r\nHost: backend\r\n\r\n"),
                HasSubstr("backend says hello to /token"));
    ::close(socket.fd);

    ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
    EXPECT_EQ(connector.PubSubSubscribe("vehicle/jobs").status, pubsub_status::kSent);
    ASSERT_TRUE(mProgram.Saw("suback vehicle/jobs 0"));
    const std::string text = "job 42";
    const PubSubResult published =
        connector.PubSubPublish("vehicle/jobs", std::vector<std::uint8_t>(text.begin(), text.end()), 60, 0,
                                Corvane::kPayloadFormatProtobuf3, "Job", std::string("m-1"));
    EXPECT_EQ(published.status, pubsub_status::kSent);
    EXPECT_NE(published.packetId, 0);
    EXPECT_TRUE(mProgram.Saw("puback vehicle/jobs"));
    // Our own envelopes never ask for an acknowledgement, so the receiver
    // drops their message id.
    EXPECT_TRUE(mProgram.Saw("received vehicle/jobs job 42 ''"));
    connector.PubSubDisconnect();
    EXPECT_EQ(connector.PubSubSubscribe("vehicle/jobs").status, pubsub_status::kNotOpen);
    EXPECT_EQ(connector.Stop(), kSessionIdle);
}

// --- Calls from the connector's own callback threads ---------------------------

struct RefusalResults {
    SCSessionStatus scSession = kSCSessionConnected;
    SCUrlResult url;
    bool urlAsync = true;
    std::uint32_t subscribe = 1;
    CorvTokenResult token;
    bool tokenAsync = true;
    bool reject = true;
    PersonalizedTokenResult personal;
    bool personalAsync = true;
    bool rejectPersonal = true;
    SocketResult socket;
    bool socketAsync = true;
    PubSubConnectResult connect = kPubSubConnected;
    PubSubResult subscribeTopic;
    PubSubResult unsubscribeTopic;
    PubSubResult publish;
};

RefusalResults CallEverything(Corvane& connector) {
    RefusalResults r;
    std::string token = "t";
    r.scSession = connector.GetSCSessionStatus();
    r.url = connector.GetInvocationUrl(kOid);
    r.urlAsync = connector.GetInvocationUrl(kOid, nullptr);
    r.subscribe = connector.SubscribeTransactionTypeState("tt", nullptr, 1);
    connector.UnsubscribeTransactionTypeState(1, 1);
    r.token = connector.GetToken(kOid);
    r.tokenAsync = connector.GetToken(kOid, nullptr);
    r.reject = connector.RejectToken(kOid, token);
    r.personal = connector.GetPersonalizedToken(kOid, "sso");
    r.personalAsync = connector.GetPersonalizedToken(kOid, "sso", nullptr);
    r.rejectPersonal = connector.RejectPersonalizedToken(kOid, "sso", token);
    r.socket = connector.SocketConnect(kOid, "127.0.0.1", kHttpPort);
    r.socketAsync = connector.SocketConnect(kOid, "127.0.0.1", kHttpPort, nullptr);
    r.connect = connector.PubSubConnect();
    r.subscribeTopic = connector.PubSubSubscribe("t");
    r.unsubscribeTopic = connector.PubSubUnsubscribe("t");
    r.publish = connector.PubSubPublish("t", {1}, 0, Corvane::kPayloadFormatProtobuf3, "s", false);
    connector.PubSubDisconnect();
    return r;
}

// Calls every operation of the connector from inside each kind of callback.
class CallingBack : public CorvTokenCallbackIf,
                    public CorvServiceControllerCallbackIf,
                    public CorvSocketCallbackIf,
                    public Program {
public:
    explicit CallingBack(Corvane*& connector) : mConnector(connector) {}

    void CorvToken(CorvTokenResult&) override { Record("token"); }
    void CorvSCInvocationURL(SCUrlResult) override { Record("url"); }
    void CorvSCSessionStatus(SCSessionStatus) override {}
    void CorvSCActivationState(SCActivationStateUpdate) override {}
    void CorvSCConnectionState(SCConnectionStateUpdate) override {}
    void CorvSocketResult(SocketResult result) override {
        if (result.fd >= 0) {
            ::close(result.fd);
        }
        Record("socket");
    }
    void CorvSubscribeAcknowledgeReceived(const std::string&, SubscriptionStatus, std::uint16_t) override {
        Record("suback");
    }

    std::map<std::string, RefusalResults> Results() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mResults;
    }

private:
    void Record(const std::string& kind) {
        RefusalResults results = CallEverything(*mConnector);
        std::lock_guard<std::mutex> lock(mMutex);
        mResults.emplace(kind, results);
    }

    Corvane*& mConnector;
    std::mutex mMutex;
    std::map<std::string, RefusalResults> mResults;
};

TEST_F(CorvaneE2ETest, EveryOperationIsRefusedOnConnectorCallbackThreads) {
    StartMqtt();
    Corvane* target = nullptr;
    CallingBack callback(target);
    Corvane connector(&callback, &callback);
    target = &connector;
    connector.Start();
    ASSERT_TRUE(callback.WaitStatuses(1));
    ASSERT_TRUE(connector.GetToken(kOid, &callback));
    ASSERT_TRUE(connector.GetInvocationUrl(kOid, &callback));
    ASSERT_TRUE(connector.SocketConnect(kOid, "127.0.0.1", kHttpPort, &callback));
    ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
    connector.PubSubSubscribe("jobs");
    ASSERT_TRUE(WaitFor([&] { return callback.Results().size() == 4; }));

    for (const auto& [kind, r] : callback.Results()) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(r.scSession, kSCSessionRefused);
        EXPECT_EQ(r.url.status, sc_status::kRefusedOnCallbackThread);
        EXPECT_EQ(r.url.operationTypeId, kOid);
        EXPECT_FALSE(r.urlAsync);
        EXPECT_EQ(r.subscribe, 0u);
        EXPECT_EQ(r.token.status, token_status::kRefusedOnCallbackThread);
        EXPECT_EQ(r.token.operationTypeId, kOid);
        EXPECT_FALSE(r.tokenAsync);
        EXPECT_FALSE(r.reject);
        EXPECT_EQ(r.personal.status, personalized_token_status::kRefusedOnCallbackThread);
        EXPECT_FALSE(r.personalAsync);
        EXPECT_FALSE(r.rejectPersonal);
        EXPECT_EQ(r.socket.status, socket_status::kRefusedOnCallbackThread);
        EXPECT_EQ(r.socket.fd, -1);
        EXPECT_FALSE(r.socketAsync);
        EXPECT_EQ(r.connect, kPubSubConnectRefusedOnCallbackThread);
        for (const PubSubResult& result : {r.subscribeTopic, r.unsubscribeTopic, r.publish}) {
            EXPECT_EQ(result.status, pubsub_status::kRefusedOnCallbackThread);
            EXPECT_EQ(result.packetId, 0);
        }
    }
    // UnsubscribeTransactionTypeState is served there: a subscriber may end
    // its subscription from inside its callback.
    const std::vector<std::pair<const char*, int>> fatalLines = {
        {"GetSCSessionStatus", 1},   {"GetInvocationUrl", 2},        {"SubscribeState", 1},
        {"UnsubscribeState", 0},     {"GetToken", 2},                {"RejectToken", 1},
        {"GetPersonalizedToken", 2}, {"RejectPersonalizedToken", 1}, {"SocketConnect", 2},
        {"PubSubConnect", 1},        {"PubSubSubscribe", 1},         {"PubSubUnsubscribe", 1},
        {"PubSubPublish", 1},        {"PubSubDisconnect", 1}};
    for (const auto& [operation, perCallback] : fatalLines) {
        EXPECT_EQ(CountLogged(ara::log::LogLevel::kFatal,
                              std::string(operation) + " called from the callback function, which is not allowed"),
                  4 * perCallback)
            << operation;
    }
    // Nothing reached the daemons on the callbacks' behalf.
    EXPECT_EQ(mTokenDaemon->Requests().size(), 1u);
    // The pub/sub part survived the refused disconnects.
    EXPECT_EQ(connector.PubSubPublish("jobs", {1}, 0, Corvane::kPayloadFormatProtobuf3, "s", false).status,
              pubsub_status::kSent);
    connector.Stop();
}

// --- Failure callbacks on the program's own thread -----------------------------

// Answers each failure callback with a new request of the same kind, as a
// program that tries again would, and records what the connector answered.
class TryingAgain : public Program {
public:
    explicit TryingAgain(Corvane*& connector) : mConnector(connector) {}

    void CorvPublishFailed(const std::string& topic, std::uint16_t id) override {
        Program::CorvPublishFailed(topic, id);
        Answered(mConnector->PubSubPublish(topic, {'a'}, 60, 0, Corvane::kPayloadFormatProtobuf3, "s",
                                           std::string("again")));
    }
    void CorvSubscribeFailed(const std::string& topic, std::uint16_t id) override {
        Program::CorvSubscribeFailed(topic, id);
        Answered(mConnector->PubSubSubscribe(topic));
    }
    std::vector<PubSubResult> Answers() {
        std::lock_guard<std::mutex> lock(mAnswersMutex);
        return mAnswers;
    }

private:
    void Answered(PubSubResult result) {
        std::lock_guard<std::mutex> lock(mAnswersMutex);
        mAnswers.push_back(result);
    }

    Corvane*& mConnector;
    std::mutex mAnswersMutex;
    std::vector<PubSubResult> mAnswers;
};

PubSubResult PublishSmall(Corvane& connector, const std::string& topic) {
    return connector.PubSubPublish(topic, {'x'}, 60, 0, Corvane::kPayloadFormatProtobuf3, "s", std::string("m"));
}

// The storage calls these failures back inside the program's own request,
// with the connector's locks held; a request made from the callback must
// come back refused, not wait for those locks.
TEST_F(CorvaneE2ETest, ARequestFromAFailureCallbackOnTheCallersThreadIsRefusedInsteadOfHanging) {
    struct Case {
        const char* name;
        std::function<void(Corvane&)> fill;  // requests that stay stored unanswered
        std::function<PubSubResult(Corvane&)> request;
        const char* failure;
        const char* refusedLine;
    };
    const std::vector<Case> cases = {
        {"a publish evicted from the full storage publishes again",
         [](Corvane& connector) {
             for (int i = 0; i < 10; ++i) {
                 ASSERT_EQ(PublishSmall(connector, "full/" + std::to_string(i)).status, pubsub_status::kSent);
             }
         },
         [](Corvane& connector) { return PublishSmall(connector, "full/10"); }, "pubfail full/0",
         "PubSubPublish called from the callback function, which is not allowed"},
        {"a subscription cancelled by an unsubscribe of its topic subscribes again",
         [](Corvane& connector) { ASSERT_EQ(connector.PubSubSubscribe("jobs").status, pubsub_status::kSent); },
         [](Corvane& connector) { return connector.PubSubUnsubscribe("jobs"); }, "subfail jobs",
         "PubSubSubscribe called from the callback function, which is not allowed"},
    };
    StartMqtt();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvane* target = nullptr;
        TryingAgain program(target);
        Corvane connector(&program, &program);
        target = &connector;
        connector.Start();
        ASSERT_TRUE(program.WaitStatuses(1));
        ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
        // Nothing the daemon answers arrives from now on: every request
        // stays stored.
        mProxy->Control().Ok(R"({"cmd": "stall", "on": true})");
        c.fill(connector);
        const int refusedBefore = CountLogged(ara::log::LogLevel::kFatal, c.refusedLine);

        PubSubResult result;
        pubsub_testing::ReturnsWithin(20s, c.name, [&] { result = c.request(connector); });
        EXPECT_EQ(result.status, pubsub_status::kSent);
        EXPECT_NE(result.packetId, 0);
        EXPECT_TRUE(program.Saw(c.failure, 0ms));
        const std::vector<PubSubResult> answers = program.Answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, pubsub_status::kRefusedOnCallbackThread);
        EXPECT_EQ(answers[0].packetId, 0);
        EXPECT_EQ(CountLogged(ara::log::LogLevel::kFatal, c.refusedLine), refusedBefore + 1);

        // The program's own thread is served as before once the callback
        // has returned.
        mProxy->Control().Ok(R"({"cmd": "stall", "on": false})");
        EXPECT_EQ(PublishSmall(connector, "after").status, pubsub_status::kSent);
        EXPECT_TRUE(program.Saw("puback after"));
        EXPECT_EQ(connector.Stop(), kSessionIdle);
    }
}

// --- Stalling daemons ------------------------------------------------------------

TEST_F(CorvaneE2ETest, StopReturnsPromptlyWhileTheIdentityDaemonStalls) {
    mWenra->Ok(R"({"cmd": "script", "answers": [{"stall": true}]})");
    Corvane connector(&mProgram, static_cast<CorvPubSubCallbackIf*>(nullptr));
    connector.Start();
    ASSERT_TRUE(mWenra->WaitRequests(1));
    const auto start = Clock::now();
    EXPECT_EQ(connector.Stop(), kSessionIdle);
    EXPECT_LT(Clock::now() - start, 4s) << "not after the 10 s read time-out";
    EXPECT_TRUE(mProgram.Statuses().empty());
}

TEST_F(CorvaneE2ETest, StopAndDestructionReturnPromptlyWhileServiceDaemonsStall) {
    StartMqtt();
    auto connector = std::make_unique<Corvane>(&mProgram, &mProgram);
    connector->Start();
    ASSERT_TRUE(mProgram.WaitStatuses(1));
    ASSERT_EQ(connector->PubSubConnect(), kPubSubConnected);
    mServiceController->Ok(R"({"cmd": "config", "stall": true})");
    mTokenDaemon->Ok(R"({"cmd": "rule", "match": {}, "times": 0, "stall_after": 3})");
    mSocks->Ok(R"({"cmd": "configure", "fault": {"kind": "stall", "stage": "connect"}})");
    mProxy->Control().Ok(R"({"cmd": "stall", "on": true})");

    class Quiet : public CorvServiceControllerCallbackIf, public CorvTokenCallbackIf, public CorvSocketCallbackIf {
    public:
        void CorvSCSessionStatus(SCSessionStatus) override {}
        void CorvSCInvocationURL(SCUrlResult) override {}
        void CorvSCActivationState(SCActivationStateUpdate) override {}
        void CorvSCConnectionState(SCConnectionStateUpdate) override {}
        void CorvToken(CorvTokenResult&) override {}
        void CorvSocketResult(SocketResult result) override {
            if (result.fd >= 0) {
                ::close(result.fd);
            }
        }
    } quiet;
    EXPECT_TRUE(connector->GetInvocationUrl(kOid, &quiet));
    EXPECT_TRUE(connector->GetToken(kOid, &quiet));
    EXPECT_TRUE(connector->SocketConnect(kOid, "127.0.0.1", kHttpPort, &quiet));
    connector->PubSubPublish("t", {1, 2}, 0, Corvane::kPayloadFormatProtobuf3, "s", false);
    // The requests reached the daemons that take them in, and every
    // connector thread waits for an answer that does not come.
    ASSERT_TRUE(mTokenDaemon->WaitRequests(1));
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());

    const auto start = Clock::now();
    EXPECT_EQ(connector->Stop(), kSessionIdle);
    connector.reset();
    EXPECT_LT(Clock::now() - start, 3s);
}

// A daemon that sends the beginning of an answer and then nothing more
// leaves the stream inside a frame. The link is ended once no byte came for
// its read period (10 s) and made again, as a lost one is, so later
// requests are answered; before, each later request only got its time-out.
TEST_F(CorvaneE2ETest, ADaemonLinkStalledInTheMiddleOfAnAnswerIsEndedAndMadeAgain) {
    struct Case {
        std::string name;
        std::function<void()> beforeStart;              // arranges a stall of the session start, or nothing
        // A request whose answer stalls midway; gives the number of the
        // daemon's connection that stalls.
        std::function<int(Corvane&)> stallOnce;
        std::function<int()> connections;  // connections the daemon accepted so far
        std::function<void(Corvane&)> laterRequestAnswered;
    };
    int wenraStalled = 0;
    const auto scConnections = [&] {
        return daemon_sim::JsonInt(mServiceController->Ok(R"({"cmd": "received"})"), "connections");
    };
    const std::vector<Case> cases = {
        {"token daemon", [] {},
         [&](Corvane& connector) {
             EXPECT_EQ(connector.GetToken(kOid).status, token_status::kIssued) << "the link is up";
             mTokenDaemon->Ok(R"({"cmd": "rule", "stall_after": 10})");
             const int link = mTokenDaemon->Status("accepted");
             // Answered with what came, or with its time-out: either is its one answer.
             connector.GetToken(kOid);
             return link;
         },
         [&] { return mTokenDaemon->Status("accepted"); },
         [&](Corvane& connector) {
             const CorvTokenResult result = connector.GetToken(kOid);
             EXPECT_EQ(result.status, token_status::kIssued);
             EXPECT_EQ(result.token, std::string("tok-") + kOid);
         }},
        {"service-controller daemon", [] {},
         [&](Corvane& connector) {
             EXPECT_EQ(connector.GetInvocationUrl(kOid).status, sc_status::kSuccess) << "the link is up";
             mServiceController->Ok(R"({"cmd": "config", "stall_mid_answer": 3})");
             const int link = scConnections();
             connector.GetInvocationUrl(kOid);
             return link;
         },
         scConnections,
         [&](Corvane& connector) {
             const SCUrlResult result = connector.GetInvocationUrl(kOid);
             EXPECT_EQ(result.status, sc_status::kSuccess);
             EXPECT_EQ(result.url, kUrl);
         }},
        {"identity-token daemon",
         [&] {
             mWenra->Ok(R"({"cmd": "script", "answers": [{"stall_after": 5}]})");
             wenraStalled = mWenra->Status("accepted") + 1;
         },
         [&](Corvane&) { return wenraStalled; },
         [&] { return mWenra->Status("accepted"); },
         [&](Corvane& connector) {
             EXPECT_EQ(connector.GetSessionStatus(), kSessionStarted);
             EXPECT_EQ(connector.GetToken(kOid).status, token_status::kIssued);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program;
        Corvane connector(&program, static_cast<CorvPubSubCallbackIf*>(nullptr));
        c.beforeStart();
        connector.Start();
        ASSERT_TRUE(WaitFor([&] { return connector.GetSessionStatus() == kSessionStarted; }, 40s));
        const int stalledOn = c.stallOnce(connector);
        // Generous for a loaded machine; without the remake no new link comes at all.
        EXPECT_TRUE(WaitFor([&] { return c.connections() > stalledOn; }, 40s)) << "the link was not made again";
        c.laterRequestAnswered(connector);
        connector.Stop();
    }
}

// A program may create, use and destroy connectors again and again.
TEST_F(CorvaneE2ETest, ConnectorsCanBeCreatedUsedAndDestroyedRepeatedly) {
    StartMqtt();
    for (int round = 0; round < 3; ++round) {
        Program program;
        Corvane connector(&program, &program);
        connector.Start();
        ASSERT_TRUE(program.WaitStatuses(1)) << round;
        EXPECT_EQ(connector.GetToken(kOid).status, token_status::kIssued) << round;
        ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected) << round;
        connector.PubSubSubscribe("loop");
        ASSERT_TRUE(program.Saw("suback loop 0")) << round;
        connector.PubSubPublish("loop", {'x'}, 60, 0, Corvane::kPayloadFormatProtobuf3, "s", std::string("r"));
        EXPECT_TRUE(program.Saw("received loop x ''")) << round;
        EXPECT_EQ(connector.Stop(), kSessionIdle);
    }
}


// --- Calls back into the connector, from every kind of callback -----------------

// A call from inside a callback the connector delivers returns within this
// bound, whatever it is: served or refused, never waiting for a lock or a
// thread that waits for the callback itself.
constexpr auto kCallBound = 5s;
// The test's own limit for a row; a row still blocked then ends the process
// with a failure instead of waiting for the CI's limit.
constexpr auto kRowLimit = 30s;

// What one callback got back from the connector, in the order of the calls.
struct ReentryRecord {
    std::vector<std::string> returned;  // the calls that returned, in order
    std::chrono::steady_clock::duration longest{};
    SessionStatus status = kSessionIdle;
    CorvTokenResult token;
    SessionStatus start = kSessionIdle;
    SessionStatus startFor = kSessionIdle;
    SessionStatus stop = kSessionIdle;
};

// The program: each callback kind, once armed, calls the connector from
// inside the callback; every callback is counted, so that each request can
// be seen to end exactly once.
class Reentering : public Program,
                   public CorvTokenCallbackIf,
                   public CorvServiceControllerCallbackIf,
                   public CorvSocketCallbackIf {
public:
    // What the armed callback does with the connector.
    using Action = std::function<void(Corvane&, ReentryRecord&)>;

    void Arm(Corvane* connector, std::string kind, Action action) {
        std::lock_guard<std::mutex> lock(mMutex);
        mConnector = connector;
        mArmedKind = std::move(kind);
        mAction = std::move(action);
    }
    int Count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCounts[kind];
    }
    bool Done() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDone;
    }
    // The number of "corvane stop" lines before the program's own Stop.
    std::atomic<int> stopLinesBefore{-1};
    ReentryRecord Record() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecord;
    }
    // The calls made so far, for a row that stays blocked.
    std::string Progress() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string calls;
        for (const auto& call : mProgress) {
            calls += call + " ";
        }
        return calls;
    }

    void CorvaneStatus(SessionStatus status) override {
        Program::CorvaneStatus(status);
        Reached("session " + std::to_string(status));
    }
    void CorvToken(CorvTokenResult&) override { Reached("token"); }
    void CorvSCInvocationURL(SCUrlResult) override { Reached("url"); }
    void CorvSCSessionStatus(SCSessionStatus) override {}
    void CorvSCActivationState(SCActivationStateUpdate) override {}
    void CorvSCConnectionState(SCConnectionStateUpdate) override {}
    void CorvSocketResult(SocketResult result) override {
        if (result.fd >= 0) {
            ::close(result.fd);
        }
        Reached("socket");
    }
    void CorvSubscribeAcknowledgeReceived(const std::string& topic, SubscriptionStatus status,
                                          std::uint16_t id) override {
        Program::CorvSubscribeAcknowledgeReceived(topic, status, id);
        Reached("suback");
    }
    void CorvPublishFailed(const std::string& topic, std::uint16_t id) override {
        Program::CorvPublishFailed(topic, id);
        Reached("pubfail " + topic);
    }

    // Makes one call and notes that it returned and how long it took.
    template <typename Call>
    void Timed(ReentryRecord& record, const std::string& name, Call call) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mProgress.push_back(name + "...");
        }
        const auto start = Clock::now();
        call();
        record.longest = std::max(record.longest, Clock::now() - start);
        record.returned.push_back(name);
        std::lock_guard<std::mutex> lock(mMutex);
        mProgress.back() = name;
    }

private:
    void Reached(const std::string& kind) {
        Corvane* connector = nullptr;
        Action action;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCounts[kind];
            if (kind != mArmedKind || !mAction) {
                return;
            }
            connector = mConnector;
            action = std::move(mAction);
            mAction = nullptr;
        }
        ReentryRecord record;
        const auto finish = [&] {
            std::lock_guard<std::mutex> lock(mMutex);
            mRecord = record;
            mDone = true;
        };
        try {
            action(*connector, record);
        } catch (...) {
            finish();
            throw;
        }
        finish();
    }

    std::mutex mMutex;
    Corvane* mConnector = nullptr;
    std::string mArmedKind;
    Action mAction;
    std::map<std::string, int> mCounts;
    std::vector<std::string> mProgress;
    ReentryRecord mRecord;
    bool mDone = false;
};

// Waits for the condition; a row that has not got there within the test's
// own limit ends the process with a failure, since whatever blocks cannot be
// undone.
void WithinRowLimit(const std::string& what, Reentering& program, const std::function<bool()>& condition) {
    if (!WaitFor(condition, kRowLimit)) {
        ADD_FAILURE() << what << ": still blocked after " << kRowLimit.count() << " s; calls: " << program.Progress();
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
}

// Every operation of the connector, Start, StartFor and Stop included, the
// last ones last.
void CallEveryKind(Reentering& program, Corvane& connector, ReentryRecord& record) {
    program.Timed(record, "GetSessionStatus", [&] { record.status = connector.GetSessionStatus(); });
    program.Timed(record, "GetToken", [&] { record.token = connector.GetToken(kOid); });
    program.Timed(record, "Start", [&] { record.start = connector.Start(); });
    program.Timed(record, "StartFor", [&] { record.startFor = connector.StartFor("b", Alias{7, 8, 9}); });
    program.Timed(record, "Stop", [&] { record.stop = connector.Stop(); });
}

TEST_F(CorvaneE2ETest, EveryCallFromInsideACallbackReturnsAndEveryRequestEndsOnce) {
    struct Row {
        const char* name;
        const char* kind;  // the callback that calls back, as Reentering counts it
        bool pubSub;       // needs the MQTT proxy
        // Brings the armed callback about; returns once the request is made.
        std::function<void(Corvane&, Reentering&)> trigger;
        // What a served GetSessionStatus may see from there.
        std::vector<SessionStatus> statuses;
        // What the callback does instead of calling every operation.
        Reentering::Action action = {};
    };
    // A program that hands the callback's work to another of its threads
    // and waits for it, while that thread is in a pub/sub call itself.
    const Reentering::Action handOver = [](Corvane& connector, ReentryRecord& record) {
        const auto begin = Clock::now();
        std::thread other([&] { record.token.status = PublishSmall(connector, "other").status; });
        other.join();
        record.longest = Clock::now() - begin;
        record.returned.push_back("publish of another thread");
    };
    const Reentering::Action throwing = [](Corvane&, ReentryRecord&) {
        throw std::runtime_error("the program's callback failed");
    };
    const auto start = [](Corvane& connector, Reentering&) { connector.Start(); };
    const auto started = [](Corvane& connector, Reentering& program) {
        connector.Start();
        WithinRowLimit("session start", program, [&] { return program.Count("session 2") == 1; });
    };
    // The callback reads the status, stops, or has another thread of the
    // program start, once a Stop of the program's own thread is under way
    // and waits for the thread of the callback.
    enum class DuringStop { kReadStatus, kStop, kStartElsewhere };
    std::thread starter;
    std::atomic<bool> startReturned{false};
    const auto whileStopRuns = [&](Reentering& program, DuringStop what) -> Reentering::Action {
        return [&program, what, &starter, &startReturned](Corvane& connector, ReentryRecord& record) {
            const bool stopping = WaitFor(
                [&] {
                    const int before = program.stopLinesBefore.load();
                    return before >= 0 && CountLogged(ara::log::LogLevel::kDebug, "corvane stop") > before;
                },
                kRowLimit);
            EXPECT_TRUE(stopping && lumo_test::WaitUntilOtherThreadsSleep());
            record.returned.push_back("waited");
            const auto begin = Clock::now();
            switch (what) {
            case DuringStop::kReadStatus:
                record.status = connector.GetSessionStatus();
                record.returned.push_back("GetSessionStatus");
                break;
            case DuringStop::kStop:
                record.stop = connector.Stop();
                record.returned.push_back("Stop");
                break;
            case DuringStop::kStartElsewhere:
                // That Start waits until the stop has finished, and the stop
                // waits for this callback: never two sessions at once.
                starter = std::thread([&connector, &startReturned] {
                    connector.Start();
                    startReturned = true;
                });
                EXPECT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());
                record.returned.push_back(startReturned ? "Start returned during the stop" : "Start waited");
                break;
            }
            record.longest = Clock::now() - begin;
        };
    };
    const std::vector<SessionStatus> anyStatus = {kSessionIdle, kSessionStarting, kSessionStarted};
    const auto stopMeanwhile = [](Corvane& connector, Reentering& program) {
        connector.Start();
        WithinRowLimit("callback reached", program, [&] { return program.Count("session 2") == 1; });
        program.stopLinesBefore = CountLogged(ara::log::LogLevel::kDebug, "corvane stop");
        pubsub_testing::ReturnsWithin(kRowLimit, "Stop", [&] { connector.Stop(); });
    };
    const std::vector<Row> rows = {
        {"the session callback on the start thread", "session 2", false, start, anyStatus},
        {"the session callback of StartFor with a new identity, on the caller's thread", "session 0", false,
         [](Corvane& connector, Reentering& program) {
             connector.StartFor("a", Alias{1, 2, 3});
             WithinRowLimit("first identity", program, [&] { return program.Count("session 2") == 1; });
             pubsub_testing::ReturnsWithin(kRowLimit, "StartFor with a new identity",
                                           [&] { connector.StartFor("a", Alias{1, 2, 4}); });
         },
         {kSessionIdle}},
        {"the session callback of a lost identity, on the monitoring thread", "session 1", false,
         [this](Corvane& connector, Reentering& program) {
             connector.Start();
             WithinRowLimit("session start", program, [&] { return program.Count("session 2") == 1; });
             ASSERT_TRUE(WaitFor([&] { return mWenra->Status("held") == 1; }));
             mWenra->Ok(R"({"cmd": "drop"})");
         },
         anyStatus},
        {"a token callback", "token", false,
         [&](Corvane& connector, Reentering& program) {
             started(connector, program);
             ASSERT_TRUE(connector.GetToken(kOid, &program));
         },
         {kSessionStarted}},
        {"a URL callback", "url", false,
         [&](Corvane& connector, Reentering& program) {
             started(connector, program);
             ASSERT_TRUE(connector.GetInvocationUrl(kOid, &program));
         },
         {kSessionStarted}},
        {"a socket callback", "socket", false,
         [&](Corvane& connector, Reentering& program) {
             started(connector, program);
             ASSERT_TRUE(connector.SocketConnect(kOid, "127.0.0.1", kHttpPort, &program));
         },
         {kSessionStarted}},
        {"a pub/sub acknowledgement on the MQTT reader", "suback", true,
         [&](Corvane& connector, Reentering& program) {
             started(connector, program);
             ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
             ASSERT_EQ(connector.PubSubSubscribe("jobs").status, pubsub_status::kSent);
         },
         {kSessionStarted}},
        {"an eviction on the program's own thread, inside its publish", "pubfail full/0", true,
         [&](Corvane& connector, Reentering& program) {
             started(connector, program);
             ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
             mProxy->Control().Ok(R"({"cmd": "stall", "on": true})");
             for (int i = 0; i < 10; ++i) {
                 ASSERT_EQ(PublishSmall(connector, "full/" + std::to_string(i)).status, pubsub_status::kSent);
             }
             pubsub_testing::ReturnsWithin(kRowLimit, "the evicting publish",
                                           [&] { PublishSmall(connector, "full/10"); });
         },
         {kSessionStarted}},
        {"an eviction callback that throws, inside the program's publish", "pubfail full/0", true,
         [&](Corvane& connector, Reentering& program) {
             started(connector, program);
             ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
             mProxy->Control().Ok(R"({"cmd": "stall", "on": true})");
             for (int i = 0; i < 10; ++i) {
                 ASSERT_EQ(PublishSmall(connector, "full/" + std::to_string(i)).status, pubsub_status::kSent);
             }
             // What the callback throws is logged and goes no further: the
             // publish returns as usual.
             const int loggedBefore =
                 CountLogged(ara::log::LogLevel::kError, "callback CorvPublishFailed threw, ignored: the program's callback failed");
             pubsub_testing::ReturnsWithin(kRowLimit, "the evicting publish", [&] {
                 EXPECT_NO_THROW(PublishSmall(connector, "full/10"));
             });
             EXPECT_EQ(CountLogged(ara::log::LogLevel::kError,
                                   "callback CorvPublishFailed threw, ignored: the program's callback failed"),
                       loggedBefore + 1);
             // The evicted publish has left the storage: the next store
             // evicts the next one, and the first is not reported again.
             pubsub_testing::ReturnsWithin(kRowLimit, "the next publish",
                                           [&] { PublishSmall(connector, "full/11"); });
             EXPECT_EQ(program.Count("pubfail full/1"), 1);
         },
         {}, throwing},
        {"an eviction callback that waits for a publish of another thread", "pubfail full/0", true,
         [&](Corvane& connector, Reentering& program) {
             started(connector, program);
             ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
             mProxy->Control().Ok(R"({"cmd": "stall", "on": true})");
             for (int i = 0; i < 10; ++i) {
                 ASSERT_EQ(PublishSmall(connector, "full/" + std::to_string(i)).status, pubsub_status::kSent);
             }
             pubsub_testing::ReturnsWithin(kRowLimit, "the evicting publish",
                                           [&] { PublishSmall(connector, "full/10"); });
         },
         {}, handOver},
        {"the session callback reads the status while Stop joins its thread", "session 2", false, stopMeanwhile,
         anyStatus},
        {"the session callback calls Stop while Stop joins its thread", "session 2", false, stopMeanwhile, {}},
        {"another thread starts while Stop joins the session callback's thread", "session 2", false, stopMeanwhile,
         {}},
    };
    // The rows of a Stop under way: their callback waits for it.
    const std::vector<std::pair<std::string, DuringStop>> duringStop = {
        {"the session callback reads the status while Stop joins its thread", DuringStop::kReadStatus},
        {"the session callback calls Stop while Stop joins its thread", DuringStop::kStop},
        {"another thread starts while Stop joins the session callback's thread", DuringStop::kStartElsewhere}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.pubSub && !mProxy) {
            StartMqtt();
        }
        if (mProxy) {
            mProxy->Control().Ok(R"({"cmd": "stall", "on": false})");
        }
        const auto refused = [](const std::string& operation) {
            return CountLogged(ara::log::LogLevel::kFatal,
                               operation + " called from the callback function, which is not allowed");
        };
        std::map<std::string, int> refusedBefore;
        for (const char* operation : {"Start", "StartFor", "Stop"}) {
            refusedBefore[operation] = refused(operation);
        }
        bool everyKind = true;  // calls every operation, not only a status read or Stop
        bool stopInside = false;
        bool startElsewhere = false;
        startReturned = false;
        Reentering program;
        auto connector = std::make_unique<Corvane>(&program, &program);
        Reentering::Action action = [&program](Corvane& c, ReentryRecord& r) { CallEveryKind(program, c, r); };
        if (row.action) {
            action = row.action;
            everyKind = false;
        }
        for (const auto& [name, what] : duringStop) {
            if (name == row.name) {
                action = whileStopRuns(program, what);
                everyKind = false;
                stopInside = what == DuringStop::kStop;
                startElsewhere = what == DuringStop::kStartElsewhere;
            }
        }
        program.Arm(connector.get(), row.kind, action);
        row.trigger(*connector, program);
        WithinRowLimit(row.name, program, [&] { return program.Done(); });
        const ReentryRecord record = program.Record();
        EXPECT_LT(record.longest, kCallBound) << program.Progress();
        if (everyKind) {
            EXPECT_THAT(record.returned, ElementsAre("GetSessionStatus", "GetToken", "Start", "StartFor", "Stop"));
            EXPECT_THAT(row.statuses, ::testing::Contains(record.status));
            EXPECT_EQ(record.token.status, token_status::kRefusedOnCallbackThread);
            // Refused, they leave the session as it was.
            EXPECT_EQ(record.start, record.status);
            EXPECT_EQ(record.startFor, record.status);
            EXPECT_EQ(record.stop, record.status);
            for (const char* operation : {"Start", "StartFor", "Stop"}) {
                EXPECT_EQ(refused(operation), refusedBefore[operation] + 1) << operation;
            }
        } else if (stopInside) {
            EXPECT_EQ(refused("Stop"), refusedBefore["Stop"] + 1);
        } else if (startElsewhere) {
            EXPECT_THAT(record.returned, ElementsAre("waited", "Start waited"));
            pubsub_testing::ReturnsWithin(kRowLimit, "Start of another thread", [&] { starter.join(); });
            // It started a session of its own once the stop had finished.
            WithinRowLimit("the new session", program, [&] { return program.Count("session 2") == 2; });
        } else if (!row.action) {
            EXPECT_THAT(row.statuses, ::testing::Contains(record.status));
        } else if (!record.returned.empty()) {
            // The other thread's publish is served, not refused.
            EXPECT_EQ(record.token.status, pubsub_status::kSent);
        }
        // The program's own thread is served as before, stops the session
        // and destroys the connector.
        pubsub_testing::ReturnsWithin(kRowLimit, "Stop from the program's thread", [&] { connector->Stop(); });
        EXPECT_EQ(connector->GetSessionStatus(), kSessionIdle);
        pubsub_testing::ReturnsWithin(kRowLimit, "destruction", [&] { connector.reset(); });
        // Nothing more arrives once the connector is gone: the request ended once.
        EXPECT_EQ(program.Count(row.kind), startElsewhere ? 2 : 1) << row.kind;
    }
}


// --- No callback under a connector lock; every call returns -------------------

namespace lock_rule {

// Callbacks of one program object, recorded in the order they were entered;
// a hook runs inside each, after the record (to wait for a mutex of the
// program, or to throw).
class Hooked {
public:
    using Hook = std::function<void(const std::string& event)>;

    void SetHook(Hook hook) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHook = std::move(hook);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    bool Saw(const std::string& event, std::chrono::milliseconds timeout = 10s) {
        return WaitFor(
            [&] {
                const auto events = Events();
                return std::find(events.begin(), events.end(), event) != events.end();
            },
            timeout);
    }
    int Count(const std::string& event) {
        const auto events = Events();
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    // The last event that begins with prefix, or "".
    std::string Last(const std::string& prefix) {
        const auto events = Events();
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) {
                return *it;
            }
        }
        return "";
    }

protected:
    void Called(const std::string& event) {
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(event);
            hook = mHook;
        }
        if (hook) {
            hook(event);
        }
    }

private:
    std::mutex mMutex;
    Hook mHook;
    std::vector<std::string> mEvents;
};

class Subscriber : public CorvServiceControllerCallbackIf, public Hooked {
public:
    void CorvSCSessionStatus(SCSessionStatus status) override { Called("sc-session " + std::to_string(status)); }
    void CorvSCInvocationURL(SCUrlResult result) override { Called("url " + std::to_string(result.status)); }
    void CorvSCActivationState(SCActivationStateUpdate) override { Called("activation"); }
    void CorvSCConnectionState(SCConnectionStateUpdate update) override {
        Called("connection " + std::to_string(update.connectionState));
    }
};

class HookedProgram : public CorvSessionCallbackIf,
                      public CorvPubSubCallbackV2If,
                      public CorvTokenCallbackIf,
                      public CorvSocketCallbackIf,
                      public Hooked {
public:
    void CorvaneStatus(SessionStatus status) override { Called("session " + std::to_string(status)); }
    void CorvPubSubConnectionState(PubSubConnectionState state) override {
        Called("pubsub-state " + std::to_string(state));
    }
    void CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>&,
                             const std::string&) override {
        Called("received " + topic);
    }
    void CorvPublishAcknowledgeReceived(const std::string& topic, std::uint16_t) override { Called("puback " + topic); }
    void CorvSubscribeAcknowledgeReceived(const std::string& topic, SubscriptionStatus, std::uint16_t) override {
        Called("suback " + topic);
    }
    void CorvUnsubscribeAcknowledgeReceived(const std::string& topic, std::uint16_t) override {
        Called("unsuback " + topic);
    }
    void CorvPublishFailed(const std::string& topic, std::uint16_t) override { Called("pubfail " + topic); }
    void CorvSubscribeFailed(const std::string& topic, std::uint16_t) override { Called("subfail " + topic); }
    void CorvUnsubscribeFailed(const std::string& topic, std::uint16_t) override { Called("unsubfail " + topic); }
    void CorvToken(CorvTokenResult& result) override { Called("token " + std::to_string(result.status)); }
    void CorvSocketResult(SocketResult result) override {
        if (result.fd >= 0) {
            ::close(result.fd);
        }
        Called("socket " + std::to_string(result.status));
    }

    // A subscriber that lives as long as this program: a row's connector
    // may call a subscription's callback until the connector has stopped (a
    // late answer to the subscribe, say), also after the row returned or
    // failed an assertion, so no callback may go with the row.
    Subscriber& NewSubscriber() {
        mSubscribers.push_back(std::make_unique<Subscriber>());
        return *mSubscribers.back();
    }
    // The hooks of the program and of its subscribers let go: they may use
    // what the row made, which is gone with it.
    void EndHooks() {
        SetHook(nullptr);
        for (const auto& subscriber : mSubscribers) {
            subscriber->SetHook(nullptr);
        }
    }

private:
    std::vector<std::unique_ptr<Subscriber>> mSubscribers;
};

// A mutex of the program that a callback waits for while another thread of
// the program holds it and calls the connector.
struct ProgramMutex {
    std::mutex mutex;
    std::atomic<int> waiting{0};

    // A hook: the first event equal to `event` waits for the mutex.
    Hooked::Hook WaitOn(const std::string& event) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        return [this, event, once](const std::string& called) {
            if (called == event && !once->exchange(true)) {
                ++waiting;
                const std::lock_guard<std::mutex> lock(mutex);
            }
        };
    }
    bool CallbackWaits() { return WaitFor([&] { return waiting.load() > 0; }, kRowLimit); }
};

// Pins this thread, and the connector threads it starts from now on (they
// inherit its set), to one core for its life: races between threads then
// turn on the scheduler's switches, as on a loaded one-core machine.
class OneCore {
public:
    OneCore() {
        ::sched_getaffinity(0, sizeof(mBefore), &mBefore);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mBefore)) {
                CPU_SET(cpu, &one);
                mCpu = cpu;
                break;
            }
        }
        mPinned = ::sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneCore() { ::sched_setaffinity(0, sizeof(mBefore), &mBefore); }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;
    bool Pinned() const { return mPinned; }
    int Cpu() const { return mCpu; }

private:
    cpu_set_t mBefore;
    int mCpu = 0;
    bool mPinned = false;
};

// A subscriber the program frees right after its unsubscribe: a call of it
// that comes after the unsubscribe returned is a use after free (which the
// sanitizer build reports), or, should the memory still hold it, counted.
class Freed : public CorvServiceControllerCallbackIf {
public:
    Freed(const std::atomic<bool>& returned, std::atomic<int>& afterReturn, std::atomic<int>& sessionCalls)
        : mReturned(returned), mAfterReturn(afterReturn), mSessionCalls(sessionCalls) {}
    void CorvSCSessionStatus(SCSessionStatus) override {
        ++mSessionCalls;
        Called();
    }
    void CorvSCInvocationURL(SCUrlResult) override { Called(); }
    void CorvSCActivationState(SCActivationStateUpdate) override { Called(); }
    void CorvSCConnectionState(SCConnectionStateUpdate) override { Called(); }

private:
    void Called() {
        if (mReturned.load()) {
            ++mAfterReturn;
        }
    }
    const std::atomic<bool>& mReturned;
    std::atomic<int>& mAfterReturn;
    std::atomic<int>& mSessionCalls;
};

// How much of a wait of the row's threads, all on one core (OneCore), the
// machine took: the time they waited for a processor (the kernel counts it
// per thread, /proc/self/task/*/schedstat) while the core ran other
// processes (its busy time in /proc/stat, less what this process's threads
// ran). Either alone is not the machine's: on one core the threads wait for
// each other too, and the core may run the simulators while the threads
// wait for them; the smaller of the two is taken. Threads that end meanwhile
// drop out of both sums, so it errs short. Given the thread that the wait
// is for (its id, 0 while unknown), only that thread's wait for a processor
// counts: one stuck on its own (asleep, blocked) waits for none, whatever
// the other threads wait.
class MachineTime {
public:
    struct Figures {
        Clock::duration machine;  // the machine's part of the wait
        Clock::duration queued;   // the threads waited for a processor, in all
        Clock::duration others;   // the core ran other processes
    };

    explicit MachineTime(int cpu, const std::atomic<long>* waitedFor = nullptr)
        : mCpu(cpu), mWaitedFor(waitedFor), mStart(Read(cpu)) {}

    // Of a wait of length waited, begun when this was made.
    Figures Of(Clock::duration waited) const {
        const Sample now = Read(mCpu);
        long long queued = 0;
        long long ran = 0;
        const long only = mWaitedFor != nullptr ? mWaitedFor->load() : 0;
        for (const auto& [thread, times] : now.threads) {
            const auto start = mStart.threads.find(thread);
            // A new thread, or one whose id was taken again, counts from nothing.
            const bool fresh = start == mStart.threads.end() || start->second.ran > times.ran;
            if (only == 0 || thread == only) {
                queued += fresh ? times.queued : times.queued - start->second.queued;
            }
            ran += fresh ? times.ran : times.ran - start->second.ran;
        }
        const auto nanoseconds = [&](long long count) {
            return std::min<Clock::duration>(
                std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::max(count, 0LL))), waited);
        };
        Figures figures;
        figures.queued = nanoseconds(queued);
        figures.others = nanoseconds(now.coreBusy - mStart.coreBusy - ran);
        figures.machine = std::min(figures.queued, figures.others);
        return figures;
    }

private:
    struct Times {
        long long ran = 0;
        long long queued = 0;
    };
    struct Sample {
        std::map<long, Times> threads;
        long long coreBusy = 0;  // ns
    };

    static Sample Read(int cpu) {
        Sample sample;
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            while (const dirent* task = ::readdir(tasks)) {
                const long thread = std::strtol(task->d_name, nullptr, 10);
                if (thread <= 0) {
                    continue;
                }
                const std::string path = std::string("/proc/self/task/") + task->d_name + "/schedstat";
                if (std::FILE* stats = std::fopen(path.c_str(), "r")) {  // else ended meanwhile
                    Times times;
                    if (std::fscanf(stats, "%lld %lld", &times.ran, &times.queued) == 2) {
                        sample.threads[thread] = times;
                    }
                    std::fclose(stats);
                }
            }
            ::closedir(tasks);
        }
        if (std::FILE* stat = std::fopen("/proc/stat", "r")) {
            const std::string name = "cpu" + std::to_string(cpu);
            char line[512];
            while (std::fgets(line, sizeof line, stat) != nullptr) {
                char first[32] = {};
                // user nice system idle iowait irq softirq steal
                long long ticks[8] = {};
                if (std::sscanf(line, "%31s %lld %lld %lld %lld %lld %lld %lld %lld", first, &ticks[0], &ticks[1],
                                &ticks[2], &ticks[3], &ticks[4], &ticks[5], &ticks[6], &ticks[7]) == 9 &&
                    name == first) {
                    const long long busy = ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7];
                    sample.coreBusy = busy * (1000000000LL / ::sysconf(_SC_CLK_TCK));
                    break;
                }
            }
            std::fclose(stat);
        }
        return sample;
    }

    int mCpu;
    const std::atomic<long>* mWaitedFor;
    Sample mStart;
};

// Runs its work when it goes, on every way out of a scope (an ASSERT's too).
class AtExit {
public:
    explicit AtExit(std::function<void()> work) : mWork(std::move(work)) {}
    ~AtExit() { mWork(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    std::function<void()> mWork;
};

}  // namespace lock_rule

// A row of the callback tables: run gets a connector with a fresh program,
// which the table's runner stops and destroys afterwards.
struct CallbackRow {
    std::string name;
    bool pubSub;  // needs the broker
    std::function<void(Corvane&, lock_rule::HookedProgram&)> run;
};

// A row's connector started, its session seen.
void StartedRow(Corvane& connector, lock_rule::HookedProgram& program) {
    connector.Start();
    ASSERT_TRUE(program.Saw("session 2")) << "the session starts";
}

// `call` returns within a row's limit; a call still blocked ends the run
// with `what`.
void ReturnsWithinRowLimit(const std::string& what, const std::function<void()>& call) {
    pubsub_testing::ReturnsWithin(kRowLimit, what, call);
}

// A subscription a row left live may be told of a change right up to the
// stop (a late answer to its subscribe, say): each one the daemon holds is
// told a connection state now, and the row's callbacks must still be there
// to take it. Waited for until read, so that the report comes before the
// stop; a connection that is down has nothing to read.
void CorvaneE2ETest::TellOpenSubscriptions() {
    const std::string open = mServiceController->Ok(R"({"cmd": "subscriptions"})");
    const std::regex id("\"([0-9]+)\": ");
    for (auto it = std::sregex_iterator(open.begin(), open.end(), id); it != std::sregex_iterator(); ++it) {
        const std::string read =
            "CorvServiceControllerClientImpl::HandleConnectionStateResp status 1 id " + (*it)[1].str();
        const int before = CountLogged(ara::log::LogLevel::kDebug, read);
        const std::string sent = mServiceController->Ok(R"({"cmd": "push_connection", "request_id": )" +
                                                        (*it)[1].str() + R"(, "status": 1, "state": 4})");
        if (sent.find("\"sent\": 0") != std::string::npos) {
            continue;
        }
        WaitFor([&] { return CountLogged(ara::log::LogLevel::kDebug, read) > before; }, 10s);
    }
}

void CorvaneE2ETest::RunCallbackRows(const std::vector<CallbackRow>& rows) {
    for (const CallbackRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.pubSub && !mProxy) {
            StartMqtt();
        }
        lock_rule::HookedProgram program;
        auto connector = std::make_unique<Corvane>(static_cast<CorvPubSubCallbackV2If*>(&program), &program);
        row.run(*connector, program);
        program.EndHooks();
        TellOpenSubscriptions();
        if (connector->GetSessionStatus() == kSessionStarted) {
            // The newest report is the one the program keeps.
            EXPECT_TRUE(WaitFor([&] { return program.Last("session") == "session 2"; }));
        }
        pubsub_testing::ReturnsWithin(kRowLimit, "Stop from the program's thread", [&] { connector->Stop(); });
        pubsub_testing::ReturnsWithin(kRowLimit, "destruction", [&] { connector.reset(); });
        mServiceController->Ok(R"({"cmd": "config", "ornal_on_connect": true})");
    }
}

// Each row is a way a callback could meet a lock of the connector or end
// the process. Every call of a row returns within its bound (a call still
// blocked ends the run with the call's name), no older status reaches a
// callback after a newer one, and the process does not abort: a callback
// made or a delivering thread joined under a connector lock aborts it in
// this build, with the lock's name.
TEST_F(CorvaneE2ETest, EveryCallbackComesWithNoLockHeldAndEveryCallReturns) {
    using lock_rule::HookedProgram;
    using lock_rule::ProgramMutex;
    using lock_rule::Subscriber;
    const auto started = &StartedRow;
    const auto returns = &ReturnsWithinRowLimit;
    const std::vector<CallbackRow> rows = {
        {"an unsubscribe waits, holding no lock, for the state callback that waits for a mutex of the program", false,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             Subscriber& subscriber = program.NewSubscriber();
             const std::uint32_t requestId = connector.SubscribeTransactionTypeState("tt", &subscriber, 7);
             ASSERT_NE(requestId, 0u);
             ASSERT_TRUE(WaitFor([&] { return !subscriber.Last("connection").empty(); }, 10s));
             ProgramMutex held;
             std::unique_lock<std::mutex> lock(held.mutex);
             subscriber.SetHook(held.WaitOn("connection 3"));
             mServiceController->Ok(R"({"cmd": "push_connection", "transaction_type": "tt", "status": 1, "state": 4})");
             ASSERT_TRUE(held.CallbackWaits());
             // Made on another thread: the program must not hold a lock its
             // callback takes while it unsubscribes.
             std::atomic<bool> unsubscribed{false};
             std::thread unsubscribing([&] {
                 EXPECT_TRUE(connector.UnsubscribeTransactionTypeState(requestId, 7));
                 unsubscribed = true;
             });
             ASSERT_TRUE(WaitFor(
                 [&] {
                     return CountLogged(ara::log::LogLevel::kDebug,
                                        "CorvServiceControllerClientImpl::UnsubscribeState inserted jobs 1") == 1;
                 },
                 kRowLimit));
             // The thread holding the mutex goes on calling the connector
             // while the unsubscribe waits for the callback (whose listener
             // delivers the answers once the callback has returned).
             Subscriber& other = program.NewSubscriber();
             returns("a subscribe while the unsubscribe waits",
                     [&] { EXPECT_NE(connector.SubscribeTransactionTypeState("tt-other", &other, 8), 0u); });
             returns("GetSCSessionStatus while the unsubscribe waits", [&] { connector.GetSCSessionStatus(); });
             EXPECT_FALSE(unsubscribed.load()) << "the unsubscribe returned while its callback ran";
             lock.unlock();
             returns("the unsubscribe", [&] { unsubscribing.join(); });
             EXPECT_TRUE(unsubscribed.load());
             returns("Stop", [&] { connector.Stop(); });
         }},
        {"a disconnect while a receive callback waits for the publisher's mutex", true,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
             ASSERT_EQ(connector.PubSubSubscribe("loop").status, pubsub_status::kSent);
             ASSERT_TRUE(program.Saw("suback loop"));
             ProgramMutex held;
             std::unique_lock<std::mutex> lock(held.mutex);
             program.SetHook(held.WaitOn("received loop"));
             ASSERT_EQ(connector.PubSubPublish("loop", {1}, 60, 0, Corvane::kPayloadFormatProtobuf3, "s", false).status,
                       pubsub_status::kSent);
             ASSERT_TRUE(held.CallbackWaits());
             std::atomic<bool> disconnected{false};
             std::thread disconnecting([&] {
                 connector.PubSubDisconnect();
                 disconnected = true;
             });
             // The publisher goes on publishing, holding the mutex, until the
             // pub/sub part is gone: no call of it may wait for the
             // disconnect, which waits for the receive callback.
             returns("the publishes of the thread the receive callback waits for", [&] {
                 while (connector.PubSubPublish("other", {2}, 60, 0, Corvane::kPayloadFormatProtobuf3, "s", false)
                            .status != pubsub_status::kNotOpen) {
                     std::this_thread::yield();
                 }
             });
             lock.unlock();
             returns("the disconnect", [&] { disconnecting.join(); });
             EXPECT_TRUE(disconnected);
         }},
        {"StartFor's idle report while another thread calls Start", false,
         [&](Corvane& connector, HookedProgram& program) {
             connector.StartFor("a", Alias{1, 2, 3});
             ASSERT_TRUE(program.Saw("session 2"));
             ProgramMutex held;
             program.SetHook(held.WaitOn("session 0"));
             std::atomic<bool> holding{false};
             std::thread other([&] {
                 const std::lock_guard<std::mutex> lock(held.mutex);
                 holding = true;
                 ASSERT_TRUE(held.CallbackWaits());
                 returns("Start of the thread the idle report waits for", [&] { connector.Start(); });
             });
             ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
             returns("StartFor with a new identity", [&] { connector.StartFor("a", Alias{1, 2, 4}); });
             returns("the other thread", [&] { other.join(); });
             EXPECT_EQ(program.Events().front(), "session 2");
             EXPECT_EQ(program.Events().at(1), "session 0");
         }},
        {"a service-controller session report overtaken during its delivery", false,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             Subscriber& first = program.NewSubscriber();
             Subscriber& second = program.NewSubscriber();
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt1", &first, 1), 0u);
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt2", &second, 2), 0u);
             ASSERT_TRUE(WaitFor([&] { return !second.Last("connection").empty(); }, 10s));
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 0})");
             ASSERT_TRUE(second.Saw("sc-session 1"));
             // The "up" reaches the first subscriber, which takes its time:
             // meanwhile the link goes down, found by a write on another
             // thread, and is reported.
             first.SetHook([&, once = std::make_shared<std::atomic<bool>>(false)](const std::string& event) {
                 if (event == "sc-session 0" && !once->exchange(true)) {
                     // Until the second subscriber has heard of the loss, or
                     // for 5 s when that report waits for this one.
                     WaitFor([&] { return second.Count("sc-session 1") == 2; }, 5s);
                 }
             });
             mServiceController->Ok(R"({"cmd": "config", "ornal_on_connect": null})");
             // The "up" of the start may have come twice (the report and the
             // first answer's initial status): this one is the next.
             const int ups = first.Count("sc-session 0");
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 1})");
             ASSERT_TRUE(WaitFor([&] { return first.Count("sc-session 0") > ups; }, 10s));
             mServiceController->Ok(R"({"cmd": "drop"})");
             Subscriber& urls = program.NewSubscriber();
             WaitFor(
                 [&] {
                     connector.GetInvocationUrl(kOid, &urls);
                     return connector.GetSCSessionStatus() == kSCSessionNotConnected;
                 },
                 10s);
             ASSERT_TRUE(WaitFor([&] { return second.Last("sc-session") == "sc-session 1" &&
                                              first.Last("sc-session") == "sc-session 1"; },
                                 10s));
             returns("Stop", [&] { connector.Stop(); });
             // Nothing came after: the newest report is the one they keep.
             EXPECT_EQ(first.Last("sc-session"), "sc-session 1");
             EXPECT_EQ(second.Last("sc-session"), "sc-session 1");
         }},
        {"a publish, a subscribe and an unsubscribe that find the pub/sub connection lost after a reconnection",
         true,
         [&](Corvane&, HookedProgram&) {
             struct Call {
                 std::string name;
                 std::function<PubSubResult(Corvane&)> call;
             };
             const std::vector<Call> calls = {
                 {"PubSubPublish",
                  [](Corvane& connector) {
                      return connector.PubSubPublish("other", {2}, 60, 0, Corvane::kPayloadFormatProtobuf3, "s", false);
                  }},
                 {"PubSubSubscribe", [](Corvane& connector) { return connector.PubSubSubscribe("other"); }},
                 {"PubSubUnsubscribe", [](Corvane& connector) { return connector.PubSubUnsubscribe("other"); }},
             };
             for (const Call& each : calls) {
                 SCOPED_TRACE(each.name);
                 HookedProgram program;
                 auto connector =
                     std::make_unique<Corvane>(static_cast<CorvPubSubCallbackV2If*>(&program), &program);
                 started(*connector, program);
                 ASSERT_EQ(connector->PubSubConnect(), kPubSubConnected);
                 // The program's mutex, held by this thread from here on: the
                 // "reconnected" callback of the first reconnection waits for
                 // it, then the reader's receive callback on the new link.
                 ProgramMutex held;
                 std::unique_lock<std::mutex> lock(held.mutex);
                 program.SetHook([reconnected = held.WaitOn("pubsub-state 0"),
                                  received = held.WaitOn("received loop")](const std::string& event) {
                     reconnected(event);
                     received(event);
                 });
                 mProxy->Control().Ok(R"({"cmd": "drop"})");
                 ASSERT_TRUE(held.CallbackWaits()) << "the first reconnection is reported";
                 ASSERT_EQ(connector->PubSubSubscribe("loop").status, pubsub_status::kSent);
                 ASSERT_TRUE(program.Saw("suback loop"));
                 ASSERT_EQ(
                     connector->PubSubPublish("loop", {1}, 60, 0, Corvane::kPayloadFormatProtobuf3, "s", false).status,
                     pubsub_status::kSent);
                 ASSERT_TRUE(WaitFor([&] { return held.waiting.load() == 2; }, kRowLimit))
                     << "the reader is in the receive callback";
                 // The reader cannot see the proxy go: the thread holding the
                 // mutex finds the loss by its own writes.
                 mProxy->Control().Ok(R"({"cmd": "drop"})");
                 returns(each.name + " of the thread the callbacks wait for, until one finds the loss", [&] {
                     while (each.call(*connector).status == pubsub_status::kSent) {
                         std::this_thread::yield();
                     }
                 });
                 lock.unlock();
                 EXPECT_TRUE(WaitFor([&] { return program.Count("pubsub-state 0") == 2; }, kRowLimit))
                     << "connected again";
                 returns("destruction", [&] { connector.reset(); });
             }
         }},
        {"a connect after a refused one, which replaces the refused connection", true,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             mProxy->Control().Ok(R"({"cmd": "refuse", "code": 5})");
             EXPECT_EQ(connector.PubSubConnect(), kPubSubConnectRefused);
             mProxy->Control().Ok(R"({"cmd": "refuse", "code": 0})");
             returns("the second connect", [&] { EXPECT_EQ(connector.PubSubConnect(), kPubSubConnected); });
             ASSERT_EQ(connector.PubSubSubscribe("loop").status, pubsub_status::kSent);
             EXPECT_TRUE(program.Saw("suback loop"));
         }},
        {"200 connects, each right after a refused one", true,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             // The refused connection's reader is often still finishing the
             // refusal and the close when the next connect replaces it.
             mProxy->Control().Ok(R"({"cmd": "refuse", "code": 5})");
             returns("200 refused connects", [&] {
                 for (int trial = 0; trial < 200; ++trial) {
                     ASSERT_EQ(connector.PubSubConnect(), kPubSubConnectRefused) << "connect " << trial;
                 }
             });
             mProxy->Control().Ok(R"({"cmd": "refuse", "code": 0})");
             returns("the connect after them", [&] { EXPECT_EQ(connector.PubSubConnect(), kPubSubConnected); });
             ASSERT_EQ(connector.PubSubSubscribe("loop").status, pubsub_status::kSent);
             EXPECT_TRUE(program.Saw("suback loop"));
             // A refused session says nothing to the program but the result.
             EXPECT_EQ(program.Last("pubsub-state"), "");
         }},
        {"an unsubscribe while another subscriber's session report is delivered, its callback then freed", false,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             Subscriber& first = program.NewSubscriber();
             auto second = std::make_unique<Subscriber>();
             Subscriber& third = program.NewSubscriber();
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt1", &first, 1), 0u);
             const std::uint32_t secondId = connector.SubscribeTransactionTypeState("tt2", second.get(), 2);
             ASSERT_NE(secondId, 0u);
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt3", &third, 3), 0u);
             ASSERT_TRUE(WaitFor([&] { return !third.Last("connection").empty(); }, 10s));
             // The "down" report goes to the three in turn; the first takes
             // its time, until the second is unsubscribed and gone.
             std::atomic<bool> freed{false};
             first.SetHook([&, once = std::make_shared<std::atomic<bool>>(false)](const std::string& event) {
                 if (event == "sc-session 1" && !once->exchange(true)) {
                     WaitFor([&] { return freed.load(); }, kRowLimit);
                 }
             });
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 0})");
             ASSERT_TRUE(first.Saw("sc-session 1"));
             returns("the unsubscribe",
                     [&] { EXPECT_TRUE(connector.UnsubscribeTransactionTypeState(secondId, 2)); });
             // A call of it from here on is a use after free.
             second.reset();
             freed = true;
             ASSERT_TRUE(third.Saw("sc-session 1"));
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 1})");
             ASSERT_TRUE(WaitFor([&] { return third.Last("sc-session") == "sc-session 0"; }, 10s));
             EXPECT_EQ(first.Last("sc-session"), "sc-session 0");
         }},
        {"an unsubscribe and a subscribe with the same callback while a session report waits behind a slow one",
         false,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             Subscriber& slow = program.NewSubscriber();
             Subscriber& again = program.NewSubscriber();
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-slow", &slow, 1), 0u);
             const std::uint32_t firstId = connector.SubscribeTransactionTypeState("tt-first", &again, 2);
             ASSERT_NE(firstId, 0u);
             ASSERT_TRUE(WaitFor([&] { return !again.Last("connection").empty(); }, 10s))
                 << "the first subscription is answered";
             ASSERT_TRUE(again.Saw("sc-session 0")) << "the session is up";
             // The "down" report goes to the slow subscriber first, which
             // takes its time until the other callback has changed its
             // subscription.
             std::atomic<bool> subscribedAgain{false};
             slow.SetHook([&, once = std::make_shared<std::atomic<bool>>(false)](const std::string& event) {
                 if (event == "sc-session 1" && !once->exchange(true)) {
                     WaitFor([&] { return subscribedAgain.load(); }, kRowLimit);
                 }
             });
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 0})");
             ASSERT_TRUE(slow.Saw("sc-session 1"));
             EXPECT_TRUE(connector.UnsubscribeTransactionTypeState(firstId, 2));
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-second", &again, 2), 0u);
             subscribedAgain = true;
             ASSERT_TRUE(WaitFor(
                 [&] {
                     const auto events = again.Events();
                     return std::count_if(events.begin(), events.end(), [](const std::string& event) {
                                return event.rfind("connection", 0) == 0;
                            }) >= 2;
                 },
                 10s))
                 << "the second subscription is answered";
             EXPECT_EQ(connector.GetSCSessionStatus(), kSCSessionNotConnected);
             EXPECT_TRUE(WaitFor([&] { return again.Last("sc-session") == "sc-session 1"; }, 10s))
                 << "the callback still holds " << again.Last("sc-session");
             // The subscriptions' later answers call back until then.
             returns("Stop", [&] { connector.Stop(); });
         }},
        {"an unsubscribe while the session is refused", false,
         [&](Corvane& connector, HookedProgram& program) {
             connector.StartFor("a", Alias{1, 2, 3});
             ASSERT_TRUE(program.Saw("session 2"));
             Subscriber& gone = program.NewSubscriber();
             Subscriber& kept = program.NewSubscriber();
             const std::uint32_t goneId = connector.SubscribeTransactionTypeState("tt-gone", &gone, 1);
             ASSERT_NE(goneId, 0u);
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-kept", &kept, 2), 0u);
             ASSERT_TRUE(WaitFor([&] { return !gone.Last("connection").empty() && !kept.Last("connection").empty(); },
                                 10s));
             // A new identity the daemon refuses: the session is no longer
             // started, the service-controller link still is.
             mWenra->Ok(R"({"cmd": "script", "answers": [{"status": 1}]})");
             connector.StartFor("a", Alias{1, 2, 4});
             ASSERT_TRUE(WaitFor([&] { return connector.GetSessionStatus() == kSessionRejected; }, 10s));
             EXPECT_TRUE(connector.UnsubscribeTransactionTypeState(goneId, 1));
             const int seen = static_cast<int>(gone.Events().size());
             EXPECT_TRUE(WaitFor(
                 [&] {
                     const std::string open = mServiceController->Ok(R"({"cmd": "subscriptions"})");
                     return open.find("tt-gone") == std::string::npos && open.find("tt-kept") != std::string::npos;
                 },
                 10s))
                 << "the daemon was told: " << mServiceController->Ok(R"({"cmd": "subscriptions"})");
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 0})");
             ASSERT_TRUE(kept.Saw("sc-session 1"));
             EXPECT_EQ(static_cast<int>(gone.Events().size()), seen) << gone.Last("");
             mWenra->Ok(R"({"cmd": "clear_script"})");
         }},
        {"Stop during each blocking call on a daemon stalled mid-answer", true,
         [&](Corvane&, HookedProgram&) {
             struct Blocking {
                 std::string name;
                 std::function<void()> stall;
                 std::function<bool()> waiting;  // the request is with the daemon
                 std::function<void(Corvane&)> call;
             };
             const std::vector<Blocking> calls = {
                 {"GetToken", [&] { mTokenDaemon->Ok(R"({"cmd": "rule", "stall_after": 10})"); },
                  [&] { return mTokenDaemon->Status("stalled") == 1; },
                  [](Corvane& connector) {
                      EXPECT_EQ(connector.GetToken(kOid).status, token_status::kTimeout);
                  }},
                 {"GetInvocationUrl", [&] { mServiceController->Ok(R"({"cmd": "config", "auto_answer": false})"); },
                  [&] { return mServiceController->Ok(R"({"cmd": "held"})").find("request_id") != std::string::npos; },
                  [](Corvane& connector) {
                      EXPECT_EQ(connector.GetInvocationUrl(kOid).status, sc_status::kUnavailable);
                  }},
                 {"PubSubConnect", [&] { mProxy->Control().Ok(R"({"cmd": "stall", "on": true})"); },
                  [&] { return CountLogged(ara::log::LogLevel::kDebug, "Opening connection to mqtt-zeph") > 0; },
                  [](Corvane& connector) { EXPECT_EQ(connector.PubSubConnect(), kPubSubNoConnection); }},
             };
             for (const Blocking& blocking : calls) {
                 SCOPED_TRACE(blocking.name);
                 ara::log::capture::Start();
                 HookedProgram program;
                 auto connector =
                     std::make_unique<Corvane>(static_cast<CorvPubSubCallbackV2If*>(&program), &program);
                 started(*connector, program);
                 blocking.stall();
                 std::thread caller([&] { blocking.call(*connector); });
                 ASSERT_TRUE(WaitFor(blocking.waiting, 10s));
                 // The waits end first, so Stop is far below the calls' own
                 // time-outs (10, 25 and 30 s).
                 const auto took = pubsub_testing::ReturnsWithin(kRowLimit, "Stop", [&] { connector->Stop(); });
                 EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
                 returns("the blocking call", [&] { caller.join(); });
                 returns("destruction", [&] { connector.reset(); });
             }
             mTokenDaemon->Ok(R"({"cmd": "reset"})");
             mTokenDaemon->Ok(R"({"cmd": "resume"})");
             mServiceController->Ok(R"({"cmd": "config", "auto_answer": true})");
             mProxy->Control().Ok(R"({"cmd": "stall", "on": false})");
         }},
        {"an identity daemon that closes right after issuing the token", false,
         [&](Corvane&, HookedProgram&) {
             // Whether the loss or the token reaches the session first is a
             // race, which the loss wins more often when the connector's
             // threads share one core (they inherit this thread's set);
             // each start must end with a token whose connection lives.
             const lock_rule::OneCore oneCore;
             ASSERT_TRUE(oneCore.Pinned());
             for (int start = 0; start < 40; ++start) {
                 SCOPED_TRACE("start " + std::to_string(start));
                 mWenra->Ok(R"({"cmd": "drop"})");
                 mWenra->Ok(R"({"cmd": "script", "answers": [{"then": "close"}]})");
                 HookedProgram program;
                 auto connector =
                     std::make_unique<Corvane>(static_cast<CorvPubSubCallbackV2If*>(&program), &program);
                 connector->Start();
                 ASSERT_TRUE(WaitFor(
                     [&] {
                         return connector->GetSessionStatus() == kSessionStarted && mWenra->Status("held") == 1 &&
                                program.Last("session") == "session 2";
                     },
                     10s))
                     << "started on a token whose connection is closed";
                 returns("destruction", [&] { connector.reset(); });
             }
         }},
        {"a callback that throws, on each connector thread", true,
         [&](Corvane& connector, HookedProgram& program) {
             program.SetHook([](const std::string& event) {
                 throw std::runtime_error("the program's callback failed: " + event);
             });
             Subscriber& subscriber = program.NewSubscriber();
             subscriber.SetHook([](const std::string& event) {
                 throw std::runtime_error("the program's callback failed: " + event);
             });
             started(connector, program);  // start thread
             ASSERT_TRUE(connector.GetToken(kOid, &program));  // token listener
             ASSERT_TRUE(program.Saw("token 1"));
             ASSERT_TRUE(connector.GetInvocationUrl(kOid, &subscriber));  // service-controller listener
             ASSERT_TRUE(subscriber.Saw("url 0"));
             ASSERT_TRUE(connector.SocketConnect(kOid, "127.0.0.1", kHttpPort, &program));  // socket job
             ASSERT_TRUE(program.Saw("socket 0"));
             ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
             ASSERT_EQ(connector.PubSubSubscribe("loop").status, pubsub_status::kSent);
             ASSERT_TRUE(program.Saw("suback loop"));  // MQTT reader
             ASSERT_EQ(connector.PubSubPublish("loop", {1}, 60, 0, Corvane::kPayloadFormatProtobuf3, "s", false).status,
                       pubsub_status::kSent);
             ASSERT_TRUE(program.Saw("received loop"));
             mWenra->Ok(R"({"cmd": "drop"})");  // identity-token monitoring thread
             ASSERT_TRUE(program.Saw("session 1"));
             ASSERT_TRUE(WaitFor([&] { return program.Last("session") == "session 2"; }));
             EXPECT_EQ(CountLogged(ara::log::LogLevel::kError,
                                   "callback CorvSCInvocationURL threw, ignored: the program's callback failed: url 0"),
                       1);
             for (const std::string event : {"session 2", "token 1", "socket 0", "suback loop", "received loop",
                                             "session 1"}) {
                 EXPECT_GE(CountLogged(ara::log::LogLevel::kError,
                                       std::string("callback ") +
                                           (event.rfind("session", 0) == 0   ? "CorvaneStatus"
                                            : event.rfind("token", 0) == 0   ? "CorvToken"
                                            : event.rfind("socket", 0) == 0  ? "CorvSocketResult"
                                            : event.rfind("suback", 0) == 0  ? "CorvSubscribeAcknowledgeReceived"
                                                                             : "CorvPublishReceived") +
                                           " threw, ignored: the program's callback failed: " + event),
                           1)
                     << event;
             }
             // The connector goes on serving.
             EXPECT_EQ(connector.GetToken(kOid).status, token_status::kIssued);
             returns("Stop", [&] { connector.Stop(); });
         }},
    };
    RunCallbackRows(rows);
}

// Each row is a way the end of a subscription could meet a call of its
// callback: once the unsubscribe has returned, the callback is not called
// for it again and may be freed (a call then is a use after free, which this
// build reports), the unsubscribe waits for nothing on its own thread, and a
// callback subscribed again ends on the current status.
TEST_F(CorvaneE2ETest, NoSubscriptionCallbackComesAfterItsUnsubscribeReturns) {
    using lock_rule::HookedProgram;
    using lock_rule::Subscriber;
    const auto started = &StartedRow;
    const auto returns = &ReturnsWithinRowLimit;
    const std::vector<CallbackRow> rows = {
        {"an unsubscribe while the subscription's callback runs returns once the call has ended, and it is then freed",
         false,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             struct Call {
                 std::string name;
                 std::string event;  // of the running call
                 std::function<void(CorvServiceControllerCallbackIf*)> trigger;  // makes it
             };
             const auto control = [&](const std::string& command) {
                 return [this, command](CorvServiceControllerCallbackIf*) { mServiceController->Ok(command); };
             };
             const std::vector<Call> calls = {
                 {"a session status", "sc-session 1", control(R"({"cmd": "ornal", "flag": 0})")},
                 {"a connection state", "connection 3",
                  control(R"({"cmd": "push_connection", "transaction_type": "tt-run", "status": 1, "state": 4})")},
                 // The same object asked for an invocation URL: the answer is
                 // a call of it like the subscription's own.
                 {"the answer to an invocation-URL request of the same object", "url 0",
                  [&](CorvServiceControllerCallbackIf* callback) {
                      EXPECT_TRUE(connector.GetInvocationUrl(kOid, callback));
                  }},
             };
             Subscriber& witness = program.NewSubscriber();
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-witness", &witness, 9), 0u);
             for (const Call& call : calls) {
                 SCOPED_TRACE(call.name);
                 auto subscriber = std::make_unique<Subscriber>();
                 const std::uint32_t id = connector.SubscribeTransactionTypeState("tt-run", subscriber.get(), 5);
                 ASSERT_NE(id, 0u);
                 ASSERT_TRUE(WaitFor([&] { return subscriber->Count("sc-session 0") > 0 &&
                                              !subscriber->Last("connection").empty(); },
                                     10s));
                 std::atomic<bool> unsubscribing{false};
                 std::atomic<bool> returned{false};
                 std::atomic<bool> ranAfterReturn{false};
                 subscriber->SetHook([&, once = std::make_shared<std::atomic<bool>>(false)](const std::string& event) {
                     if (event == call.event && !once->exchange(true)) {
                         WaitFor([&] { return unsubscribing.load(); }, kRowLimit);
                         // The unsubscribe returns after this call, so the
                         // wait for its return can only time out.
                         WaitFor([&] { return returned.load(); }, 1s);
                         ranAfterReturn = returned.load();
                     }
                 });
                 call.trigger(subscriber.get());
                 ASSERT_TRUE(subscriber->Saw(call.event));
                 unsubscribing = true;
                 returns("the unsubscribe", [&] { EXPECT_TRUE(connector.UnsubscribeTransactionTypeState(id, 5)); });
                 returned = true;
                 if (WaitFor([&] { return ranAfterReturn.load(); }, 200ms)) {
                     ADD_FAILURE() << "the call ran on after the unsubscribe returned";
                     return;
                 }
                 // Freed, as the program may: a call of it from here on is a
                 // use after free.
                 subscriber.reset();
                 // Reports that would reach it, were it still subscribed.
                 mServiceController->Ok(R"({"cmd": "ornal", "flag": 0})");
                 ASSERT_TRUE(WaitFor([&] { return witness.Last("sc-session") == "sc-session 1"; }, 10s));
                 mServiceController->Ok(R"({"cmd": "ornal", "flag": 1})");
                 ASSERT_TRUE(WaitFor([&] { return witness.Last("sc-session") == "sc-session 0"; }, 10s));
             }
         }},
        {"an unsubscribe made while its subscription's call has been found allowed and not yet begun (the "
         "delivering thread held there) returns once the call has ended, and the callback is then freed",
         false,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             // The order that a check of the subscription apart from the
             // call's registration would let happen, made every time: the
             // delivering thread is held right after its check, until the
             // unsubscribe has returned or waits for a running call.
             std::atomic<const CorvServiceControllerCallbackIf*> target{nullptr};
             std::atomic<bool> held{false};
             std::atomic<bool> endWaits{false};
             std::atomic<bool> returned{false};
             std::atomic<bool> letGo{false};
             std::atomic<Subscriber*> heldSubscriber{nullptr};
             std::atomic<std::size_t> callsBeforeHeld{0};  // the calls its callback had entered then
             SubscriberCalls::SetProcessTestHooks(
                 [&](const CorvServiceControllerCallbackIf* callback) {
                     const CorvServiceControllerCallbackIf* mine = callback;
                     if (callback == nullptr || !target.compare_exchange_strong(mine, nullptr)) {
                         return;
                     }
                     callsBeforeHeld = heldSubscriber.load()->Events().size();
                     held = true;
                     WaitFor([&] { return endWaits.load() || returned.load(); }, kRowLimit);
                     letGo = true;
                 },
                 // The end, on whichever thread the unsubscribe makes it.
                 [&] {
                     if (held.load()) {
                         endWaits = true;
                     }
                 });
             const lock_rule::AtExit unhooked([&] {
                 returned = true;
                 WaitFor([&] { return !held.load() || letGo.load(); }, kRowLimit);
                 SubscriberCalls::SetProcessTestHooks({}, {});
             });
             struct Call {
                 std::string name;
                 std::string report;  // makes a call of the subscription
             };
             const std::vector<Call> calls = {
                 {"a connection state",
                  R"({"cmd": "push_connection", "transaction_type": "tt-held", "status": 1, "state": 4})"},
                 {"a session status", R"({"cmd": "ornal", "flag": 0})"},
             };
             Subscriber& witness = program.NewSubscriber();
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-witness", &witness, 9), 0u);
             for (const Call& call : calls) {
                 SCOPED_TRACE(call.name);
                 held = false;
                 endWaits = false;
                 returned = false;
                 letGo = false;
                 auto subscriber = std::make_unique<Subscriber>();
                 const std::uint32_t id = connector.SubscribeTransactionTypeState("tt-held", subscriber.get(), 6);
                 ASSERT_NE(id, 0u);
                 ASSERT_TRUE(WaitFor([&] { return subscriber->Count("sc-session 0") > 0 &&
                                              !subscriber->Last("connection").empty(); },
                                     10s));
                 heldSubscriber = subscriber.get();
                 target = subscriber.get();
                 mServiceController->Ok(call.report);
                 ASSERT_TRUE(WaitFor([&] { return held.load(); }, kRowLimit)) << "the report reached the connector";
                 returns("the unsubscribe", [&] { EXPECT_TRUE(connector.UnsubscribeTransactionTypeState(id, 6)); });
                 // Looked at once: the held call (the report's, or one the
                 // subscription made on its own just before) was made
                 // before the unsubscribe returned, or it is never to be.
                 EXPECT_GT(subscriber->Events().size(), callsBeforeHeld.load())
                     << "the unsubscribe returned before the call it had found allowed";
                 // Freed, as the program may: the held call, were it to
                 // come now, is a use after free.
                 subscriber.reset();
                 returned = true;
                 ASSERT_TRUE(WaitFor([&] { return letGo.load(); }, kRowLimit));
                 // A witness's report after it: the held thread went on.
                 mServiceController->Ok(R"({"cmd": "ornal", "flag": 1})");
                 ASSERT_TRUE(WaitFor([&] { return witness.Last("sc-session") == "sc-session 0"; }, 10s));
             }
         }},
        {"unsubscribes timed right after a slow subscriber's call, 20 times 300 on one core, each callback then freed",
         false,
         [&](Corvane&, HookedProgram&) {
             // The connector's threads run on this thread's core, at the
             // lowest priority: the program's thread takes the core from the
             // delivering thread whenever it can run, so its unsubscribes
             // come at whatever point the delivery was stopped.
             const lock_rule::OneCore oneCore;
             ASSERT_TRUE(oneCore.Pinned());
             // All that the connector's threads reach is made before it, so
             // that it outlives the connector on every way out of the row.
             HookedProgram program;
             Subscriber slow;
             std::atomic<int> entered{0};
             std::atomic<int> released{0};
             std::atomic<long> deliverer{0};  // the thread that calls the slow subscriber
             std::atomic<int> afterReturn{0};
             std::atomic<int> sessionCalls{0};
             std::vector<std::unique_ptr<std::atomic<bool>>> returned;
             std::vector<std::unique_ptr<lock_rule::Freed>> freed;
             std::unique_ptr<Corvane> connector;
             // On every way out, an ASSERT's too: the slow call let go, the
             // connector ended while what it calls lives, and the daemon
             // answering subscriptions again for the rows that follow.
             const lock_rule::AtExit ended([&] {
                 released = 1 << 30;
                 connector.reset();
                 mServiceController->Ok(R"({"cmd": "config", "auto_subscribe": true})");
             });
             std::thread([&] {
                 ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
                 connector = std::make_unique<Corvane>(static_cast<CorvPubSubCallbackV2If*>(&program), &program);
                 started(*connector, program);
                 // Made here: the service-controller threads start with it.
                 ASSERT_NE(connector->SubscribeTransactionTypeState("tt-slow", &slow, 1), 0u);
             }).join();
             ASSERT_TRUE(connector);
             ASSERT_TRUE(WaitFor([&] { return slow.Last("sc-session") == "sc-session 0"; }, 10s));
             // Each session report comes to the slow subscriber first, which
             // returns as soon as the program lets it; the report then goes
             // on to the subscribers that the program is ending, more than
             // one turn of the delivering thread on the core can reach.
             // Their subscriptions are left unanswered, so that the
             // delivering thread has nothing else to do.
             mServiceController->Ok(R"({"cmd": "config", "auto_subscribe": false})");
             slow.SetHook([&](const std::string& event) {
                 deliverer = static_cast<long>(::syscall(SYS_gettid));
                 if (event.rfind("sc-session", 0) == 0) {
                     const int mine = ++entered;
                     const auto until = Clock::now() + kRowLimit;
                     while (released.load() < mine && Clock::now() < until) {
                         std::this_thread::yield();
                     }
                 }
             });
             constexpr int kTries = 20;
             constexpr int kFreedPerTry = 300;
             // A quiet machine makes every trial well within this; on a busy
             // one, the connector's threads, at the lowest priority, may get
             // next to no processor time. Once the row has taken this long,
             // the machine must have taken at least half of the waits for the
             // reports from the delivering thread, else the row fails; the
             // trials still to make are then made all the same, until the
             // row has run kJudgeWithin (a machine that slow fails it too;
             // the limit leaves the case's other rows room within its own).
             constexpr auto kRowBudget = 120s;
             constexpr auto kJudgeWithin = 200s;
             const auto rowStart = Clock::now();
             const lock_rule::MachineTime rowMachine(oneCore.Cpu());
             Clock::duration waits{0};
             Clock::duration machineInWaits{0};
             const auto seconds = [](Clock::duration duration) {
                 return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) /
                        1000.0;
             };
             int made = 0;
             bool outOfTime = false;
             bool budgetChecked = false;
             // A connector that is slow on its own fails here, however busy
             // the core.
             const auto connectorSlow = [&] {
                 budgetChecked = true;
                 EXPECT_GE(seconds(machineInWaits * 2), seconds(waits))
                     << "only " << made << " trials made: the connector was slow; of " << seconds(waits)
                     << " s of waits for a report, the machine took " << seconds(machineInWaits) << " s";
                 return machineInWaits * 2 < waits;
             };
             for (int trial = 0; trial < kTries && afterReturn.load() == 0 && !outOfTime; ++trial) {
                 if (!budgetChecked && Clock::now() - rowStart >= kRowBudget) {
                     if (connectorSlow()) {
                         break;
                     }
                     std::printf("made all the same: trials %d to %d, the machine took the core from the connector "
                                 "(%.1f s of %.1f s of waits for a report)\n",
                                 made, kTries - 1, seconds(machineInWaits), seconds(waits));
                 }
                 if (Clock::now() - rowStart >= kJudgeWithin) {
                     outOfTime = true;
                     break;
                 }
                 freed.clear();
                 returned.clear();
                 std::vector<std::uint32_t> ids;
                 for (int each = 0; each < kFreedPerTry; ++each) {
                     returned.push_back(std::make_unique<std::atomic<bool>>(false));
                     freed.push_back(std::make_unique<lock_rule::Freed>(*returned.back(), afterReturn, sessionCalls));
                     ids.push_back(connector->SubscribeTransactionTypeState("tt-freed", freed.back().get(),
                                                                              static_cast<std::uint32_t>(10 + each)));
                     ASSERT_NE(ids.back(), 0u);
                 }
                 const int before = entered.load();
                 mServiceController->Ok(trial % 2 == 0 ? R"({"cmd": "ornal", "flag": 0})"
                                                       : R"({"cmd": "ornal", "flag": 1})");
                 // The report comes however long the machine keeps the
                 // connector's threads from a processor: the row's limit
                 // bounds the rest of the wait, the connector's own time.
                 const auto waitStart = Clock::now();
                 const lock_rule::MachineTime waitMachine(oneCore.Cpu(), &deliverer);
                 while (entered.load() <= before) {
                     const auto waited = Clock::now() - waitStart;
                     if (waited >= kRowLimit) {
                         const auto machine = waitMachine.Of(waited);
                         ASSERT_LT(seconds(waited - machine.machine), seconds(kRowLimit))
                             << "trial " << trial << ": no report reached the slow subscriber in " << seconds(waited)
                             << " s; the delivering thread waited " << seconds(machine.queued)
                             << " s for a processor, the core ran other processes for " << seconds(machine.others)
                             << " s";
                         if (Clock::now() - rowStart >= kJudgeWithin) {
                             outOfTime = true;
                             break;
                         }
                     }
                     std::this_thread::sleep_for(5ms);
                 }
                 waits += Clock::now() - waitStart;
                 machineInWaits += waitMachine.Of(Clock::now() - waitStart).machine;
                 if (outOfTime) {
                     // Its subscriptions end all the same, wherever the
                     // delivery stands.
                     released = 1 << 30;
                 } else {
                     // Let go, then take the core back as soon as the
                     // delivery has reached the first of them: they are
                     // ended, in the order of the report, wherever it stands.
                     const int calls = sessionCalls.load();
                     released = entered.load();
                     const auto until = Clock::now() + kRowLimit;
                     while (sessionCalls.load() == calls && Clock::now() < until) {
                     }
                 }
                 for (int each = 0; each < kFreedPerTry; ++each) {
                     EXPECT_TRUE(connector->UnsubscribeTransactionTypeState(ids[each], 0));
                     *returned[each] = true;
                     freed[each].reset();
                 }
                 if (!outOfTime) {
                     ++made;
                 }
             }
             released = 1 << 30;
             EXPECT_EQ(afterReturn.load(), 0) << "calls after their unsubscribe returned";
             const auto rowTime = Clock::now() - rowStart;
             const auto machine = rowMachine.Of(rowTime);
             std::printf("%d trials made in %.1f s; the threads waited %.1f s for a processor, the core ran other "
                         "processes for %.1f s\n",
                         made, seconds(rowTime), seconds(machine.queued), seconds(machine.others));
             if (!budgetChecked && rowTime >= kRowBudget) {
                 connectorSlow();
             }
             EXPECT_FALSE(outOfTime) << "trials " << made << " to " << kTries - 1 << " not made in "
                                     << std::chrono::duration_cast<std::chrono::seconds>(kJudgeWithin).count()
                                     << " s: the machine took " << seconds(machineInWaits) << " s of "
                                     << seconds(waits) << " s of waits for a report";
             returns("destruction", [&] { connector.reset(); });
         }},
        {"an unsubscribe from inside the subscription's own callback", false,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             Subscriber& own = program.NewSubscriber();
             Subscriber& witness = program.NewSubscriber();
             const std::uint32_t ownId = connector.SubscribeTransactionTypeState("tt-own", &own, 3);
             ASSERT_NE(ownId, 0u);
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-witness", &witness, 4), 0u);
             ASSERT_TRUE(WaitFor([&] { return !own.Last("connection").empty() && !witness.Last("connection").empty(); },
                                 10s));
             std::atomic<int> result{-1};
             own.SetHook([&, once = std::make_shared<std::atomic<bool>>(false)](const std::string& event) {
                 if (event == "connection 3" && !once->exchange(true)) {
                     result = connector.UnsubscribeTransactionTypeState(ownId, 3) ? 1 : 0;
                 }
             });
             mServiceController->Ok(R"({"cmd": "push_connection", "transaction_type": "tt-own", "status": 1, "state": 4})");
             ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }, kRowLimit)) << "the unsubscribe returns";
             EXPECT_EQ(result.load(), 1);
             const auto seen = own.Events().size();
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 0})");
             ASSERT_TRUE(witness.Saw("sc-session 1"));
             EXPECT_TRUE(WaitFor(
                 [&] {
                     return mServiceController->Ok(R"({"cmd": "subscriptions"})").find("tt-own") == std::string::npos;
                 },
                 10s))
                 << "the daemon was told";
             EXPECT_EQ(own.Events().size(), seen) << own.Last("");
         }},
        {"an unsubscribe, from inside a session report's call, of that subscription and of the next one in the report",
         false,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             Subscriber& first = program.NewSubscriber();
             Subscriber& next = program.NewSubscriber();
             Subscriber& witness = program.NewSubscriber();
             // The report goes to them in this order, on one thread.
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-first", &first, 2), 0u);
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-next", &next, 2), 0u);
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-witness", &witness, 3), 0u);
             ASSERT_TRUE(WaitFor([&] { return witness.Last("sc-session") == "sc-session 0"; }, 10s));
             std::atomic<int> result{-1};
             first.SetHook([&, once = std::make_shared<std::atomic<bool>>(false)](const std::string& event) {
                 if (event == "sc-session 1" && !once->exchange(true)) {
                     result = connector.UnsubscribeTransactionTypeState(0, 2) ? 1 : 0;  // both, by subscriber id
                 }
             });
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 0})");
             ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }, kRowLimit)) << "the unsubscribe returns";
             EXPECT_EQ(result.load(), 1);
             ASSERT_TRUE(witness.Saw("sc-session 1"));
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 1})");
             ASSERT_TRUE(WaitFor([&] { return witness.Last("sc-session") == "sc-session 0"; }, 10s));
             EXPECT_EQ(first.Count("sc-session 1"), 1);
             EXPECT_EQ(first.Last("sc-session"), "sc-session 1");
             EXPECT_EQ(next.Count("sc-session 1"), 0) << "called after its unsubscribe";
         }},
        {"a subscribe with a callback unsubscribed while a session report passed it", false,
         [&](Corvane& connector, HookedProgram& program) {
             started(connector, program);
             Subscriber& slow = program.NewSubscriber();
             Subscriber& again = program.NewSubscriber();
             Subscriber& witness = program.NewSubscriber();
             // The report goes to them in this order.
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-slow", &slow, 1), 0u);
             const std::uint32_t firstId = connector.SubscribeTransactionTypeState("tt-first", &again, 2);
             ASSERT_NE(firstId, 0u);
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-witness", &witness, 3), 0u);
             ASSERT_TRUE(WaitFor([&] { return again.Last("sc-session") == "sc-session 0" &&
                                              witness.Last("sc-session") == "sc-session 0"; },
                                 10s))
                 << "the session is up";
             std::atomic<bool> released{false};
             slow.SetHook([&, once = std::make_shared<std::atomic<bool>>(false)](const std::string& event) {
                 if (event == "sc-session 1" && !once->exchange(true)) {
                     WaitFor([&] { return released.load(); }, kRowLimit);
                 }
             });
             mServiceController->Ok(R"({"cmd": "ornal", "flag": 0})");
             ASSERT_TRUE(slow.Saw("sc-session 1"));
             EXPECT_TRUE(connector.UnsubscribeTransactionTypeState(firstId, 2));
             released = true;
             // The program's pause: the "down" report has passed the callback.
             ASSERT_TRUE(witness.Saw("sc-session 1"));
             ASSERT_NE(connector.SubscribeTransactionTypeState("tt-second", &again, 2), 0u);
             EXPECT_EQ(connector.GetSCSessionStatus(), kSCSessionNotConnected);
             EXPECT_TRUE(WaitFor([&] { return again.Last("sc-session") == "sc-session 1"; }, 10s))
                 << "the callback still holds " << again.Last("sc-session");
             returns("Stop", [&] { connector.Stop(); });
         }},
    };
    RunCallbackRows(rows);
}

}  // namespace
}  // namespace corvane
