#ifndef ORNAL_OEM_TEST_HOSTTESTSUPPORT_H
#define ORNAL_OEM_TEST_HOSTTESTSUPPORT_H

// A dispatcher with C test hosts attached, and readers of what they
// recorded.

#include "OEMInterface/OEMDispatcher.h"
#include "ornal_testhost/TestHost.h"
#include "ornal_testhost/TestHostPtr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ornal_oem_test {

constexpr unsigned kWaitMs = 20000;

using ornal_testhost::HostPtr;
using ornal_testhost::makeHost;

// All calls of one id that a host recorded.
std::vector<OrnalHostCall> callsOf(OrnalTestHost* host, int id);
// The texts of the LogMessage calls a host recorded, in order.
std::vector<std::string> logTexts(OrnalTestHost* host);
// The log texts that contain the fragment.
std::vector<std::string> logTextsWith(OrnalTestHost* host, const std::string& fragment);

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest();
    ~DispatcherTest() override;

    // Waits until the host has logged a line containing the fragment; every
    // line queued before it has then been delivered too.
    void waitLog(const std::string& fragment);
    // Queues a marker line and waits for it: all lines before it are in.
    void flushLog();

    Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcher;
    HostPtr host;
};

}  // namespace ornal_oem_test

#endif
