#ifndef KELVARD_TEST_KELVARDTESTSUPPORT_H
#define KELVARD_TEST_KELVARDTESTSUPPORT_H

// What the registration program's tests share: a fixture that records the
// process log at every level, and a process without free descriptors.

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

namespace kelvard_test {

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

class LoggedTest : public lumo_test::CapturedLogTest {
protected:
    void SetUp() override;
};

}  // namespace kelvard_test

#endif
