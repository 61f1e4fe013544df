// The end of a subscription against the calls of its callback, with plain
// threads standing in for the connector's delivering threads.

#include "corvane/SubscriberCalls.h"

#include "corvane/CorvServiceControllerJob.h"

#include "ServiceControllerTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using lumo_test::WaitFor;
using Recorder = sc_testing::CallbackRecorder;
using SubscriptionJob = std::shared_ptr<CorvServiceControllerJob>;

SubscriptionJob NewSubscription(const std::shared_ptr<SubscriberCalls>& calls, Recorder* callback,
                 SCSessionStatus current = kSCSessionNotConnected) {
    auto job = std::make_shared<CorvServiceControllerJob>(callback);
    job->SetRequestType(CorvServiceControllerJob::kSubscribeState);
    job->SetCalls(calls);
    calls->Subscribe(*job, current);
    return job;
}

// Ends the jobs and waits as an unsubscribe does once its locks are released.
void EndAndWait(SubscriberCalls& calls, const std::vector<SubscriptionJob>& jobs) {
    std::vector<CorvServiceControllerJob*> ended;
    for (const SubscriptionJob& job : jobs) {
        ended.push_back(job.get());
    }
    const std::function<void()> wait = calls.End(ended);
    if (wait) {
        wait();
    }
}

TEST(SubscriberCallsTest, AnEndReturnsOnlyAfterTheCallRunningOnAnotherThreadAndNoCallStartsAfterIt) {
    const auto calls = std::make_shared<SubscriberCalls>();
    Recorder callback;
    const SubscriptionJob job = NewSubscription(calls, &callback);
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::thread delivering([&] {
        calls->CallForJob(*job, [&] {
            entered.set_value();
            WaitFor([&] { return release.load(); }, 10s);
            finished = true;
        });
    });
    entered.get_future().wait();
    std::atomic<bool> ended{false};
    std::atomic<bool> finishedAtEnd{false};
    std::thread ending([&] {
        EndAndWait(*calls, {job});
        finishedAtEnd = finished.load();
        ended = true;
    });
    // The end cannot return before the call it waits for.
    EXPECT_FALSE(WaitFor([&] { return ended.load(); }, 200ms));
    release = true;
    ending.join();
    delivering.join();
    EXPECT_TRUE(finishedAtEnd.load()) << "the end returned while the call ran";
    EXPECT_FALSE(calls->CallForJob(*job, [] { ADD_FAILURE() << "called after the end"; }));
    EXPECT_FALSE(calls->CallSessionStatus(&callback, kSCSessionConnected, [] { ADD_FAILURE() << "called"; }));
}

// A thread cannot wait for its own call: an unsubscribe made from inside a
// callback returns at once, and what it ended is not called afterwards, also
// not later on the same thread.
TEST(SubscriberCallsTest, AnEndMadeInsideACallDoesNotWaitForItsOwnThread) {
    struct Row {
        const char* name;
        bool ownSubscription;  // else the next one the thread delivers
    };
    for (const Row& row : {Row{"its own subscription", true}, Row{"the next one delivered", false}}) {
        SCOPED_TRACE(row.name);
        const auto calls = std::make_shared<SubscriberCalls>();
        Recorder first;
        Recorder next;
        const SubscriptionJob firstJob = NewSubscription(calls, &first);
        const SubscriptionJob nextJob = NewSubscription(calls, &next);
        const SubscriptionJob& ended = row.ownSubscription ? firstJob : nextJob;
        auto delivered = std::async(std::launch::async, [&] {
            calls->CallForJob(*firstJob, [&] { EndAndWait(*calls, {ended}); });
            return calls->CallSessionStatus(&next, kSCSessionConnected, [] {});
        });
        ASSERT_EQ(delivered.wait_for(10s), std::future_status::ready) << "the end waited for its own thread";
        EXPECT_EQ(delivered.get(), row.ownSubscription);
        EXPECT_FALSE(calls->CallForJob(*ended, [] { ADD_FAILURE() << "called after the end"; }));
    }
}

// Callbacks on several threads, each ending the subscription whose call
// runs on the next thread: the end that would close the circle does not
// wait, so every call returns.
TEST(SubscriberCallsTest, CallbacksThatEndEachOthersSubscriptionsInACircleAllReturn) {
    for (const int threads : {2, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const auto calls = std::make_shared<SubscriberCalls>();
        std::vector<std::unique_ptr<Recorder>> callbacks;
        std::vector<SubscriptionJob> jobs;
        for (int each = 0; each < threads; ++each) {
            callbacks.push_back(std::make_unique<Recorder>());
            jobs.push_back(NewSubscription(calls, callbacks.back().get()));
        }
        std::atomic<int> inside{0};
        std::vector<std::future<void>> delivering;
        for (int each = 0; each < threads; ++each) {
            delivering.push_back(std::async(std::launch::async, [&, each] {
                calls->CallForJob(*jobs[each], [&] {
                    ++inside;
                    WaitFor([&] { return inside.load() == threads; }, 10s);
                    EndAndWait(*calls, {jobs[(each + 1) % threads]});
                });
            }));
        }
        for (auto& each : delivering) {
            EXPECT_EQ(each.wait_for(10s), std::future_status::ready) << "the ends wait for each other";
        }
    }
}

// The session status a callback holds after a gap without subscription: it
// is owed the current one only when it was told another.
TEST(SubscriberCallsTest, ACallbackSubscribedAgainIsOwedTheCurrentStatusOnlyWhenItHoldsAnother) {
    struct Row {
        const char* name;
        std::vector<SCSessionStatus> told;  // before its unsubscribe
        bool keepsAnother;                  // a second subscription stays
        SCSessionStatus current;
        bool owed;
    };
    const std::vector<Row> rows = {
        {"told up, now down", {kSCSessionConnected}, false, kSCSessionNotConnected, true},
        {"told up, still up", {kSCSessionConnected}, false, kSCSessionConnected, false},
        {"told down, now up (a new subscriber hears up at its first answer)",
         {kSCSessionConnected, kSCSessionNotConnected}, false, kSCSessionConnected, false},
        {"never told, up", {}, false, kSCSessionConnected, false},
        {"told up, now down, with a subscription that stayed", {kSCSessionConnected}, true, kSCSessionNotConnected,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto calls = std::make_shared<SubscriberCalls>();
        Recorder callback;
        const SubscriptionJob first = NewSubscription(calls, &callback);
        const SubscriptionJob stays = row.keepsAnother ? NewSubscription(calls, &callback) : nullptr;
        for (const SCSessionStatus status : row.told) {
            EXPECT_TRUE(calls->CallSessionStatus(&callback, status, [] {}));
        }
        EndAndWait(*calls, {first});
        auto again = std::make_shared<CorvServiceControllerJob>(&callback);
        again->SetRequestType(CorvServiceControllerJob::kSubscribeState);
        again->SetCalls(calls);
        EXPECT_EQ(calls->Subscribe(*again, row.current), row.owed);
    }
}

}  // namespace
}  // namespace corvane
