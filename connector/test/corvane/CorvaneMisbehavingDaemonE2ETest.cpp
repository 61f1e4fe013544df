// The connector through its public class only, against daemon simulators
// that misbehave: a daemon that stops reading, one that answers a request
// with a message of another kind, one that accepts and closes at once, and a
// program whose callbacks take a mutex it holds while it calls in. Every
// case makes the same check: every request ends exactly once within its
// deadline, every connector call returns within a bound, and the process
// lives on. A call that does not return ends the test process at once, by
// the case's own deadline.

#include "corvane/Corvane.h"

#include "PubSubTestSupport.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "wenra/DaemonSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using daemon_sim::Sim;
using lumo_test::WaitFor;
using pubsub_testing::ReturnsWithin;

constexpr char kSessionToken[] = "SESSION-0123456789abcdef";  // 24 bytes
constexpr unsigned short kBrokerPort = 18832;

// The promised limits of the requests, and what a loaded machine adds.
constexpr auto kTokenDeadline = 25s;
constexpr auto kUrlDeadline = 10s;
constexpr auto kSlack = 10s;
// A call that only queues a request, or reads a status.
constexpr auto kQuickCall = 5s;
// Stop ends the session's threads, and with them any wait on a daemon.
constexpr auto kStopBound = 15s;

// Far more requests than the daemon's socket buffers hold, each with a long
// operation type id of its own.
constexpr int kFloodRequests = 3000;

std::string LongOid(const std::string& prefix, int index) {
    std::string oid = prefix + std::to_string(index) + "-";
    oid.resize(200, 'x');
    return oid;
}

// The program's side: every result each request got, by its operation type
// id, with the time it came. Results of token and URL requests land here;
// anything else a URL or token callback receives is stray.
class Program : public CorvSessionCallbackIf,
                public CorvTokenCallbackIf,
                public CorvServiceControllerCallbackIf,
                public CorvPubSubCallbackV2If {
public:
    struct Ending {
        std::uint32_t status;
        Clock::time_point at;
    };

    // Set by a case: each result callback takes it first, as a program that
    // hands results over under its own mutex does.
    std::mutex* mCallbackMutex = nullptr;
    std::atomic<int> mCallbackAttempts{0};

    void CorvaneStatus(SessionStatus status) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mSession.push_back(status);
    }
    void CorvToken(CorvTokenResult& result) override { End(result.operationTypeId, result.status); }
    void CorvSCInvocationURL(SCUrlResult result) override { End(result.operationTypeId, result.status); }
    void CorvSCSessionStatus(SCSessionStatus) override {}
    void CorvSCActivationState(SCActivationStateUpdate) override { ++mStray; }
    void CorvSCConnectionState(SCConnectionStateUpdate) override { ++mStray; }
    void CorvPubSubConnectionState(PubSubConnectionState state) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mPubSubStates.push_back(state);
    }
    void CorvPublishReceived(const std::string&, const std::vector<std::uint8_t>&, const std::string&) override {}
    void CorvPublishAcknowledgeReceived(const std::string&, std::uint16_t) override {}
    void CorvSubscribeAcknowledgeReceived(const std::string&, SubscriptionStatus, std::uint16_t) override {}
    void CorvUnsubscribeAcknowledgeReceived(const std::string&, std::uint16_t) override {}
    void CorvPublishFailed(const std::string&, std::uint16_t) override {}
    void CorvSubscribeFailed(const std::string&, std::uint16_t) override {}
    void CorvUnsubscribeFailed(const std::string&, std::uint16_t) override {}

    bool SessionStarted(std::chrono::milliseconds timeout = 10s) {
        return WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mMutex);
                return std::find(mSession.begin(), mSession.end(), kSessionStarted) != mSession.end();
            },
            timeout);
    }
    std::size_t EndedCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEndings.size();
    }
    std::map<std::string, std::vector<Ending>> Endings() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEndings;
    }
    std::vector<PubSubConnectionState> PubSubStates() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPubSubStates;
    }
    int Stray() const { return mStray.load(); }

private:
    void End(const std::string& oid, std::uint32_t status) {
        const Clock::time_point at = Clock::now();
        ++mCallbackAttempts;
        std::unique_lock<std::mutex> programLock;
        if (mCallbackMutex != nullptr) {
            programLock = std::unique_lock<std::mutex>(*mCallbackMutex);
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mEndings[oid].push_back(Ending{status, at});
    }

    std::mutex mMutex;
    std::vector<SessionStatus> mSession;
    std::map<std::string, std::vector<Ending>> mEndings;
    std::vector<PubSubConnectionState> mPubSubStates;
    std::atomic<int> mStray{0};
};

// One request the case made: its id, when it was made and how long it may
// take to end.
struct Request {
    std::string oid;
    Clock::time_point made;
    Clock::duration deadline;
};

struct Row {
    const char* name;
    // The misbehaviour, and the requests made while it lasts.
    std::function<void(class CorvaneMisbehavingDaemonE2ETest&, Corvane&, std::vector<Request>&)> run;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class CorvaneMisbehavingDaemonE2ETest : public ::testing::TestWithParam<Row> {
public:
    void SetUp() override {
        ASSERT_TRUE(lumo_test::InSandbox()) << "needs sim/sandbox";
        mWenra = std::make_unique<Sim>("wenra_daemon.py", "/tmp/wenra.ctl",
                                       std::vector<std::string>{"--token", kSessionToken});
        mServiceController = std::make_unique<Sim>("sc_daemon.py", "/tmp/sc.ctl");
        mTokenDaemon = std::make_unique<Sim>("token_daemon.py", "/tmp/token.ctl",
                                             std::vector<std::string>{"--expect-wenk", kSessionToken});
        for (Sim* sim : {mWenra.get(), mServiceController.get(), mTokenDaemon.get()}) {
            ASSERT_TRUE(sim->Started());
        }
    }

    // Non-blocking requests, made as one batch that must return promptly.
    void TokenRequests(Corvane& connector, std::vector<Request>& requests, const std::string& prefix, int count) {
        ReturnsWithin(Bound(count), "token requests to a daemon that misbehaves", [&] {
            for (int i = 0; i < count; ++i) {
                const std::string oid = LongOid(prefix, i);
                requests.push_back(Request{oid, Clock::now(), kTokenDeadline});
                EXPECT_TRUE(connector.GetToken(oid, static_cast<CorvTokenCallbackIf*>(&mProgram)));
            }
        });
    }
    void UrlRequests(Corvane& connector, std::vector<Request>& requests, const std::string& prefix, int count) {
        ReturnsWithin(Bound(count), "URL requests to a daemon that misbehaves", [&] {
            for (int i = 0; i < count; ++i) {
                const std::string oid = LongOid(prefix, i);
                requests.push_back(Request{oid, Clock::now(), kUrlDeadline});
                EXPECT_TRUE(connector.GetInvocationUrl(oid, &mProgram));
            }
        });
    }
    // The blocking forms return within their promise, with a failure.
    void BlockingToken(Corvane& connector) {
        CorvTokenResult result;
        const auto took = ReturnsWithin(kTokenDeadline + kSlack, "a blocking GetToken",
                                        [&] { result = connector.GetToken("blocking.token"); });
        EXPECT_NE(result.status, token_status::kIssued);
        EXPECT_LE(took, kTokenDeadline + kSlack);
    }
    void BlockingUrl(Corvane& connector) {
        SCUrlResult result;
        const auto took = ReturnsWithin(kUrlDeadline + kSlack, "a blocking GetInvocationUrl",
                                        [&] { result = connector.GetInvocationUrl("blocking.url"); });
        EXPECT_EQ(result.status, sc_status::kUnavailable);
        EXPECT_LE(took, kUrlDeadline + kSlack);
    }
    // The session's links are up: one request of each kind is answered.
    void LinksUp(Corvane& connector) {
        ReturnsWithin(kTokenDeadline + kSlack, "the first requests", [&] {
            EXPECT_EQ(connector.GetToken("first.token").status, token_status::kIssued);
            EXPECT_EQ(connector.GetInvocationUrl("first.url").status, sc_status::kSuccess);
        });
    }
    std::vector<std::string> HeldUrlIds(std::size_t count) {
        std::vector<std::string> held;
        EXPECT_TRUE(WaitFor(
            [&] {
                held = daemon_sim::JsonArray(
                    daemon_sim::JsonValue(mServiceController->Ok(R"({"cmd": "held"})"), "held"));
                return held.size() >= count;
            },
            10s));
        std::vector<std::string> ids;
        for (const auto& entry : held) {
            ids.push_back(daemon_sim::JsonValue(entry, "request_id"));
        }
        return ids;
    }
    int Accepted(Sim& sim, const char* command, const char* key) {
        return daemon_sim::JsonInt(sim.Ok(std::string(R"({"cmd": ")") + command + "\"}"), key);
    }

    static std::chrono::milliseconds Bound(int calls) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(kQuickCall + calls * 5ms);
    }

    std::unique_ptr<Sim> mWenra;
    std::unique_ptr<Sim> mServiceController;
    std::unique_ptr<Sim> mTokenDaemon;
    std::unique_ptr<pubsub_testing::Broker> mBroker;
    std::unique_ptr<pubsub_testing::Proxy> mProxy;
    Program mProgram;
};

TEST_P(CorvaneMisbehavingDaemonE2ETest, EveryRequestEndsOnceAndEveryCallReturns) {
    const Row& row = GetParam();
    std::vector<Request> requests;
    {
        Corvane connector(static_cast<CorvPubSubCallbackV2If*>(&mProgram),
                          static_cast<CorvSessionCallbackIf*>(&mProgram));
        connector.Start();
        ASSERT_TRUE(mProgram.SessionStarted());
        row.run(*this, connector, requests);

        // Every request ends within its deadline, measured from when it was
        // made; the program keeps calling in meanwhile.
        Clock::time_point last = Clock::now();
        for (const auto& request : requests) {
            last = std::max(last, request.made + request.deadline + kSlack);
        }
        EXPECT_TRUE(WaitFor(
            [&] {
                ReturnsWithin(kQuickCall, "GetSessionStatus", [&] { connector.GetSessionStatus(); });
                return mProgram.EndedCount() >= requests.size();
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(last - Clock::now()) + 1s))
            << mProgram.EndedCount() << " of " << requests.size() << " requests ended";
        ReturnsWithin(kStopBound, "Stop", [&] { connector.Stop(); });
    }
    // Stopped and gone: nothing can end any more, so "once" is final now.
    const auto endings = mProgram.Endings();
    int missing = 0;
    int twice = 0;
    int late = 0;
    for (const auto& request : requests) {
        const auto found = endings.find(request.oid);
        if (found == endings.end()) {
            ++missing;
            continue;
        }
        twice += found->second.size() > 1 ? 1 : 0;
        late += found->second.front().at > request.made + request.deadline + kSlack ? 1 : 0;
    }
    EXPECT_EQ(missing, 0) << "requests that never ended";
    EXPECT_EQ(twice, 0) << "requests that ended more than once";
    EXPECT_EQ(late, 0) << "requests that ended after their deadline";
    EXPECT_EQ(endings.size(), requests.size()) << "results for requests nobody made";
    EXPECT_EQ(mProgram.Stray(), 0) << "state updates delivered to URL requests";
}

const Row kRows[] = {
    {"TokenDaemonStopsReading",
     [](CorvaneMisbehavingDaemonE2ETest& t, Corvane& connector, std::vector<Request>& requests) {
         t.LinksUp(connector);
         t.mTokenDaemon->Ok(R"({"cmd": "reading", "on": false})");
         t.TokenRequests(connector, requests, "stalled-token-", kFloodRequests);
         // Calls of other kinds are not held by the stalled one either.
         t.UrlRequests(connector, requests, "beside-url-", 1);
         t.BlockingToken(connector);
     }},
    {"ServiceControllerDaemonStopsReading",
     [](CorvaneMisbehavingDaemonE2ETest& t, Corvane& connector, std::vector<Request>& requests) {
         t.LinksUp(connector);
         t.mServiceController->Ok(R"({"cmd": "config", "stall": true})");
         t.UrlRequests(connector, requests, "stalled-url-", kFloodRequests);
         t.TokenRequests(connector, requests, "beside-token-", 1);
         t.BlockingUrl(connector);
         ReturnsWithin(kQuickCall, "GetSCSessionStatus", [&] { connector.GetSCSessionStatus(); });
     }},
    {"MqttProxyDaemonStopsReading",
     [](CorvaneMisbehavingDaemonE2ETest& t, Corvane& connector, std::vector<Request>& requests) {
         t.mBroker = std::make_unique<pubsub_testing::Broker>(kBrokerPort);
         t.mProxy = std::make_unique<pubsub_testing::Proxy>(kBrokerPort, kSessionToken);
         ASSERT_EQ(connector.PubSubConnect(), kPubSubConnected);
         t.mProxy->Control().Ok(R"({"cmd": "stall", "on": true})");
         // Far more than both sides' socket buffers hold: the write stalls.
         const std::vector<std::uint8_t> large(32 * 1024 * 1024, 0x5A);
         // The link ends once the daemon took nothing for the keep-alive
         // period (60 s), by the write's failure or the unanswered PINGREQ.
         // When that was is not visible from here: the publish is made
         // ready and the daemon's side takes in megabytes first, which on a
         // loaded machine takes long. The client socket's own test holds
         // the period to the last byte taken.
         const auto keepAlive = 60s;
         const auto took = ReturnsWithin(3 * keepAlive, "a publish the daemon does not read", [&] {
             connector.PubSubPublish("big", large, 5, 0, Corvane::kPayloadFormatProtobuf3, "s", std::string());
         });
         EXPECT_GE(took, keepAlive);
         EXPECT_TRUE(WaitFor(
             [&] {
                 const auto states = t.mProgram.PubSubStates();
                 return std::find(states.begin(), states.end(), CorvPubSubCallbackIf::kPubSubConnectionLost) !=
                        states.end();
             },
             kSlack));
         // The other links were never held by it.
         t.TokenRequests(connector, requests, "beside-token-", 1);
         t.UrlRequests(connector, requests, "beside-url-", 1);
         t.mProxy->Control().Ok(R"({"cmd": "stall", "on": false})");
     }},
    {"AUrlRequestIsAnsweredWithAnotherKind",
     [](CorvaneMisbehavingDaemonE2ETest& t, Corvane& connector, std::vector<Request>& requests) {
         t.LinksUp(connector);
         t.mServiceController->Ok(R"({"cmd": "config", "auto_answer": false})");
         t.UrlRequests(connector, requests, "misfit-", 2);
         const auto ids = t.HeldUrlIds(2);
         ASSERT_EQ(ids.size(), 2U);
         // Neither ends the request: each gets its time-out answer.
         t.mServiceController->Ok(R"({"cmd": "answer", "kind": "unsubscribe", "request_id": )" + ids[0] + "}");
         t.mServiceController->Ok(R"({"cmd": "answer", "kind": "connection_state", "request_id": )" + ids[1] + "}");
     }},
    {"TimeOutsWhileTheProgramHoldsTheMutexItsCallbackTakes",
     [](CorvaneMisbehavingDaemonE2ETest& t, Corvane& connector, std::vector<Request>& requests) {
         t.LinksUp(connector);
         t.mServiceController->Ok(R"({"cmd": "config", "auto_answer": false})");
         static std::mutex programMutex;
         t.mProgram.mCallbackMutex = &programMutex;
         // The program works under its mutex and calls in under it, until
         // time-outs have come while it did so.
         int made = 0;
         const auto until = Clock::now() + kUrlDeadline + kSlack;
         while (t.mProgram.mCallbackAttempts.load() < 5 && Clock::now() < until) {
             std::lock_guard<std::mutex> lock(programMutex);
             t.UrlRequests(connector, requests, "held-" + std::to_string(made++) + "-", 1);
             std::this_thread::sleep_for(50ms);  // the program's own work
         }
         EXPECT_GE(t.mProgram.mCallbackAttempts.load(), 5);
     }},
    {"DaemonsAcceptAndCloseAtOnce",
     [](CorvaneMisbehavingDaemonE2ETest& t, Corvane& connector, std::vector<Request>& requests) {
         t.mTokenDaemon->Ok(R"({"cmd": "close_on_accept", "on": true})");
         // The service controller even answers the connect before it closes.
         t.mServiceController->Ok(R"({"cmd": "config", "close_after_connect": true})");
         const auto start = Clock::now();
         t.TokenRequests(connector, requests, "closed-token-", 1);
         t.UrlRequests(connector, requests, "closed-url-", 1);
         t.BlockingUrl(connector);
         // Connected again after a pause, not at once: about one connection
         // a second, for the token daemon rounds of attempts a second apart.
         const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 1;
         EXPECT_LE(t.Accepted(*t.mTokenDaemon, "status", "accepted"), 2 * seconds + 2);
         EXPECT_LE(t.Accepted(*t.mServiceController, "received", "connections"), 2 * seconds + 2);
     }},
};

INSTANTIATE_TEST_SUITE_P(Misbehaviours, CorvaneMisbehavingDaemonE2ETest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
