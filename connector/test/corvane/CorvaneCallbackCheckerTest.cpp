#include "corvane/CorvaneCallbackChecker.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

TEST(CorvaneCallbackCheckerTest, TheMarkBelongsToTheThreadThatSetIt) {
    bool markedThreadAllowed = true;
    bool otherThreadAllowed = false;
    std::thread marked([&] {
        CorvaneCallbackChecker::SetToCorvaneThreadContext();
        markedThreadAllowed = CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod();
    });
    marked.join();
    std::thread other([&] { otherThreadAllowed = CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod(); });
    other.join();
    EXPECT_FALSE(markedThreadAllowed);
    EXPECT_TRUE(otherThreadAllowed);
    EXPECT_TRUE(CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod());
}

}  // namespace
}  // namespace corvane
