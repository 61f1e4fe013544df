// The asynchronous accessor over a real HTTP access, the Tolm simulator and
// two single-thread executors: one callback per read, on the callback
// executor, with what the transport found; warnings where nobody listens;
// reads that outlive their accessor and executors that stop under them.

#include "tolm/ConfigManager.h"
#include "tolm/HttpAccess.h"
#include "tolm/TolmAccessor.h"
#include "tolm/XObject.h"

#include "LogCapture.h"
#include "TolmSim.h"

#include "tolmutil/PocoHttpSessionFactory.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tolm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Generic = XObject<XObjectDescriptor>;
using L = tolmutil::ILogger::LogLevel;

// Writing to a socket whose peer has gone raises SIGPIPE, and its default action ends the process.
// With the signal ignored the write fails with an error instead, which the tests with reset and
// closed connections need. The initialiser of a namespace-scope constant is used so that this
// happens before main runs a test.
const bool kSigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// What the callbacks of the reads delivered, and on which thread.
struct Outcomes {
    // Guards the fields below: note writes them on an executor's thread while the test thread
    // waits. A waitFor that has seen a note through this mutex also makes that note's writes
    // visible to the test thread.
    std::mutex mutex;
    std::condition_variable changed;
    int successes = 0;
    int errors = 0;
    // Ids of the latest callback, replaced and not appended by each note. An error callback leaves
    // it empty.
    std::vector<std::string> ids;
    // Response of the latest callback. It can be null, as a test may note a success without one.
    std::shared_ptr<const TolmResponse> response;
    std::thread::id thread;

    // The two counters add up over the whole test, while ids, response and thread describe the
    // latest callback alone. A test that makes several reads therefore has to check the details of
    // one before the next is delivered.
    void note(bool success, std::vector<std::string> found, std::shared_ptr<const TolmResponse> r) {
        std::lock_guard<std::mutex> lock(mutex);
        (success ? successes : errors) += 1;
        ids = std::move(found);
        response = std::move(r);
        thread = std::this_thread::get_id();
        changed.notify_all();
    }
    // The count is the running total of successes and errors since the fixture was built, so a
    // test's second read waits for 2 and its third for 3. The predicate is tested before the first
    // wait, so a callback that came early is not missed. After 20 seconds without enough callbacks
    // the result is false.
    bool waitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return successes + errors >= count; });
    }
    // The callbacks made here and below keep a plain pointer to this object, so it has to outlive
    // every read that was given one of them.
    TolmAccessor::ErrorCallback error() {
        return [this](std::shared_ptr<const TolmResponse> r) { note(false, {}, r); };
    }
    TolmAccessor::ResourceCallback<Generic> resource() {
        return [this](const std::vector<std::shared_ptr<const Generic>>& objects, std::shared_ptr<const TolmResponse> r) {
            std::vector<std::string> found;
            for (const auto& o : objects) {
                // A null element is recorded as text instead of being dereferenced, so a test can
                // tell it from an element that is absent.
                found.push_back(o ? o->getId().getValue() : "<null>");
            }
            note(true, found, r);
        };
    }
    // A null object still counts as a success. It is how findFirst reports an answer that holds no
    // element.
    TolmAccessor::FirstCallback<Generic> first() {
        return [this](std::shared_ptr<const Generic> o, std::shared_ptr<const TolmResponse> r) {
            note(true, {o ? o->getId().getValue() : "<null>"}, r);
        };
    }
};

// Builds the accessor with two separate executors, so a test can stop, drain or identify the one
// for callbacks and the one for requests independently.
class TolmAccessorTest : public ::testing::Test {
protected:
    TolmAccessorTest() {
        auto config = std::make_shared<ConfigManager>();
        // The simulator picks its port at run time, so the address has to be taken from it. This
        // works because sim is the first member and is already running when the constructor body
        // starts.
        config->getDefaultConfig().serverBaseUri.setValue(sim.baseUri());
        logs = std::make_shared<test::LogCapture>();
        access = std::make_shared<HttpAccess>("svc", config, logs, std::make_shared<tolmutil::PocoHttpSessionFactory>());
        callbacks = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("tolmExecutor", nullptr);
        requests = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("httpExecutor", nullptr);
        callbacks->start();
        requests->start();
        accessor = std::make_shared<TolmAccessor>("svc", logs, callbacks, requests, access);
        // The default answer for svc/res, used until a test scripts another one. The three ids are
        // what the order and first-element checks rely on.
        sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "elements": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})");
    }
    // Requests stop first because their tasks lead to callbacks on the other executor. Both have
    // to stop here, before the members go: outcomes is declared last and so is destroyed first,
    // and queued callbacks still point to it.
    ~TolmAccessorTest() override {
        requests->stopAndClear();
        callbacks->stopAndClear();
    }
    // Splices the answer's fields into the command object by dropping the answer's opening brace:
    // {"status": 404} becomes {"cmd": "script", "method": "*", "status": 404}. The answer must
    // therefore start with the brace and hold at least one field, or a comma would be left
    // dangling.
    void script(const std::string& answer) { sim.ok(R"({"cmd": "script", "method": "*", )" + answer.substr(1)); }
    // The thread of the callback executor.
    std::thread::id callbackThread() {
        std::promise<std::thread::id> id;
        // Also serves as a barrier: with one thread, the tasks queued before the probe have run
        // when this returns. The executor must be running, or get would wait without end.
        // Capturing the local promise by reference is fine because the function blocks until it is
        // set.
        callbacks->add([&] { id.set_value(std::this_thread::get_id()); }, "probe");
        return id.get_future().get();
    }

    // Declared first so that it is destroyed last, after the access and the accessor that talk to
    // it.
    test::TolmSim sim;
    std::shared_ptr<test::LogCapture> logs;
    std::shared_ptr<HttpAccess> access;
    std::shared_ptr<tolmutil::SingleThreadAsyncTaskExecutor> callbacks;
    std::shared_ptr<tolmutil::SingleThreadAsyncTaskExecutor> requests;
    std::shared_ptr<TolmAccessor> accessor;
    Outcomes outcomes;
};

TEST_F(TolmAccessorTest, ThreeElementsMakeOneSuccessCallbackInAnswerOrderOnTheCallbackExecutor) {
    accessor->readResource<Generic>(XObjectDescriptor("svc", "res"), outcomes.resource(), outcomes.error());
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.successes, 1);
    EXPECT_EQ(outcomes.ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(outcomes.response->getStatusCode(), 200);
    EXPECT_EQ(outcomes.thread, callbackThread());
    EXPECT_EQ(logs->facilities().back(), "TolmAccessor svc");

    accessor->findFirst<Generic>(XObjectDescriptor("svc", "res"), outcomes.first(), outcomes.error());
    // The total is 2 because the readResource above has already counted one.
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.ids, (std::vector<std::string>{"a"}));
    // An empty list is no error for findFirst: the success callback runs with a null object,
    // recorded as "<null>".
    script(R"({"status": 200, "json": {"data": []}})");
    accessor->findFirst<Generic>(XObjectDescriptor("svc", "res"), outcomes.first(), outcomes.error());
    ASSERT_TRUE(outcomes.waitFor(3));
    EXPECT_EQ(outcomes.successes, 3);
    EXPECT_EQ(outcomes.ids, (std::vector<std::string>{"<null>"}));
}

TEST_F(TolmAccessorTest, EveryStatusButTwoHundredGoesToTheErrorCallbackWithoutException) {
    int expected = 0;
    // 201 and 300 are here because a status near 200, or one with a well-formed data list, could
    // be mistaken for a success.
    for (const char* answer : {R"({"status": 404, "json": {"message": "gone"}})", R"({"status": 201, "json": {}})",
                               R"({"status": 300, "json": {"data": []}})"}) {
        script(answer);
        accessor->findFirst<Generic>(XObjectDescriptor("svc", "res"), outcomes.first(), outcomes.error());
        ASSERT_TRUE(outcomes.waitFor(++expected));
        EXPECT_EQ(outcomes.errors, expected) << answer;
        // An answer with a bad status is still a completed exchange, so no exception is recorded.
        // A test can tell it this way from a transport failure.
        EXPECT_FALSE(outcomes.response->getHttpException()) << answer;
    }
    script(R"({"status": 404, "json": {"message": "gone"}})");
    accessor->readService(TolmServiceDescriptor("svc"), [&](std::vector<std::shared_ptr<TolmService>>, std::shared_ptr<TolmResponse>) {
        outcomes.note(true, {}, nullptr);
    }, outcomes.error());
    ASSERT_TRUE(outcomes.waitFor(++expected));
    EXPECT_EQ(outcomes.response->getStatusCode(), 404);
    // The text comes from the "message" field of the answer's JSON body.
    EXPECT_EQ(*outcomes.response->getMessage(), "gone");
}

TEST_F(TolmAccessorTest, AFailedExchangeRecordsTheWrappedTransportException) {
    script(R"({"status": 200, "fault": "reset", "count": 2, "json": {"data": [{"id": "1"}]}})");
    accessor->findFirst<Generic>(XObjectDescriptor("svc", "res"), outcomes.first(), outcomes.error());
    ASSERT_TRUE(outcomes.waitFor(1));
    ASSERT_EQ(outcomes.errors, 1);
    // The response holds a base exception pointer, so the cast also proves that the transport's
    // exception was wrapped in the read's own type.
    auto recorded = std::dynamic_pointer_cast<TolmException>(outcomes.response->getHttpException());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->getMessage(), "find first failed");
    EXPECT_EQ(recorded->getReason(), "unknown");
    // The check ends at the last "reason: " because what follows is the transport's own wording,
    // which this test leaves open.
    EXPECT_THAT(recorded->what(), HasSubstr(" reason: TolmException: unknown find first failed reason: "));
}

// No connection: each read makes exactly one error callback, whose response
// carries the read's own failure text around the transport's exception.
TEST_F(TolmAccessorTest, AConnectionFailureMakesExactlyOneErrorCallbackWithTheReadsFailureText) {
    struct Case {
        const char* read;
        const char* failure;
        std::function<void()> post;
    };
    // The first parameter is generic so that one lambda fits both readRoot and readService, whose
    // lists hold different types.
    auto noted = [this](auto, std::shared_ptr<TolmResponse> r) { outcomes.note(true, {}, r); };
    const std::vector<Case> cases{
        {"readRoot", "read root failed", [&] { accessor->readRoot(XObjectDescriptor(), noted, outcomes.error()); }},
        {"readService", "read service failed",
         [&] { accessor->readService(TolmServiceDescriptor("svc"), noted, outcomes.error()); }},
        {"readResource", "read resource failed",
         [&] { accessor->readResource<Generic>(XObjectDescriptor("svc", "res"), outcomes.resource(), outcomes.error()); }},
        {"findFirst", "find first failed",
         [&] { accessor->findFirst<Generic>(XObjectDescriptor("svc", "res"), outcomes.first(), outcomes.error()); }},
    };
    // Set after the fixture has connected its control channel, and before the first read, so all
    // four cases meet a refused connection.
    sim.ok(R"({"cmd": "refuse", "on": true})");
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        c.post();
        ASSERT_TRUE(outcomes.waitFor(++expected));
        // Whatever the read still had to deliver has been delivered.
        std::promise<void> drained;
        // The request executor is drained before the callback executor, since a request task may
        // still queue a callback. In the other order a surplus second callback could arrive after
        // the counts were checked.
        requests->add([&] { drained.set_value(); }, "probe");
        drained.get_future().get();
        callbackThread();
        std::lock_guard<std::mutex> lock(outcomes.mutex);
        // The counters run on across the cases: after the third read exactly 3 errors are due, so
        // a read that called back twice shows up as one too many.
        EXPECT_EQ(outcomes.errors, expected);
        EXPECT_EQ(outcomes.successes, 0);
        ASSERT_TRUE(outcomes.response);
        auto recorded = std::dynamic_pointer_cast<TolmException>(outcomes.response->getHttpException());
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->getMessage(), c.failure);
        EXPECT_EQ(recorded->getReason(), "unknown");
    }
}

TEST_F(TolmAccessorTest, ReadsWithoutErrorCallbackWarnOrStaySilent) {
    // Statuses other than 200: each read warns.
    script(R"({"status": 404, "count": 4, "json": {}})");
    // The success callback does nothing but must not be empty, because an empty one stops the read
    // before it sends a request.
    accessor->readRoot(XObjectDescriptor(), [](auto, auto) {}, nullptr);
    accessor->readService(TolmServiceDescriptor("svc"), [](auto, auto) {}, nullptr);
    accessor->readResource<Generic>(XObjectDescriptor("svc", "res"), outcomes.resource(), nullptr);
    accessor->findFirst<Generic>(XObjectDescriptor("svc", "res"), outcomes.first(), nullptr);
    for (const char* read : {"readRoot", "readService", "readResource", "findFirst"}) {
        EXPECT_TRUE(logs->waitFor(std::string(read) + ": error occurred but no error callback given")) << read;
    }
    // Failed exchanges: the typed reads warn, root and service reads drop it.
    logs->clear();
    script(R"({"status": 200, "fault": "close", "count": -1, "json": {}})");
    accessor->readRoot(XObjectDescriptor(), [](auto, auto) {}, nullptr);
    accessor->readService(TolmServiceDescriptor("svc"), [](auto, auto) {}, nullptr);
    accessor->readResource<Generic>(XObjectDescriptor("svc", "res"), outcomes.resource(), nullptr);
    accessor->findFirst<Generic>(XObjectDescriptor("svc", "res"), outcomes.first(), nullptr);
    // Two warnings are awaited, as failed typed reads are the ones that log here. The loop below
    // then checks that the accessor wrote no line of another kind.
    EXPECT_TRUE(logs->waitFor("findFirst: exception error occurred but no error callback given"));
    EXPECT_TRUE(logs->waitFor("readResource: exception error occurred but no error callback given"));
    EXPECT_TRUE(logs->has(L::Warning, "readResource: exception error occurred but no error callback given"));
    callbackThread();
    for (const auto& line : logs->lines()) {
        if (line.facility == "TolmAccessor svc") {
            EXPECT_THAT(line.text, HasSubstr("Jorrin/include/tolm/TolmAccessor:"));
            EXPECT_THAT(line.text, HasSubstr("exception error occurred"));
        }
    }
    // The typed reads were given recording success callbacks, so a zero total shows that a failure
    // did not reach them.
    EXPECT_EQ(outcomes.successes + outcomes.errors, 0);
}

TEST_F(TolmAccessorTest, EmptySuccessCallbackPostsNothing) {
    accessor->readRoot(XObjectDescriptor(), nullptr, outcomes.error());
    accessor->readService(TolmServiceDescriptor("svc"), nullptr, outcomes.error());
    accessor->readResource<Generic>(XObjectDescriptor("svc", "res"), nullptr, outcomes.error());
    accessor->findFirst<Generic>(XObjectDescriptor("svc", "res"), nullptr, outcomes.error());
    int warnings = 0;
    // The lines are counted without waiting, so the warnings must be logged on the calling thread
    // before each read returns.
    for (const auto& line : logs->lines()) {
        // 24 is the length of "missing success callback". The size check comes first because the
        // subtraction is unsigned and would wrap for a shorter line. The comparison adds 0 or 1 to
        // the count.
        warnings += line.level == L::Warning && line.text.size() > 24 &&
                    line.text.compare(line.text.size() - 24, 24, "missing success callback") == 0;
    }
    EXPECT_EQ(warnings, 4);
    // Root reads run on the callback executor and the others on the request executor, so both are
    // drained before the test concludes that no request went out.
    callbackThread();
    std::promise<void> drained;
    requests->add([&] { drained.set_value(); }, "probe");
    drained.get_future().get();
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(outcomes.successes + outcomes.errors, 0);
}

TEST_F(TolmAccessorTest, RootAndServiceEntriesBecomeTheirTypes) {
    sim.ok(R"({"cmd": "services", "entries": [{"id": "1", "name": "svc", "uri": "/svc", "port": 80}, {"id": "2", "name": "other", "uri": "/other"}]})");
    std::vector<std::shared_ptr<ServiceRegistryService>> entries;
    accessor->readRoot(XObjectDescriptor(),
                       [&](std::vector<std::shared_ptr<ServiceRegistryService>> found, std::shared_ptr<TolmResponse> r) {
                           // Assigned before note, whose mutex hands the list over to the test
                           // thread. After note the test may already be reading it.
                           entries = found;
                           outcomes.note(true, {}, r);
                       },
                       outcomes.error());
    ASSERT_TRUE(outcomes.waitFor(1));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->getName().getValue(), "svc");
    EXPECT_EQ(entries[0]->getPort().getValue(), 80);
    // The second entry was given no path, and "/" is expected for it.
    EXPECT_EQ(entries[1]->getPath().getValue(), "/");
    std::vector<std::shared_ptr<TolmService>> services;
    accessor->readService(TolmServiceDescriptor("svc"),
                          [&](std::vector<std::shared_ptr<TolmService>> found, std::shared_ptr<TolmResponse> r) {
                              services = found;
                              outcomes.note(true, {}, r);
                          },
                          outcomes.error());
    ASSERT_TRUE(outcomes.waitFor(2));
    // The registry holds two entries, but reading service svc yields one.
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0]->getDescriptor().getService(), "svc");
    EXPECT_EQ(services[0]->getName().getValue(), "svc");
}

TEST_F(TolmAccessorTest, RelativeUriNeedsAnId) {
    XObjectDescriptor d("svc", "res");
    try {
        accessor->getRelativeUri(d);
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "getValue called on uninitialized Optional");
    }
    d.setId("42");
    // With the id set the three parts are joined: svc, res and 42 give "/svc/res/42".
    EXPECT_EQ(accessor->getRelativeUri(d), "/svc/res/42");
}

TEST_F(TolmAccessorTest, AReadOutlivesItsAccessor) {
    script(R"({"status": 200, "delay_ms": 1000, "json": {"data": [{"id": "late"}]}})");
    accessor->findFirst<Generic>(XObjectDescriptor("svc", "res"), outcomes.first(), outcomes.error());
    // The read must have reached the server before the accessor is dropped. The scripted delay of
    // one second then keeps it in flight while the references go.
    sim.waitRequests(1);
    // After these two resets the test holds neither the accessor nor the access, so the read
    // itself has to keep alive what it needs to finish.
    accessor.reset();
    access.reset();
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.successes, 1);
    EXPECT_EQ(outcomes.ids, (std::vector<std::string>{"late"}));
}

TEST_F(TolmAccessorTest, RootReadsRunOnTheCallbackExecutorWhileTheRequestExecutorIsStopped) {
    sim.ok(R"({"cmd": "services", "entries": [{"id": "1", "name": "svc", "uri": "/svc"}]})");
    requests->stop();
    accessor->readService(TolmServiceDescriptor("svc"), [&](auto, auto r) { outcomes.note(true, {"service"}, r); },
                          outcomes.error());
    // Posted second but delivered first: the service read waits in the stopped request executor,
    // while the root read does not need that executor.
    accessor->readRoot(XObjectDescriptor(), [&](auto, auto r) { outcomes.note(true, {"root"}, r); }, outcomes.error());
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.ids, (std::vector<std::string>{"root"}));
    // stop keeps the queue, unlike stopAndClear, so the waiting service read runs now and brings
    // the total to 2.
    requests->start();
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.ids, (std::vector<std::string>{"service"}));
}

TEST_F(TolmAccessorTest, StoppingWhileReadsAreQueuedDeliversEachAtMostOnce) {
    constexpr int kReads = 40;
    // Callbacks per read, success and error together.
    std::array<std::atomic<int>, kReads> calls{};
    for (int i = 0; i < kReads; ++i) {
        // Both callbacks count into the same slot, so a read that reported a success and then an
        // error would show 2.
        accessor->findFirst<Generic>(
            XObjectDescriptor("svc", "res"),
            [this, &calls, i](std::shared_ptr<const Generic>, std::shared_ptr<const TolmResponse> r) {
                calls[i]++;
                outcomes.note(true, {}, r);
            },
            [this, &calls, i](std::shared_ptr<const TolmResponse> r) {
                calls[i]++;
                outcomes.note(false, {}, r);
            });
    }
    // Requests run one at a time, so a second recorded request means the first exchange has ended
    // while most of the 40 reads are still queued.
    sim.waitRequests(2);
    requests->stopAndClear();
    callbacks->stopAndClear();
    // Read without the mutex because both executors have stopped. It is the base for the last
    // wait: with 2 callbacks delivered, the new read must bring the total to 3.
    const int delivered = outcomes.successes + outcomes.errors;
    for (int i = 0; i < kReads; ++i) {
        // Zero is allowed, since a read cleared from the queue delivers nothing.
        EXPECT_LE(calls[i].load(), 1) << "read " << i;
    }
    accessor.reset();
    // Started again with nothing queued, the executors still serve new reads.
    callbacks->start();
    requests->start();
    auto again = std::make_shared<TolmAccessor>("svc", logs, callbacks, requests, access);
    again->findFirst<Generic>(XObjectDescriptor("svc", "res"), outcomes.first(), outcomes.error());
    ASSERT_TRUE(outcomes.waitFor(delivered + 1));
}

}  // namespace
}  // namespace tolm
