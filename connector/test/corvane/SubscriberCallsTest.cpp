// The end of a subscription against the calls of its callback, with plain
// threads standing in for the connector's delivering threads.

#include "corvane/SubscriberCalls.h"

#include "corvane/CorvServiceControllerJob.h"

#include "ServiceControllerTestSupport.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The allocator's count of the bytes in use, where the sanitizer runtime
// offers it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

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

// A callback subscribed, told that the session is up, and ended: the shape
// whose status is kept after the end.
void EndedToldUp(const std::shared_ptr<SubscriberCalls>& calls, Recorder* callback) {
    const SubscriptionJob job = NewSubscription(calls, callback, kSCSessionConnected);
    calls->SetSessionStatus(kSCSessionConnected);
    EXPECT_TRUE(calls->CallForJob(*job, [] {}, {kSCSessionConnected, std::nullopt, nullptr}));
    EndAndWait(*calls, {job});
}

std::vector<std::unique_ptr<Recorder>> Callbacks(std::size_t count) {
    std::vector<std::unique_ptr<Recorder>> callbacks;
    for (std::size_t each = 0; each < count; ++each) {
        callbacks.push_back(std::make_unique<Recorder>());
    }
    return callbacks;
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
        calls->SetSessionStatus(kSCSessionConnected);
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

// Two status calls of one callback object by two threads: the one decided
// later waits for the running one, so that what it tells reaches the
// program later. An answer, and a call through another connector object,
// do not wait.
TEST(SubscriberCallsTest, AStatusCallOfAnObjectWaitsForOneOfItRunningOnAnotherThread) {
    struct Row {
        const char* name;
        bool otherConnector;  // the second call goes through another object
        bool answer;          // the second call is an answer
        bool waits;
    };
    const std::vector<Row> rows = {
        {"a status call through the same connector object", false, false, true},
        {"a status call through another connector object", true, false, false},
        {"an answer", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto calls = std::make_shared<SubscriberCalls>();
        const auto other = row.otherConnector ? std::make_shared<SubscriberCalls>() : calls;
        Recorder object;
        const SubscriptionJob first = NewSubscription(calls, &object);
        const SubscriptionJob second = NewSubscription(other, &object);
        std::atomic<bool> waits{false};
        other->SetTestHooks({}, [&] { waits = true; });
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> firstEnded{false};
        std::atomic<bool> secondMade{false};
        std::atomic<bool> firstEndedAtSecond{false};
        std::thread running([&] {
            calls->CallForJob(*first, [&] {
                entered = true;
                WaitFor([&] { return release.load(); }, 10s);
                firstEnded = true;
            });
        });
        ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
        std::thread deciding([&] {
            const auto call = [&] {
                firstEndedAtSecond = firstEnded.load();
                secondMade = true;
            };
            if (row.answer) {
                other->CallAnswer(&object, std::nullopt, [](bool) { return true; }, call);
            } else {
                other->CallForJob(*second, call);
            }
        });
        if (row.waits) {
            EXPECT_TRUE(WaitFor([&] { return waits.load(); })) << "did not wait for the running call";
            EXPECT_FALSE(secondMade.load());
        } else {
            EXPECT_TRUE(WaitFor([&] { return secondMade.load(); })) << "waited for the running call";
        }
        release = true;
        running.join();
        deciding.join();
        EXPECT_TRUE(secondMade.load());
        EXPECT_EQ(firstEndedAtSecond.load(), row.waits);
        EXPECT_EQ(waits.load(), row.waits);
        other->SetTestHooks({}, {});
    }
}

// The wait of a status call for a running one never closes a circle: the
// running call may end the subscription the waiting call is for, or end a
// subscription whose call the waiting thread is inside (its callback made
// the status call), whichever of the two waits starts first.
TEST(SubscriberCallsTest, AStatusCallWaitingForARunningOneNeverWaitsForItself) {
    struct Row {
        const char* name;
        bool insideAnother;  // the waiting call is made inside another object's call
        bool endFirst;       // the running call's end waits before the status call does
        bool made;           // the waiting call is made
    };
    const std::vector<Row> rows = {
        {"the running call ends the waiting call's subscription", false, false, false},
        {"the running call ends the subscription the waiting thread delivers, status call first", true, false,
         true},
        {"the running call ends the subscription the waiting thread delivers, end first", true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto calls = std::make_shared<SubscriberCalls>();
        Recorder object;
        Recorder another;
        const SubscriptionJob running = NewSubscription(calls, &object);
        const SubscriptionJob waiting = NewSubscription(calls, &object);
        const SubscriptionJob outer = NewSubscription(calls, &another);
        std::atomic<int> waits{0};
        calls->SetTestHooks({}, [&] { ++waits; });
        std::atomic<bool> entered{false};
        std::atomic<bool> outerEntered{false};
        std::atomic<bool> made{false};
        auto runningThread = std::async(std::launch::async, [&] {
            calls->CallForJob(*running, [&] {
                entered = true;
                if (row.endFirst) {
                    WaitFor([&] { return outerEntered.load(); }, 10s);
                } else {
                    WaitFor([&] { return waits.load() == 1; }, 10s);
                }
                EndAndWait(*calls, {row.insideAnother ? outer : waiting});
            });
        });
        ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
        auto waitingThread = std::async(std::launch::async, [&] {
            const auto status = [&] {
                calls->CallForJob(*waiting, [&] { made = true; });
            };
            if (!row.insideAnother) {
                status();
                return;
            }
            calls->CallForJob(*outer, [&] {
                outerEntered = true;
                if (row.endFirst) {
                    WaitFor([&] { return waits.load() == 1; }, 10s);
                }
                status();
            });
        });
        EXPECT_EQ(runningThread.wait_for(10s), std::future_status::ready) << "the running call waits for itself";
        EXPECT_EQ(waitingThread.wait_for(10s), std::future_status::ready) << "the status call waits for itself";
        EXPECT_EQ(made.load(), row.made);
        EXPECT_EQ(waits.load(), 1);
        calls->SetTestHooks({}, {});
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
            calls->SetSessionStatus(status);
            EXPECT_TRUE(calls->CallSessionStatus(&callback, status, [] {}));
        }
        EndAndWait(*calls, {first});
        auto again = std::make_shared<CorvServiceControllerJob>(&callback);
        again->SetRequestType(CorvServiceControllerJob::kSubscribeState);
        again->SetCalls(calls);
        EXPECT_EQ(calls->Subscribe(*again, row.current), row.owed);
    }
}

// A callback subscribed again after a change of the session status, while
// other callbacks end meanwhile: it is owed the current status as long as
// it is among the last kEndedKept callbacks ended, and a subscription that
// stays keeps its status however many others end.
TEST(SubscriberCallsTest, ACallbackSubscribedAgainAfterOthersEndedIsOwedTheCurrentStatusWithinTheCap) {
    struct Row {
        const char* name;
        std::size_t othersEnded;  // while it has no subscription
        bool subscribedBetween;   // subscribed again meanwhile, and ended again
        bool owed;
    };
    const std::size_t cap = SubscriberCalls::kEndedKept;
    const std::vector<Row> rows = {
        {"subscribed again at once", 0, false, true},
        {"subscribed again as the last one kept", cap - 1, false, true},
        {"subscribed between, while twice as many as kept ended", 2 * cap, true, true},
        {"subscribed again only once it left the kept ones (the cap's price)", cap, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto calls = std::make_shared<SubscriberCalls>();
        Recorder callback;
        // Distinct objects, alive to the end, so that no address comes back.
        const auto others = Callbacks(row.othersEnded);
        EndedToldUp(calls, &callback);
        const SubscriptionJob between =
            row.subscribedBetween ? NewSubscription(calls, &callback, kSCSessionConnected) : nullptr;
        for (const auto& other : others) {
            EndedToldUp(calls, other.get());
        }
        if (between) {
            EndAndWait(*calls, {between});
        }
        // The session went down meanwhile.
        auto again = std::make_shared<CorvServiceControllerJob>(&callback);
        again->SetRequestType(CorvServiceControllerJob::kSubscribeState);
        again->SetCalls(calls);
        EXPECT_EQ(calls->Subscribe(*again, kSCSessionNotConnected), row.owed);
    }
}

// A program that subscribes ever new callback objects, is told that the
// session is up, and ends their subscriptions, keeps no memory for them
// once kEndedKept of them are kept.
TEST(SubscriberCallsTest, EndedCallbacksKeepBoundedMemoryOverManyDistinctObjects) {
    if (__sanitizer_get_current_allocated_bytes == nullptr) {
        GTEST_SKIP() << "the allocator offers no statistics in this build";
    }
    constexpr std::size_t kWarm = SubscriberCalls::kEndedKept + 100;
    constexpr std::size_t kCycles = 20000;
    // Distinct objects, made before the count: an allocator that hands a
    // freed address out again would hide the growth.
    const auto callbacks = Callbacks(kWarm + kCycles);
    const auto calls = std::make_shared<SubscriberCalls>();
    for (std::size_t each = 0; each < kWarm; ++each) {
        EndedToldUp(calls, callbacks[each].get());
    }
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    for (std::size_t each = kWarm; each < kWarm + kCycles; ++each) {
        EndedToldUp(calls, callbacks[each].get());
    }
    const std::size_t after = __sanitizer_get_current_allocated_bytes();
    const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
    std::printf("%zu more ended callbacks: %lld bytes more in use\n", kCycles, grown);
    EXPECT_LT(grown, 16 * 1024) << "grows with every ended callback object";
}

// Seams nest on a thread: while two are armed the innermost of a mutex
// holds at its releases, and one that ends gives back the other's hook,
// whichever order they were made, armed (the outer armed again inside the
// inner) and ended in; once both ended nothing holds, and nothing is left
// pointing at a seam that is gone (the sanitizer build sees a use after
// free). Each row writes which hooks ran at a release of the mutex and then
// of another mutex: o (the outer), O (the outer armed again), i (the inner).
TEST(SubscriberCallsTest, NestedSeamsGiveBackTheOuterHookWhicheverOrderTheyAreArmedAndEnded) {
    struct Shape {
        const char* name;
        bool innerMadeFirst;   // made before the outer was armed
        bool otherMutex;       // the inner holds at the other mutex
        bool outerArmedAgain;  // the outer armed once more while the inner is armed
        bool outerEndsFirst;
        const char* whileBoth;
        const char* afterFirstEnds;
    };
    const Shape shapes[] = {
        {"the inner made after the outer was armed", false, false, false, false, "i", "o"},
        {"the inner made before the outer was armed", true, false, false, false, "i", "o"},
        {"the outer armed again inside the inner", false, false, true, false, "i", "O"},
        {"the outer ends first", false, false, false, true, "i", "i"},
        {"the outer armed again inside the inner, then ends first", false, false, true, true, "i", "i"},
        {"the inner at another mutex", false, true, false, false, "oi", "o"},
        {"the inner at another mutex, the outer ends first", false, true, false, true, "oi", "i"},
    };
    ConnectorMutex mutex("seam");
    ConnectorMutex other("other");
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string ran;
        const auto released = [&] {
            ran.clear();
            mutex.lock();
            mutex.unlock();
            other.lock();
            other.unlock();
            return ran;
        };
        auto outer = std::make_unique<UnlockSeam>(mutex);
        std::unique_ptr<UnlockSeam> inner;
        if (shape.innerMadeFirst) {
            inner = std::make_unique<UnlockSeam>(shape.otherMutex ? other : mutex);
        }
        outer->Arm([&] { ran += 'o'; });
        if (!shape.innerMadeFirst) {
            inner = std::make_unique<UnlockSeam>(shape.otherMutex ? other : mutex);
        }
        inner->Arm([&] { ran += 'i'; });
        if (shape.outerArmedAgain) {
            outer->Arm([&] { ran += 'O'; });
        }
        EXPECT_EQ(released(), shape.whileBoth);
        (shape.outerEndsFirst ? outer : inner).reset();
        EXPECT_EQ(released(), shape.afterFirstEnds);
        (shape.outerEndsFirst ? inner : outer).reset();
        EXPECT_EQ(released(), "");
    }
}

}  // namespace
}  // namespace corvane
