// The service-controller client against the daemon simulator (sim/sc_daemon.py)
// on the daemon's real socket path; every case runs alone in the sandbox.

#include "corvane/CorvServiceControllerClientImpl.h"
#include "corvane/CorvServiceControllerImpl.h"
#include "corvane/CorvaneCallbackChecker.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "zoltry_socket/DaemonEndpoints.h"
#include "zoltry_socket/SocketTestSupport.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumo_test::SimProcess;
using lumo_test::WaitFor;
using zoltry_socket::testing_support::LogRecorder;
using Debug = ara::log::LogLevel;
using CB = CorvServiceControllerCallbackIf;

// The simulator's control channel, handed to StartSim and kept apart from the socket that the
// client connects to. Commands on it script the daemon and read back what the daemon has seen, so
// a test can look at both ends of one exchange.
constexpr char kControl[] = "/tmp/sc_daemon.ctl";
// The first test spells this text out again in the ConnectReq it expects, so a change here has to
// be made there too.
constexpr char kToken[] = "session-identity-token-1";
// The simulator answers an OID that has no configured URL with this prefix followed by the OID
// itself. Tests therefore know the URL for an OID they never configured.
constexpr char kSimUrl[] = "https://sc-sim.invalid/";

// Everything a program's callback object would receive, in order.
class Recorder : public CorvServiceControllerCallbackIf {
public:
    // One struct serves all four callbacks. Only the field that belongs to kind is filled and the
    // others keep their defaults, so a reader must look at kind before it reads a field.
    struct Event {
        char kind = 'S';  // 'S' session, 'U' URL, 'A' activation, 'C' connection
        SCSessionStatus session = kSCSessionNotConnected;
        SCUrlResult url;
        SCActivationStateUpdate activation;
        SCConnectionStateUpdate connection;
        bool onConnectorThread = false;
    };

    void CorvSCSessionStatus(SCSessionStatus status) override { Add('S', &Event::session, status); }
    void CorvSCInvocationURL(SCUrlResult result) override { Add('U', &Event::url, result); }
    void CorvSCActivationState(SCActivationStateUpdate update) override { Add('A', &Event::activation, update); }
    void CorvSCConnectionState(SCConnectionStateUpdate update) override { Add('C', &Event::connection, update); }

    // Returns a copy taken under the lock, so a test can walk the events while callbacks still
    // arrive. Two calls in a row may see different lengths, but events are only appended: an index
    // that was valid once stays valid and keeps its event.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    // These four filters each build a new vector. A reference into the result, as from back() or
    // [0], lives only until the end of the full expression; tests copy the element when they need
    // it longer.
    std::vector<SCUrlResult> Urls() { return Of('U', &Event::url); }
    std::vector<SCConnectionStateUpdate> Connections() { return Of('C', &Event::connection); }
    std::vector<SCActivationStateUpdate> Activations() { return Of('A', &Event::activation); }
    std::vector<SCSessionStatus> Sessions() { return Of('S', &Event::session); }

private:
    // The field of every event of one kind, in order.
    template <typename T>
    std::vector<T> Of(char kind, T Event::*field) {
        std::vector<T> values;
        // Reads through Events(), which takes the lock itself. mMutex is not recursive, so locking
        // it in this method as well would deadlock.
        for (const Event& e : Events()) {
            if (e.kind == kind) {
                values.push_back(e.*field);
            }
        }
        return values;
    }

    // The common end of the four overrides: each passes its kind letter together with the pointer
    // to the matching Event field, and the two must agree, because Of() later selects by the
    // letter and reads through the pointer.
    template <typename T>
    void Add(char kind, T Event::*field, T value) {
        Event event;
        event.kind = kind;
        event.*field = std::move(value);
        // Asked inside the callback because the answer concerns the thread that is running now.
        // Asked later from the test body, it would describe the test's thread instead. The checker
        // forbids connector calls on the connector's own threads, hence the negation.
        event.onConnectorThread = !CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod();
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }

    // Guards mEvents, which callbacks append to on connector threads while the test thread polls
    // it.
    std::mutex mMutex;
    std::vector<Event> mEvents;
};

// Counts matches that do not overlap, since the search resumes behind the whole needle: "aa"
// occurs twice in "aaaa". The needle must not be empty, because the search moves on by its length.
int Count(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// The number that follows the first key at or after from; 0 when none.
unsigned long NumberAfter(const std::string& text, const std::string& key, std::size_t from) {
    // std::stoul stops at the first character that is not a digit, so the rest of the reply may
    // follow the number: with the key "conn": and the text "conn": 12, "msg" the result is 12. A
    // key that is followed by no number makes std::stoul throw.
    const auto at = text.find(key, from);
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + key.size()));
}

// Gives each test its own simulator process and log recorder. A test scripts the daemon with JSON
// commands through Ok(), lets a client talk to it over the real socket, and then compares what the
// client returned, what the daemon received and what was logged. Clients are created in the tests,
// after any Recorder they call back, so that the Recorder is destroyed later than the client.
class ScClientE2ETest : public ::testing::Test {
protected:
    // The assertion in StartDaemon leaves only that method, but googletest does not run the test
    // body after a fatal failure in SetUp, so tests can use mDaemon without a check.
    void SetUp() override { StartDaemon(); }

    void StartDaemon() {
        // A new simulator starts with an empty record and counts its connections from 1 again. The
        // restart test relies on that when it looks for connection 1 a second time.
        mDaemon = SimProcess::StartSim("sc_daemon.py", {}, kControl);
        ASSERT_TRUE(mDaemon);
    }
    // Leaves mDaemon null, so no helper that goes through Ok() may be called until StartDaemon has
    // run again.
    void StopDaemon() { mDaemon.reset(); }

    std::string Ok(const std::string& json) { return mDaemon->Control().Ok(json); }
    std::string Received() { return Ok(R"({"cmd": "received"})"); }
    // The number of connections accepted so far, not of those open now: after one drop and one
    // reconnect it is 2.
    int Connections() { return static_cast<int>(NumberAfter(Received(), R"("connections": )", 0)); }
    // The quotes on both sides make the whole message name match, so a longer name that merely
    // contains this one is not counted.
    int CountReceived(const std::string& message) { return Count(Received(), "\"msg\": \"" + message + "\""); }
    // The held URL requests: request id -> OID.
    std::map<unsigned int, std::string> Held() {
        std::map<unsigned int, std::string> held;
        const std::string reply = Ok(R"({"cmd": "held"})");
        const std::string idKey = R"("request_id": )";
        const std::string oidKey = R"("oid": ")";
        // Each entry must list its request_id before its oid, because the OID is searched from the
        // position of the id. For "request_id": 3, "oid": "oid.a" the loop stores held[3] =
        // "oid.a" and goes on to the next id.
        for (auto at = reply.find(idKey); at != std::string::npos; at = reply.find(idKey, at + 1)) {
            // Points at the first character of the OID, just behind the opening quote that is part
            // of oidKey. The text up to the next quote is then the OID.
            const auto oidAt = reply.find(oidKey, at) + oidKey.size();
            held[static_cast<unsigned int>(NumberAfter(reply, idKey, at))] =
                reply.substr(oidAt, reply.find('"', oidAt) - oidAt);
        }
        return held;
    }
    // The URL is pasted into the JSON as it is, so it must not contain a quote or a backslash.
    void Answer(unsigned int requestId, const std::string& url) {
        Ok(R"({"cmd": "answer", "request_id": )" + std::to_string(requestId) + R"(, "url": ")" + url + "\"}");
    }
    int LogLinesStartingWith(const std::string& prefix) {
        int count = 0;
        for (const auto& line : mLog.Lines()) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test that does not scan the rest.
            count += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // Declared before mDaemon, so it exists before the simulator starts and is destroyed after it.
    LogRecorder mLog;
    std::unique_ptr<SimProcess> mDaemon;
};

TEST_F(ScClientE2ETest, BlockingRequestsReturnTheUrlOrTheMappedDaemonStatus) {
    // One control command is one line.
    Ok(R"({"cmd": "config", "urls": {"oid.ok": "https://backend.example/ok"}, )"
       R"("url_status": {"oid.s3": 3, "oid.s4": 4, "oid.s5": 5, "oid.s6": 6, "oid.s7": 7, "oid.s8": 8, "oid.s11": 11}})");
    CorvServiceControllerImpl sc(kToken);
    // Gives a client that connects on construction the time to do so. Without the pause the check
    // for zero connections could pass simply because it came too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Connections(), 0) << "no connection before the first request";
    EXPECT_FALSE(sc.IsAuthenticated());

    struct Case {
        const char* oid;
        std::uint8_t status;
        const char* url;
    };
    // The index in each OID is the status the daemon is configured to send. Codes 5 to 8 reach the
    // caller as their own values, while 3, 4 and 11 all become kUnavailable. In every failed case
    // the URL is empty but the OID is still returned.
    const std::vector<Case> cases = {
        {"oid.ok", sc_status::kSuccess, "https://backend.example/ok"},
        {"oid.s3", sc_status::kUnavailable, ""},
        {"oid.s4", sc_status::kUnavailable, ""},
        {"oid.s5", sc_status::kDaemonStatus5, ""},
        {"oid.s6", sc_status::kDaemonStatus6, ""},
        {"oid.s7", sc_status::kDaemonStatus7, ""},
        {"oid.s8", sc_status::kDaemonStatus8, ""},
        {"oid.s11", sc_status::kUnavailable, ""},
    };
    for (const Case& c : cases) {
        const SCUrlResult result = sc.GetInvocationUrl(c.oid);
        EXPECT_EQ(result.status, c.status) << c.oid;
        EXPECT_EQ(result.operationTypeId, c.oid);
        EXPECT_EQ(result.url, c.url) << c.oid;
    }
    EXPECT_TRUE(sc.IsAuthenticated());
    const std::string received = Received();
    // Eight requests, but one ConnectReq on connection 1: the client keeps its link between
    // requests and presents the token once per connection.
    EXPECT_EQ(Count(received, R"("msg": "ConnectReq", "conn": 1, "token": "session-identity-token-1")"), 1);
    EXPECT_EQ(Count(received, R"("msg": "GetInvocationUrlReq")"), static_cast<int>(cases.size()));
    EXPECT_EQ(Connections(), 1);
    EXPECT_TRUE(mLog.Has(Debug::kDebug, "CorvServiceControllerClientImpl::MakeConnections: connection up now"));
    sc.Stop();
}

TEST_F(ScClientE2ETest, ACallbackRequestIsAnsweredOnceOnAConnectorThread) {
    Recorder caller;
    CorvServiceControllerImpl sc(kToken);
    // The return value says only that the request was taken on. Its outcome, good or bad, arrives
    // through the callback.
    EXPECT_TRUE(sc.GetInvocationUrl("oid.callback", &caller));
    ASSERT_TRUE(WaitFor([&] { return caller.Urls().size() == 1; }));
    const SCUrlResult result = caller.Urls()[0];
    EXPECT_EQ(result.status, sc_status::kSuccess);
    EXPECT_EQ(result.operationTypeId, "oid.callback");
    EXPECT_EQ(result.url, std::string(kSimUrl) + "oid.callback");
    EXPECT_TRUE(caller.Events()[0].onConnectorThread);
    // A second, unwanted callback would need a moment to arrive, so the count is checked again
    // after a pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(caller.Urls().size(), 1U);
    sc.Stop();
}

TEST_F(ScClientE2ETest, AnswersInAnyOrderReachTheirOwnCallers) {
    // With auto_answer off the simulator keeps URL requests until an answer command names their
    // id, which lets the test choose the order of the replies.
    Ok(R"({"cmd": "config", "auto_answer": false})");
    Recorder caller;
    CorvServiceControllerImpl sc(kToken);
    for (const char* oid : {"oid.a", "oid.b", "oid.c"}) {
        ASSERT_TRUE(sc.GetInvocationUrl(oid, &caller));
    }
    SCUrlResult blocking;
    // Needs a thread of its own, because the call returns only once its answer is in and the
    // answers are given further down by this test thread.
    std::thread blocked([&] { blocking = sc.GetInvocationUrl("oid.d"); });
    // All four must be held before the map is read. The blocking request comes from another thread
    // and may reach the daemon at any time.
    ASSERT_TRUE(WaitFor([&] { return Held().size() == 4; }));
    const std::map<unsigned int, std::string> held = Held();

    // An id that no request has, sent ahead of the real answers. The client has to drop it and
    // still deliver the four that follow.
    Ok(R"({"cmd": "answer", "request_id": 9999, "oid": "oid.x", "url": "nowhere"})");
    // Answers the highest id first. A client that matched replies to requests by their order, and
    // not by id, would hand the URL for the newest request to the oldest caller.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        Answer(it->first, "url-for-" + it->second);
    }
    // The join also makes it valid to read blocking, which the other thread writes without a lock.
    blocked.join();
    EXPECT_EQ(blocking.status, sc_status::kSuccess);
    EXPECT_EQ(blocking.url, "url-for-oid.d");
    ASSERT_TRUE(WaitFor([&] { return caller.Urls().size() == 3; }));
    for (const SCUrlResult& result : caller.Urls()) {
        EXPECT_EQ(result.url, "url-for-" + result.operationTypeId);
    }
    EXPECT_TRUE(WaitFor([&] { return mLog.Has(Debug::kDebug, "No job found for requestId: 9999"); }));
    sc.Stop();
}

TEST_F(ScClientE2ETest, UnansweredRequestsTimeOutExactlyOnceAfterTenSeconds) {
    Ok(R"({"cmd": "config", "auto_answer": false})");
    Recorder sentCaller;
    Recorder unsentCaller;
    CorvServiceControllerImpl sc(kToken);
    // A second client whose daemon does not exist: its requests are never sent.
    CorvServiceControllerClientImpl nowhere(
        std::make_shared<zoltry_socket::UnixStreamClientConnector>("/tmp/no-daemon.sock", -1, "Nowhere"), kToken);

    const auto start = Clock::now();
    ASSERT_TRUE(sc.GetInvocationUrl("oid.sent", &sentCaller));
    ASSERT_TRUE(nowhere.GetInvocationUrl("oid.unsent", &unsentCaller));
    // Shares the unreachable client with the two URL requests to show that the deadline applies to
    // requests and not to subscriptions.
    const unsigned int subscription = nowhere.SubscribeState("tt.waiting", &unsentCaller, 1);
    SCUrlResult blockingSent;
    SCUrlResult blockingUnsent;
    Clock::duration tookSent{};
    Clock::duration tookUnsent{};
    std::thread sentThread([&] {
        const auto begin = Clock::now();
        blockingSent = sc.GetInvocationUrl("oid.blocking.sent");
        tookSent = Clock::now() - begin;
    });
    std::thread unsentThread([&] {
        const auto begin = Clock::now();
        blockingUnsent = nowhere.GetInvocationUrl("oid.blocking.unsent");
        tookUnsent = Clock::now() - begin;
    });
    // Two, not four: the requests of the client without a daemon never get this far. The ids are
    // kept so that they can be answered after the deadline.
    ASSERT_TRUE(WaitFor([&] { return Held().size() == 2; })) << "both requests reached the daemon";
    const std::map<unsigned int, std::string> held = Held();

    // Waits longer than the ten-second deadline, so that a late time-out fails on the bounds below
    // with a measured value and not on this wait.
    ASSERT_TRUE(WaitFor([&] { return sentCaller.Urls().size() == 1 && unsentCaller.Urls().size() == 1; }, 13s));
    const auto elapsed = Clock::now() - start;
    // Both joins come before the results and durations are read, since the threads write them
    // without a lock.
    sentThread.join();
    unsentThread.join();
    // The callback requests are timed from before they were made until the test sees both results.
    // The upper bound leaves 1.5 s for polling and scheduling, and the lower one shows that the
    // request was not given up early.
    EXPECT_GE(elapsed, 9900ms);
    EXPECT_LT(elapsed, 11500ms);
    EXPECT_GE(tookSent, 9500ms);
    EXPECT_LT(tookSent, 11s);
    EXPECT_GE(tookUnsent, 9500ms);
    EXPECT_LT(tookUnsent, 11s);

    struct Case {
        const char* name;
        SCUrlResult result;
        const char* oid;
    };
    for (const Case& c : {Case{"sent, callback", sentCaller.Urls()[0], "oid.sent"},
                          Case{"unsent, callback", unsentCaller.Urls()[0], "oid.unsent"},
                          Case{"sent, blocking", blockingSent, "oid.blocking.sent"},
                          Case{"unsent, blocking", blockingUnsent, "oid.blocking.unsent"}}) {
        EXPECT_EQ(c.result.status, sc_status::kUnavailable) << c.name;
        EXPECT_EQ(c.result.operationTypeId, c.oid) << c.name;
        EXPECT_EQ(c.result.url, "") << c.name;
    }
    EXPECT_TRUE(sentCaller.Events()[0].onConnectorThread);

    // The daemon's late answers find no request and reach nobody.
    const int notFound = LogLinesStartingWith("No job found for requestId: ");
    for (const auto& entry : held) {
        Answer(entry.first, "too-late");
    }
    // Both answers were handled, each finding no request to call back.
    EXPECT_TRUE(WaitFor([&] { return LogLinesStartingWith("No job found for requestId: ") == notFound + 2; }));
    EXPECT_EQ(sentCaller.Urls().size(), 1U);
    EXPECT_EQ(unsentCaller.Urls().size(), 1U);
    EXPECT_NE(nowhere.GetJob(subscription), nullptr) << "a subscription never expires";
    // The link of this client never came up, so there was neither a state nor a loss to report to
    // its subscriber.
    EXPECT_TRUE(unsentCaller.Connections().empty());

    // The connection survived all of it.
    Ok(R"({"cmd": "config", "auto_answer": true})");
    // A time-out ends the request and not the link: the next request succeeds and the connection
    // count is still 1.
    EXPECT_EQ(sc.GetInvocationUrl("oid.after").status, sc_status::kSuccess);
    EXPECT_EQ(Connections(), 1);
    // Meanwhile the client without a daemon tried about once a second.
    const int attempts = mLog.Count("CorvServiceControllerClientImpl::MakeConnections: connection setup FAILED");
    // At one try a second, a run of a little over ten seconds gives about ten or eleven failures.
    // The range from 8 to 14 allows for a busy machine but still rules out a tight loop and an
    // interval of two seconds.
    EXPECT_GE(attempts, 8);
    EXPECT_LE(attempts, 14);
    nowhere.Stop();
    sc.Stop();
}

TEST_F(ScClientE2ETest, SubscribersReceiveTheStatesTheDaemonPushes) {
    Recorder subscriber;
    CorvServiceControllerImpl sc(kToken);
    const unsigned int id = sc.SubscribeState("tt.one", &subscriber, 77);
    ASSERT_NE(id, 0U);
    // The daemon answers a new subscription with one connection state and one activation state.
    // Waiting for both gives the counts below a known start.
    ASSERT_TRUE(WaitFor([&] { return subscriber.Connections().size() == 1 && subscriber.Activations().size() == 1; }));

    const auto events = subscriber.Events();
    ASSERT_EQ(events[0].kind, 'S') << "the session status comes before the first state";
    EXPECT_EQ(events[0].session, kSCSessionConnected);
    for (const SCSessionStatus status : subscriber.Sessions()) {
        EXPECT_EQ(status, kSCSessionConnected);
    }
    const CB::SCConnectionStateUpdate first = subscriber.Connections()[0];
    EXPECT_EQ(first.status, sc_status::kSuccess);
    EXPECT_EQ(first.requestId, id);
    EXPECT_EQ(first.subscriberId, 77U);
    EXPECT_EQ(first.transactionTypeId, "tt.one");
    EXPECT_EQ(first.connectionState, CB::kSCConnectionDaemonState3);
    EXPECT_TRUE(subscriber.Activations()[0].disabledReasons.empty());
    EXPECT_EQ(sc.GetSCSessionStatus(), kSCSessionConnected);

    // The fragment that addresses this subscription, reused in every push command of the test.
    const std::string target = R"("request_id": )" + std::to_string(id);
    // Indexed by the daemon's state number. States 0 and 1 are both reported as
    // kSCConnectionOther, and 2, 3 and 4 each have their own value.
    const std::vector<CB::SCConnectionState> mapped = {CB::kSCConnectionOther, CB::kSCConnectionOther,
                                                       CB::kSCConnectionDaemonState2, CB::kSCConnectionDaemonState3,
                                                       CB::kSCConnectionDaemonState4};
    for (int state = 0; state <= 4; ++state) {
        // Each push waits for exactly one more update than before, so back() belongs to the push
        // just made and not to an earlier one.
        const std::size_t before = subscriber.Connections().size();
        Ok(R"({"cmd": "push_connection", )" + target + R"(, "state": )" + std::to_string(state) + "}");
        ASSERT_TRUE(WaitFor([&] { return subscriber.Connections().size() == before + 1; })) << state;
        EXPECT_EQ(subscriber.Connections().back().connectionState, mapped[state]) << "daemon state " << state;
    }

    Ok(R"({"cmd": "push_activation", )" + target + R"(, "items": [[1, 9], [2, 8], [3, 7], [4, 6], [99, 5]]})");
    ASSERT_TRUE(WaitFor([&] { return subscriber.Activations().size() == 2; }));
    const auto reasons = subscriber.Activations().back().disabledReasons;
    ASSERT_EQ(reasons.size(), 5U);
    // The first number of each item sent is the reason, the second the detail. Reasons 1 to 4
    // arrive as 0 to 3, and the unknown 99 arrives as 3 like reason 4: [99, 5] becomes {3, 5}. The
    // details and the order do not change.
    const std::vector<std::pair<int, int>> expected = {{0, 9}, {1, 8}, {2, 7}, {3, 6}, {3, 5}};
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        EXPECT_EQ(reasons[i].reason, expected[i].first) << i;
        EXPECT_EQ(reasons[i].detail, expected[i].second) << i;
    }

    struct Failure {
        const char* push;
        std::uint8_t status;
    };
    // A failed status overrides the state. The first row sends state 3, which alone would map to
    // kSCConnectionDaemonState3, but the subscriber gets kSCConnectionOther with the mapped
    // status. Status 11 becomes kUnavailable, as it does for URL requests.
    for (const Failure& f : {Failure{R"("cmd": "push_connection", "status": 6, "state": 3)", sc_status::kDaemonStatus6},
                             Failure{R"("cmd": "push_connection", "status": 5)", sc_status::kDaemonStatus5},
                             Failure{R"("cmd": "push_connection", "status": 11)", sc_status::kUnavailable}}) {
        const std::size_t before = subscriber.Connections().size();
        Ok("{" + std::string(f.push) + ", " + target + "}");
        ASSERT_TRUE(WaitFor([&] { return subscriber.Connections().size() == before + 1; })) << f.push;
        EXPECT_EQ(subscriber.Connections().back().status, f.status) << f.push;
        EXPECT_EQ(subscriber.Connections().back().connectionState, CB::kSCConnectionOther) << f.push;
    }
    // The item sent along with the failed status must not reach the subscriber, so the list of
    // reasons is empty.
    Ok(R"({"cmd": "push_activation", "status": 8, "items": [[1, 1]], )" + target + "}");
    ASSERT_TRUE(WaitFor([&] { return subscriber.Activations().size() == 3; }));
    EXPECT_EQ(subscriber.Activations().back().status, sc_status::kDaemonStatus8);
    EXPECT_TRUE(subscriber.Activations().back().disabledReasons.empty());

    for (const auto& event : subscriber.Events()) {
        EXPECT_TRUE(event.onConnectorThread) << event.kind;
    }
    sc.Stop();
}

TEST_F(ScClientE2ETest, UnsubscribingEndsDeliveryAndSelectsBySubscriberOrRequest) {
    Recorder subscriber;
    CorvServiceControllerImpl sc(kToken);
    const unsigned int a = sc.SubscribeState("tt.a", &subscriber, 5);
    const unsigned int b = sc.SubscribeState("tt.b", &subscriber, 5);
    const unsigned int c = sc.SubscribeState("tt.c", &subscriber, 6);
    const unsigned int d = sc.SubscribeState("tt.d", &subscriber, 6);
    const unsigned int e = sc.SubscribeState("tt.e", &subscriber, 6);
    ASSERT_TRUE(WaitFor([&] { return subscriber.Connections().size() == 5; }));

    // One call to UnsubscribeState and the number of cancellations it should queue. A 0 means that
    // this id does not take part in the selection.
    struct Step {
        unsigned int requestId;
        unsigned int subscriberId;
        int queued;
    };
    // 0/0 selects nothing. c/0 selects by request, 0/5 finds both subscriptions of subscriber 5 (a
    // and b), and e/6 has to match on both ids, so it leaves d alone although d also belongs to
    // subscriber 6. The total is 0 + 1 + 2 + 1 = 4, the number of messages awaited below.
    for (const Step& step : {Step{0, 0, 0}, Step{c, 0, 1}, Step{0, 5, 2}, Step{e, 6, 1}}) {
        const std::string line = "CorvServiceControllerClientImpl::UnsubscribeState inserted jobs " +
                                 std::to_string(step.queued);
        // The line for one queued job is logged by two of the steps, so each step checks for one
        // more occurrence and not for mere presence.
        const int before = mLog.Count(line);
        sc.UnsubscribeState(step.requestId, step.subscriberId);
        EXPECT_EQ(mLog.Count(line), before + 1) << step.requestId << "/" << step.subscriberId;
    }
    ASSERT_TRUE(WaitFor([&] { return CountReceived("UnsubscribeStateReq") == 4; }));
    const std::string received = Received();
    for (const unsigned int cancelled : {a, b, c, e}) {
        // The closing brace ends the number, so that id 1 does not also match 12.
        EXPECT_EQ(Count(received, R"("unsubscriber_id": )" + std::to_string(cancelled) + "}"), 1) << cancelled;
    }
    EXPECT_EQ(Ok(R"({"cmd": "subscriptions"})").find("tt.d") != std::string::npos, true);

    // Whatever the daemon still sends for a cancelled subscription is dropped.
    const std::size_t before = subscriber.Connections().size();
    for (const unsigned int cancelled : {a, b, c, e}) {
        Ok(R"({"cmd": "push_connection", "request_id": )" + std::to_string(cancelled) + "}");
    }
    Ok(R"({"cmd": "push_connection", "request_id": )" + std::to_string(d) + "}");
    // The pushes for the cancelled ones came before d's and were handled first.
    ASSERT_TRUE(WaitFor([&] { return subscriber.Connections().size() == before + 1; }));
    EXPECT_EQ(subscriber.Connections().size(), before + 1);
    EXPECT_EQ(subscriber.Connections().back().requestId, d);
    EXPECT_TRUE(mLog.Has(Debug::kDebug, "No job found for requestId: " + std::to_string(a)));
    sc.Stop();
}

TEST_F(ScClientE2ETest, SubscriptionsAreSentAgainWithTheirIdsAfterTheDaemonRestarts) {
    Recorder subscriber;
    CorvServiceControllerImpl sc(kToken);
    const unsigned int id = sc.SubscribeState("tt.restart", &subscriber, 1);
    ASSERT_TRUE(WaitFor([&] { return subscriber.Connections().size() == 1; }));
    ASSERT_EQ(subscriber.Connections()[0].connectionState, CB::kSCConnectionDaemonState3);

    StopDaemon();
    // The loss reaches the subscriber in two callbacks, a connection state and a session status,
    // and they need not be recorded at the same moment, so both are awaited together.
    ASSERT_TRUE(WaitFor([&] {
        const auto sessions = subscriber.Sessions();
        return subscriber.Connections().size() == 2 && !sessions.empty() && sessions.back() == kSCSessionNotConnected;
    }));
    // This update is made by the client itself, as the daemon is gone. It carries kSuccess because
    // it is a valid report of a state, here kSCConnectionDaemonState2, and not a failed request.
    const CB::SCConnectionStateUpdate loss = subscriber.Connections()[1];
    EXPECT_EQ(loss.status, sc_status::kSuccess);
    EXPECT_EQ(loss.requestId, id);
    EXPECT_EQ(loss.connectionState, CB::kSCConnectionDaemonState2);
    EXPECT_EQ(sc.GetSCSessionStatus(), kSCSessionNotConnected);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(subscriber.Connections().size(), 2U) << "the loss is reported once";
    const unsigned int late = sc.SubscribeState("tt.late", &subscriber, 2);

    StartDaemon();
    ASSERT_TRUE(WaitFor([&] {
        return Count(Received(), R"("msg": "SubscribeStateReq", "conn": 1, "request_id": )" + std::to_string(id)) ==
               1;
    })) << "sent again with the id it was made with";
    ASSERT_TRUE(WaitFor([&] {
        return Count(Received(), R"("request_id": )" + std::to_string(late) + R"(, "transaction_type": "tt.late")") ==
               1;
    })) << "a subscription made while the daemon was away is sent once it is back";
    // Four in all: the first state, the loss, and one state from the new daemon for each of the
    // two subscriptions. The order of the last two is left open, since only their common state is
    // checked.
    ASSERT_TRUE(WaitFor([&] { return subscriber.Connections().size() == 4; }));
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(subscriber.Connections()[i].connectionState, CB::kSCConnectionDaemonState3);
    }
    EXPECT_TRUE(WaitFor([&] {
        return sc.GetSCSessionStatus() == kSCSessionConnected && subscriber.Sessions().back() == kSCSessionConnected;
    }));
    EXPECT_EQ(sc.GetInvocationUrl("oid.after.restart").status, sc_status::kSuccess);
    sc.Stop();
}

TEST_F(ScClientE2ETest, TheSessionStatusFollowsTheOrnalFlagWhileConnected) {
    // A null flag makes the simulator send no Ornal message when a client connects, so the session
    // status changes only through the ornal commands below.
    Ok(R"({"cmd": "config", "ornal_on_connect": null})");
    Recorder subscriber;
    CorvServiceControllerImpl sc(kToken);
    EXPECT_EQ(sc.GetSCSessionStatus(), kSCSessionNotConnected);
    sc.SubscribeState("tt.session", &subscriber, 3);
    ASSERT_TRUE(WaitFor([&] { return subscriber.Connections().size() == 1; }));
    EXPECT_EQ(sc.GetSCSessionStatus(), kSCSessionNotConnected) << "connected, but no Ornal flag yet";
    EXPECT_TRUE(subscriber.Sessions().empty());

    struct Step {
        int flag;
        SCSessionStatus status;
        // The total number of reports after this step, not the number that the step adds.
        std::size_t reports;
    };
    // Any flag other than 0 counts as connected, as the 7 shows. For the repeated 1 the awaited
    // condition already holds before the command is handled, so an extra report would be caught
    // only by the later totals and by the full list compared after the loop.
    for (const Step& step : {Step{1, kSCSessionConnected, 1}, Step{1, kSCSessionConnected, 1},
                             Step{0, kSCSessionNotConnected, 2}, Step{7, kSCSessionConnected, 3}}) {
        Ok(R"({"cmd": "ornal", "flag": )" + std::to_string(step.flag) + "}");
        EXPECT_TRUE(WaitFor([&] {
            return sc.GetSCSessionStatus() == step.status && subscriber.Sessions().size() == step.reports;
        })) << "flag " << step.flag;
    }
    EXPECT_EQ(subscriber.Sessions(),
              (std::vector<SCSessionStatus>{kSCSessionConnected, kSCSessionNotConnected, kSCSessionConnected}))
        << "a repeated flag reports nothing";

    Ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(WaitFor([&] { return subscriber.Sessions().size() == 4; }));
    EXPECT_EQ(subscriber.Sessions().back(), kSCSessionNotConnected);
    // The link comes back, but the configuration still withholds the flag. Being authenticated
    // again must therefore leave the session status at not connected.
    ASSERT_TRUE(WaitFor([&] { return Connections() == 2 && sc.IsAuthenticated(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sc.GetSCSessionStatus(), kSCSessionNotConnected) << "the flag does not outlive the connection";
    sc.Stop();
}

// The listener has read a subscription's first answer, with the session
// status and its link, when the loss of the link is found on another thread
// (as by a failed write) and told. Neither a first "up" nor the state read
// on the lost link follows the loss: the subscriber ends on what the next
// link brings, each change told once.
TEST_F(ScClientE2ETest, ALossBetweenTheReadingAndTheCallsOfAFirstAnswerLeavesNoStaleStatus) {
    struct Row {
        const char* name;
        bool subscribedWhileUp;  // else before the first link came up
        std::vector<SCSessionStatus> sessions;
    };
    // The expected reports differ in how they begin. In the first row the session is already up
    // when the subscription is made, and its first "up" is overtaken by the loss, so the list
    // starts with the loss. In the second row the flag message reports "up" before the state
    // answer is read, so that report stands in front of the loss.
    const std::vector<Row> rows = {
        {"subscribed while the session was up", true, {kSCSessionNotConnected, kSCSessionConnected}},
        {"subscribed before the link came up, told up by the flag", false,
         {kSCSessionConnected, kSCSessionNotConnected, kSCSessionConnected}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder subscriber;
        Recorder other;
        CorvServiceControllerClientImpl client(
            std::make_shared<zoltry_socket::UnixStreamClientConnector>(zoltry_socket::endpoints::kServiceController,
                                                                       10000, "ScLossTest", 10000),
            kToken);
        std::atomic<bool> held{false};
        client.SetStateAnswerReadHook([&] {
            // exchange lets the hook act on the first answer only. Without it the answer on the
            // next link would also be followed by a loss, and the subscriber would never settle.
            if (!held.exchange(true)) {
                client.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock);
            }
        });
        if (row.subscribedWhileUp) {
            // Brings the link up ahead of the subscription. It uses the second recorder so that
            // nothing from this request mixes with the subscriber's events.
            ASSERT_TRUE(client.GetInvocationUrl("oid.first", &other));
            ASSERT_TRUE(WaitFor([&] { return client.GetSCSessionStatus() == kSCSessionConnected; }));
        }
        ASSERT_NE(client.SubscribeState("tt.loss", &subscriber, 5), 0U);
        ASSERT_TRUE(WaitFor([&] { return held.load() && client.GetConnectionStatus() != JobManager::kConnected; }));
        // A request starts the next connection, as any request does.
        ASSERT_TRUE(client.GetInvocationUrl("oid.next", &other));
        // The next link's own answers: the flag, then the state, then the
        // activation (the first link's activation is never read).
        ASSERT_TRUE(WaitFor([&] { return !subscriber.Activations().empty(); }));
        EXPECT_EQ(subscriber.Sessions(), row.sessions);
        std::vector<CB::SCConnectionState> states;
        for (const auto& update : subscriber.Connections()) {
            states.push_back(update.connectionState);
        }
        // Just one state, the one from the next link. The state read on the lost link is not
        // delivered, and no separate update for the loss is expected, because this subscriber had
        // not been given a state yet.
        EXPECT_EQ(states, std::vector<CB::SCConnectionState>{CB::kSCConnectionDaemonState3});
        // Called while held still exists: it is declared after the client, so it is destroyed
        // first, and the hook refers to it.
        client.Stop();
    }
}

// The listener finds its link broken (a bad message) and, before it reports
// that, the loss is decided on another thread (a failed write) and the next
// link comes up. The listener's report names the lost link: the next one
// stays up, and its subscription is not reset again.
TEST_F(ScClientE2ETest, ALossFoundOnALinkLostMeanwhileDoesNotEndTheNextLink) {
    Recorder subscriber;
    Recorder other;
    CorvServiceControllerClientImpl client(
        std::make_shared<zoltry_socket::UnixStreamClientConnector>(zoltry_socket::endpoints::kServiceController,
                                                                   10000, "ScStaleLossTest", 10000),
        kToken);
    std::atomic<bool> once{false};
    // Holds the generation of the second link. 0 means that the hook has not got that far, which
    // is what the wait below tests for.
    std::atomic<std::uint64_t> next{0};
    client.SetLossFoundHook([&] {
        // The second link may end too, for example in Stop. The hook must then return at once and
        // not stage another loss.
        if (once.exchange(true)) {
            return;
        }
        // Decided elsewhere meanwhile (the processing thread's failed write).
        client.ConnectionStatus(JobManager::kNotConnected, JobManager::kTakeJobListLock);
        client.GetInvocationUrl("oid.next", &other);  // wakes the connection thread, as the write's report does
        // Keeps the listener inside the hook until the next link is up, so that its report of the
        // old loss is certain to come late. The limit keeps a failed reconnect from blocking the
        // listener for good.
        WaitFor([&] { return client.GetConnectionStatus() == JobManager::kConnected; }, 10s);
        next = client.Calls()->CurrentLink().generation;
    });
    ASSERT_NE(client.SubscribeState("tt.stale", &subscriber, 5), 0U);
    ASSERT_TRUE(WaitFor([&] { return client.GetConnectionStatus() == JobManager::kConnected && Connections() == 1; }));
    // The subscription has to be on the first link before that link breaks.
    ASSERT_TRUE(WaitFor([&] { return CountReceived("SubscribeStateReq") == 1; }));
    // An unknown message on a connection that the daemon keeps open: the client has to find the
    // link broken by itself and not through a closed socket.
    Ok(R"({"cmd": "raw", "hex": "0b", "then": "keep"})");
    // The limit is longer than the ten seconds the hook itself may spend waiting.
    ASSERT_TRUE(WaitFor([&] { return next.load() != 0; }, 15s));
    // The late report follows the seam at once; a correct run waits the
    // whole deadline, a faulty one sees the next link end within it.
    EXPECT_FALSE(WaitFor([&] { return client.Calls()->CurrentLink().generation != next.load(); }, 2s))
        << "the next link was ended by the old loss";
    EXPECT_TRUE(client.Calls()->CurrentLink().connected);
    // One connection for the lost link and one for the next. A third would mean that the old
    // report had ended the second.
    EXPECT_EQ(Connections(), 2);
    client.Stop();
}

TEST_F(ScClientE2ETest, ARefusedConnectIsRetriedEverySecond) {
    // A connect status of 3 makes the simulator refuse the client, and 1, set further down, lets
    // it in.
    Ok(R"({"cmd": "config", "connect_status": 3})");
    Recorder caller;
    CorvServiceControllerImpl sc(kToken);
    ASSERT_TRUE(sc.GetInvocationUrl("oid.retry", &caller));
    ASSERT_TRUE(WaitFor([&] { return CountReceived("ConnectReq") >= 1; }));
    const auto first = Clock::now();
    // From the first ConnectReq to the third there are two waits, so about 2 s. With a retry every
    // two seconds it would take about 4 s and miss the upper bound of 3.8 s.
    ASSERT_TRUE(WaitFor([&] { return CountReceived("ConnectReq") >= 3; }, 20s));
    // Two intervals of a second; loose enough for a busy machine, tight
    // enough to tell one second from two.
    const auto twoIntervals = Clock::now() - first;
    EXPECT_GE(twoIntervals, 1500ms);
    EXPECT_LT(twoIntervals, 3800ms);
    // A refused connect does not fail the request. It stays queued and is answered by the first
    // connect that succeeds.
    EXPECT_TRUE(caller.Urls().empty());
    EXPECT_FALSE(sc.IsAuthenticated());

    Ok(R"({"cmd": "config", "connect_status": 1})");
    ASSERT_TRUE(WaitFor([&] { return caller.Urls().size() == 1; }, 3s));
    EXPECT_EQ(caller.Urls()[0].status, sc_status::kSuccess);
    sc.Stop();
}

TEST_F(ScClientE2ETest, ANewSessionTokenIsUsedFromTheNextConnectOn) {
    Ok(R"({"cmd": "config", "accept_token": "token-B"})");
    Recorder caller;
    CorvServiceControllerImpl sc("token-A");
    ASSERT_TRUE(sc.GetInvocationUrl("oid.token", &caller));
    ASSERT_TRUE(WaitFor([&] { return Count(Received(), R"("token": "token-A")") >= 1; }));
    // No new request follows: the retry that is already running has to pick up the new token and
    // then send the waiting request.
    sc.UpdateWenk("token-B");
    ASSERT_TRUE(WaitFor([&] { return caller.Urls().size() == 1; }, 4s));
    EXPECT_EQ(caller.Urls()[0].status, sc_status::kSuccess);

    const int connections = Connections();
    // The simulator accepts only token-B, so a client that reconnected with this token now would
    // be refused and the next request would fail. Its success shows that the link made with the
    // old token is still in use.
    sc.UpdateWenk("token-C");
    EXPECT_EQ(sc.GetInvocationUrl("oid.token.2").status, sc_status::kSuccess);
    EXPECT_EQ(Connections(), connections) << "the current connection stays up";
    EXPECT_EQ(Count(Received(), R"("token": "token-C")"), 0);
    sc.Stop();
}

TEST_F(ScClientE2ETest, BadInputFromTheDaemonBreaksTheConnectionAndTheClientRecovers) {
    struct Case {
        const char* name;
        const char* hex;
        // With "keep" the daemon leaves the connection open and the client has to end it. With
        // "drop" the daemon closes it after the bytes, which is how a message that stops early
        // comes to an end.
        const char* then;
        // The log line that shows where the input was turned down. An empty text means that no
        // line is checked for that row.
        const char* log;
    };
    const std::vector<Case> cases = {
        {"unknown message id", "0b", "keep", "Failed to read from socket."},
        {"message id 0", "00", "keep", "Failed to read from socket."},
        {"a second connect answer", "02 01", "keep", "Failed to read from socket."},
        {"refused status byte", "04 00000001 02 01 6f", "keep",
         "CorvServiceControllerClientImpl::HandleGetInvocationUrlResp status 0 id 1"},
        {"connection state out of range", "06 00000002 01 01 74 05", "keep",
         "CorvServiceControllerClientImpl::HandleConnectionStateResp status 0 id 2"},
        {"activation item out of range", "07 00000003 01 01 74 01 05 00", "keep",
         "CorvServiceControllerClientImpl::HandleActivationStateResp status 0 id 3"},
        {"short message", "04 000000", "drop", "CorvServiceControllerClientImpl::HandleGetInvocationUrlResp status 0 id 0"},
        {"length beyond the message", "04 00000004 01 01 61 ffff 6874", "drop",
         "CorvServiceControllerClientImpl::HandleGetInvocationUrlResp status 0 id 4"},
        {"Ornal flag missing", "0a", "drop", ""},
    };
    Recorder subscriber;
    CorvServiceControllerImpl sc(kToken);
    sc.SubscribeState("tt.bad", &subscriber, 9);
    ASSERT_EQ(sc.GetInvocationUrl("oid.first").status, sc_status::kSuccess);
    for (const Case& c : cases) {
        const int connections = Connections();
        // Several rows share this line, so it is compared by count. The handler lines differ by
        // message and id, so finding them once is enough.
        const int failures = mLog.Count("Failed to read from socket.");
        Ok(R"({"cmd": "raw", "hex": ")" + std::string(c.hex) + R"(", "then": ")" + c.then + "\"}");
        // Both conditions are needed: the daemon counts a connection before the client has
        // finished its connect exchange on it.
        EXPECT_TRUE(WaitFor([&] { return Connections() == connections + 1 && sc.IsAuthenticated(); })) << c.name;
        if (std::string(c.log) == "Failed to read from socket.") {
            EXPECT_EQ(mLog.Count(c.log), failures + 1) << c.name;
        } else if (*c.log != '\0') {
            EXPECT_TRUE(mLog.Has(Debug::kDebug, c.log)) << c.name;
        }
        const SCUrlResult after = sc.GetInvocationUrl("oid.after");
        EXPECT_EQ(after.status, sc_status::kSuccess) << c.name;
    }
    // Each loss was told to the subscriber, and it was subscribed again.
    EXPECT_TRUE(WaitFor([&] { return CountReceived("SubscribeStateReq") == static_cast<int>(cases.size()) + 1; }));
    sc.Stop();
}

TEST_F(ScClientE2ETest, StopReturnsPromptlyWhileTheDaemonStalls) {
    struct Case {
        const char* name;
        const char* before;               // control command before the first request, or empty
        std::vector<const char*> after;  // control commands once connected
    };
    // The three rows leave the client waiting in different places: for the rest of a message, for
    // the answer to its connect request, and for answers to requests it has made.
    const std::vector<Case> cases = {
        {"stalled in the middle of a message", "",
         {R"({"cmd": "raw", "hex": "04 000000"})", R"({"cmd": "config", "stall": true})"}},
        {"no answer to the connect request", R"({"cmd": "config", "stall_connect": true})", {}},
        {"reading nothing and answering nothing", "", {R"({"cmd": "config", "stall": true})"}},
    };
    for (const Case& c : cases) {
        // All rows share one simulator, so what the previous row switched on has to be switched
        // off first.
        Ok(R"({"cmd": "config", "stall": false, "stall_connect": false})");
        if (*c.before != '\0') {
            Ok(c.before);
        }
        Recorder caller;
        // Held by pointer so that Stop and the destructor can be timed one after the other. The
        // destructor then runs on a client that has already stopped.
        auto sc = std::make_unique<CorvServiceControllerImpl>(kToken);
        const int connects = CountReceived("ConnectReq");
        // The row that stalls the connect has no later commands and skips this block. A blocking
        // request there would sit out the full time-out.
        if (!c.after.empty()) {
            ASSERT_EQ(sc->GetInvocationUrl("oid.connect").status, sc_status::kSuccess) << c.name;
            for (const char* command : c.after) {
                Ok(command);
            }
        }
        // Leaves requests without an answer, so that Stop has pending work to give up.
        for (int i = 0; i < 3; ++i) {
            sc->GetInvocationUrl("oid.stalled." + std::to_string(i), &caller);
        }
        ASSERT_TRUE(WaitFor([&] { return CountReceived("ConnectReq") == connects + 1; })) << c.name;
        // Stop is tested against threads that already sit in their waits. Called sooner, it could
        // catch them in between and pass without having to wake one.
        ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep()) << c.name << ": every thread in its wait";

        // Prompt means: not after a read time-out or the request deadline.
        auto begin = Clock::now();
        sc->Stop();
        EXPECT_LT(Clock::now() - begin, 2s) << c.name << ": Stop";
        begin = Clock::now();
        sc.reset();
        EXPECT_LT(Clock::now() - begin, 2s) << c.name << ": destruction";
    }
}

TEST_F(ScClientE2ETest, TextsTooLongForTheProtocolAreRefusedWithoutBreakingTheConnection) {
    // One byte above the limit, and below it the longest text that fits: 256 is refused and 255
    // goes through.
    const std::string tooLong(256, 'o');
    const std::string longest(255, 'o');
    Recorder caller;
    CorvServiceControllerImpl sc(kToken);

    const auto begin = Clock::now();
    const SCUrlResult refused = sc.GetInvocationUrl(tooLong);
    EXPECT_LT(Clock::now() - begin, 2s) << "refused at once, not after the 10 s time-out";
    EXPECT_EQ(refused.status, sc_status::kUnavailable);
    EXPECT_EQ(refused.operationTypeId, tooLong);
    EXPECT_EQ(refused.url, "");

    // Returns true even for this text. With a callback the refusal is delivered like any other
    // result, on a connector thread.
    ASSERT_TRUE(sc.GetInvocationUrl(tooLong, &caller));
    ASSERT_TRUE(WaitFor([&] { return caller.Urls().size() == 1; }, 8s));
    EXPECT_EQ(caller.Urls()[0].status, sc_status::kUnavailable);
    EXPECT_EQ(caller.Urls()[0].operationTypeId, tooLong);
    EXPECT_TRUE(caller.Events()[0].onConnectorThread);
    // 0 is the answer to a refused subscription, so a caller can tell it from the id of a real
    // one.
    EXPECT_EQ(sc.SubscribeState(std::string(256, 't'), &caller, 1), 0U);
    for (const char* line : {"CorvServiceControllerClientImpl::GetInvocationUrl OID of 256 bytes does not fit a request",
                             "CorvServiceControllerClientImpl::ProcessGetInvocationUrl OID of 256 bytes does not fit a "
                             "request",
                             "CorvServiceControllerClientImpl::SubscribeState transaction type of 256 bytes does not "
                             "fit a request"}) {
        EXPECT_TRUE(mLog.Has(ara::log::LogLevel::kError, line)) << line;
    }

    const SCUrlResult fits = sc.GetInvocationUrl(longest);
    EXPECT_EQ(fits.status, sc_status::kSuccess);
    EXPECT_EQ(fits.url, kSimUrl + longest);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(caller.Urls().size(), 1U) << "answered exactly once";
    EXPECT_EQ(Connections(), 1);
    // The quote at the end requires 256 letters right before the end of the text, which the
    // accepted OID of 255 cannot provide.
    EXPECT_EQ(Count(Received(), tooLong + "\""), 0) << "nothing over-long reached the daemon";
    sc.Stop();
}

TEST_F(ScClientE2ETest, ConcurrentRequestsFromManyThreadsEachGetTheirOwnAnswer) {
    // Six threads with twenty rounds make 120 requests. Even rounds block and odd ones use the
    // callback, so each kind has 60.
    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    Recorder shared;
    CorvServiceControllerImpl sc(kToken);
    std::atomic<int> blockingAnswered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Thread and round make each OID unique, so an answer given to the wrong caller
                // shows up as a URL that does not match.
                const std::string oid = "oid-" + std::to_string(t) + "-" + std::to_string(i);
                if (i % 2 == 0) {
                    const SCUrlResult result = sc.GetInvocationUrl(oid);
                    if (result.status == sc_status::kSuccess && result.url == kSimUrl + oid) {
                        ++blockingAnswered;
                    } else {
                        // Does not leave the lambda, unlike a fatal assertion, so the thread goes
                        // on with its rounds and one wrong answer does not hide the others.
                        ADD_FAILURE() << oid << " -> " << int(result.status) << " " << result.url;
                    }
                } else {
                    sc.GetInvocationUrl(oid, &shared);
                }
                if (i % 5 == 0) {
                    // The subscriber id starts at 1, because 0 would mean "not selected by
                    // subscriber". The subscription is cancelled right away by its request id,
                    // often before it can have been sent.
                    const unsigned int id = sc.SubscribeState("tt-" + std::to_string(t), &shared, t + 1);
                    sc.UnsubscribeState(id, 0);
                }
                // The results are ignored. The two calls are here to read the status while other
                // threads send requests and the link goes up and down.
                sc.GetSCSessionStatus();
                sc.IsAuthenticated();
            }
        });
    }
    // Cuts the link twice while requests are under way. All results are still expected to be
    // kSuccess, so a request hit by a drop has to be carried over to the next connection and not
    // failed.
    std::thread dropper([&] {
        for (int i = 0; i < 2; ++i) {
            std::this_thread::sleep_for(150ms);
            Ok(R"({"cmd": "drop"})");
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    dropper.join();
    EXPECT_EQ(blockingAnswered.load(), kThreads * kRounds / 2);
    ASSERT_TRUE(WaitFor([&] { return shared.Urls().size() == kThreads * kRounds / 2; }, 15s));
    std::set<std::string> answered;
    for (const SCUrlResult& result : shared.Urls()) {
        EXPECT_EQ(result.status, sc_status::kSuccess) << result.operationTypeId;
        EXPECT_EQ(result.url, kSimUrl + result.operationTypeId);
        answered.insert(result.operationTypeId);
    }
    // The list has 60 results and the set has 60 different OIDs, so none was lost and none was
    // answered twice.
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kThreads * kRounds / 2)) << "each exactly once";
    sc.Stop();
}

TEST_F(ScClientE2ETest, NoDescriptorIsLeftBehind) {
    // Taken after SetUp, so the descriptors used for the simulator are already in the number.
    const int before = lumo_test::CountOpenFds();
    {
        CorvServiceControllerImpl sc(kToken);
        ASSERT_EQ(sc.GetInvocationUrl("oid.1").status, sc_status::kSuccess);
        // Forces a second connection, so the count at the end also covers the descriptor of the
        // link that was lost. The inner scope destroys the client before that count.
        Ok(R"({"cmd": "drop"})");
        ASSERT_TRUE(WaitFor([&] { return Connections() == 2; }));
        ASSERT_EQ(sc.GetInvocationUrl("oid.2").status, sc_status::kSuccess);
        sc.Stop();
    }
    EXPECT_EQ(lumo_test::CountOpenFds(), before);
}

// The simulator also stands in for the daemon when nothing scripts it.
TEST(ScDaemonSimulatorE2ETest, AnswersLikeAHealthyDaemonWithoutAnyScript) {
    // Started with a plain command line and without a control path, so nothing can be scripted
    // here. The one URL given as an argument applies to its own OID, and other OIDs get the
    // default prefix.
    auto daemon = SimProcess::Start({lumo_test::Python(), "-u", lumo_test::SimPath("sc_daemon.py"), "--url",
                                     "oid.table=https://table.example/"});
    ASSERT_TRUE(daemon);
    // No control channel tells when the simulator is ready, so the test waits for its socket file
    // to appear. Otherwise the first connect could find nothing there.
    ASSERT_TRUE(WaitFor([] { return access(zoltry_socket::endpoints::kServiceController, F_OK) == 0; }));
    Recorder subscriber;
    CorvServiceControllerImpl sc(kToken);
    EXPECT_EQ(sc.GetInvocationUrl("oid.table").url, "https://table.example/");
    EXPECT_EQ(sc.GetInvocationUrl("oid.other").url, std::string(kSimUrl) + "oid.other");
    sc.SubscribeState("tt.any", &subscriber, 1);
    ASSERT_TRUE(WaitFor([&] { return subscriber.Activations().size() == 1; }));
    // Waiting for the activation is enough, because the daemon sends the connection state before
    // it.
    EXPECT_EQ(subscriber.Connections().at(0).connectionState, CB::kSCConnectionDaemonState3);
    EXPECT_TRUE(subscriber.Activations()[0].disabledReasons.empty());
    EXPECT_EQ(sc.GetSCSessionStatus(), kSCSessionConnected);
    sc.Stop();
}

}  // namespace
}  // namespace corvane
