#ifndef SARVIND_TEST_CORETESTSUPPORT_H
#define SARVIND_TEST_CORETESTSUPPORT_H

// What the token service core's tests share: a fixture that records the
// process log, and comparable log lines.

#include "lumo_test/TestSupport.h"
#include "sarvind/RefreshTokenObject.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace sarvind {

// Test tokens only: the service itself never prints a refresh token.
inline void PrintTo(const RefreshTokenObject& token, std::ostream* out) {
    *out << "{" << token.ssoId << ", " << token.refreshToken << ", " << token.expiryDate << ", "
         << token.refreshTokenLifetime << "}";
}

}  // namespace sarvind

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
