// The one-shot value with a timed wait: first value wins, timed waits on the
// steady clock, blocking Get across threads.

#include "ornal_client/CallbackFuture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace ornal_client_test {
namespace {

using ornal_client::CallbackFuture;
using Clock = std::chrono::steady_clock;

CallbackFuture::FutureValue Value(int value) { return static_cast<CallbackFuture::FutureValue>(value); }

TEST(CallbackFutureTest, TheFirstValueStands) {
    CallbackFuture future;
    future.Set(Value(2));
    future.Set(Value(1));
    // A zero wait only polls, so it succeeds because a value is already there.
    EXPECT_TRUE(future.WaitFor(std::chrono::milliseconds(0)));
    EXPECT_EQ(future.Get(), 2);
    // Reading does not use the value up.
    EXPECT_EQ(future.Get(), 2);
}

TEST(CallbackFutureTest, WaitForTimesOutOnTheSteadyClockAndALaterValueStillArrives) {
    CallbackFuture future;
    const auto start = Clock::now();
    EXPECT_FALSE(future.WaitFor(std::chrono::milliseconds(300)));
    // Only a lower bound is checked, as scheduling may lengthen the wait.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    future.Set(Value(1));
    EXPECT_TRUE(future.WaitFor(std::chrono::milliseconds(0)));
    EXPECT_EQ(future.Get(), 1);
}

TEST(CallbackFutureTest, WaitForReturnsAsSoonAsAnotherThreadDelivers) {
    auto future = std::make_shared<CallbackFuture>();
    // Capturing the shared pointer by value keeps the future alive for the thread. The value may
    // arrive before or during the wait; both orders pass.
    std::thread deliverer([future] { future->Set(Value(1)); });
    const auto start = Clock::now();
    EXPECT_TRUE(future->WaitFor(std::chrono::seconds(60)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    deliverer.join();
}

TEST(CallbackFutureTest, GetBlocksUntilAnotherThreadSets) {
    auto future = std::make_shared<CallbackFuture>();
    // The async policy is needed: a deferred task would not start, and wait_for below would report
    // deferred instead of timeout.
    auto got = std::async(std::launch::async, [future] { return future->Get(); });
    // Still waiting after 50 ms shows that Get has not returned without a value.
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    future->Set(Value(2));
    EXPECT_EQ(got.get(), 2);
    EXPECT_EQ(future->Get(), 2);
}

TEST(CallbackFutureTest, DestroyingAnUnsetFutureDoesNotThrow) {
    // The braces end the object's life inside the checked statement, so its destructor runs there.
    EXPECT_NO_THROW({ CallbackFuture future; });
}

}  // namespace
}  // namespace ornal_client_test
