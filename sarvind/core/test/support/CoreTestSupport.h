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
class LoggedTest : public lumo_test::CapturedLogTest {
protected:
    void SetUp() override;
};

}  // namespace sarvind_test

#endif
