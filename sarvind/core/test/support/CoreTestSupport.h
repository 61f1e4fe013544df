#ifndef SARVIND_TEST_CORETESTSUPPORT_H
#define SARVIND_TEST_CORETESTSUPPORT_H

// What the token service core's tests share: a fixture that records the
// process log, comparable log lines, and a process without free descriptors.

#include "lumo_test/TestSupport.h"
#include "sarvind/RefreshTokenObject.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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

// Uses up every descriptor the process may open, as a process that leaks
// them would, with the limit lowered so that this takes few. The
// descriptors and the limit come back with the object. No other thread of
// the test may need a descriptor meanwhile.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp();
    ~DescriptorsUsedUp();
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

private:
    rlimit mSaved{};
    bool mLowered = false;
    std::vector<int> mDescriptors;
};

// Records every line the process logs (at verbose level) for one test case.
class LoggedTest : public lumo_test::CapturedLogTest {
protected:
    void SetUp() override;
};

}  // namespace sarvind_test

#endif
