#ifndef KELVARD_TEST_KELVARDTESTSUPPORT_H
#define KELVARD_TEST_KELVARDTESTSUPPORT_H

// What the registration program's tests share: a fixture that records the
// process log at every level.

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvard_test {

using lumo_test::LogLine;

class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static void ClearLog();
    static std::vector<LogLine> Lines();
    static std::vector<std::string> Texts(ara::log::LogLevel level);
    static bool Logged(ara::log::LogLevel level, const std::string& text);
    static int CountContaining(const std::string& part);
};

}  // namespace kelvard_test

#endif
