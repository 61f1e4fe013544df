/*
 * Checks that the mark barring calls into the connector is kept per thread and that leaving a
 * CallbackScope restores the earlier state; marks are set only on short-lived threads, so the test
 * runner's thread stays unmarked.
 */
#include "corvane/CorvaneCallbackChecker.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

TEST(CorvaneCallbackCheckerTest, TheMarkBelongsToTheThreadThatSetIt) {
    // Both flags start opposite to the expected result, so an assignment that never ran would fail
    // the test.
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

// A callback delivered on a program's own thread marks it only for the time
// of the callback; on a connector thread the mark stays.
TEST(CorvaneCallbackCheckerTest, ACallbackScopeMarksTheThreadAndGivesBackItsPreviousMark) {
    for (const bool markedBefore : {false, true}) {
        SCOPED_TRACE(markedBefore);
        bool allowedInside = true;
        bool allowedAfter = !markedBefore;
        std::thread thread([&] {
            if (markedBefore) {
                CorvaneCallbackChecker::SetToCorvaneThreadContext();
            }
            {
                // The inner block destroys the scope before the next query, which therefore sees
                // the restored state.
                const CorvaneCallbackChecker::CallbackScope scope;
                allowedInside = CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod();
            }
            allowedAfter = CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod();
        });
        thread.join();
        EXPECT_FALSE(allowedInside);
        // Marked before (true): still refused, false; unmarked before (false): allowed again,
        // true.
        EXPECT_EQ(allowedAfter, !markedBefore);
    }
}

}  // namespace
}  // namespace corvane
