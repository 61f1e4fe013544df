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

class LoggedTest : public lumo_test::CapturedLogTest {
protected:
    void SetUp() override;
};

}  // namespace kelvard_test

#endif
