#ifndef PROCESS_LIFECYCLE_ADAPTER_LIFECYCLETESTSUPPORT_H
#define PROCESS_LIFECYCLE_ADAPTER_LIFECYCLETESTSUPPORT_H

#include <gtest/gtest.h>

namespace process_lifecycle_adapter {

// Fixture of the adapter's tests: each case starts with fresh platform
// stand-ins (exec, phm, stm) and records the process log at verbose level.
class PlatformCaptureTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace process_lifecycle_adapter

#endif
