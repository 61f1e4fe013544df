#ifndef SARVIND_TEST_CORETESTSUPPORT_H
#define SARVIND_TEST_CORETESTSUPPORT_H

// What the token service core's tests share: a fixture that records the
// process log, and comparable log lines.

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sarvind_test {

using lumo_test::LogLine;

// Records every line the process logs (at verbose level) for one test case.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Forgets what was recorded so far; recording goes on.
    static void ClearLog();
    // Every recorded line, in order.
    static std::vector<LogLine> Lines();
    // The recorded texts at the level, in order.
    static std::vector<std::string> Texts(ara::log::LogLevel level);
    static bool Logged(ara::log::LogLevel level, const std::string& text);
    // Recorded lines whose text contains the part, at any level.
    static int CountContaining(const std::string& part);
};

}  // namespace sarvind_test

#endif
