/*
 * Reads back the calls that a C test host recorded and sets up the dispatcher and host pair that
 * the tests share. Log lines arrive through the log thread, so a test calls flushLog() before it
 * checks them.
 */
#include "HostTestSupport.h"

#include <atomic>

namespace ornal_oem_test {

std::vector<OrnalHostCall> callsOf(OrnalTestHost* host, int id) {
    std::vector<OrnalHostCall> calls;
    OrnalHostCall call;
    // The index runs until the host reports no further call, so an id without calls gives an empty
    // vector.
    for (std::size_t i = 0; ornal_testhost_get_call(host, id, i, &call); ++i) {
        calls.push_back(call);
    }
    return calls;
}

std::vector<std::string> logTexts(OrnalTestHost* host) {
    std::vector<std::string> texts;
    for (const auto& call : callsOf(host, ORNAL_CB_LOG_MESSAGE)) {
        texts.emplace_back(call.text);
    }
    return texts;
}

std::vector<std::string> logTextsWith(OrnalTestHost* host, const std::string& fragment) {
    std::vector<std::string> texts;
    for (const auto& text : logTexts(host)) {
        if (text.find(fragment) != std::string::npos) {
            texts.push_back(text);
        }
    }
    return texts;
}

DispatcherTest::DispatcherTest() : dispatcher(new OEMInterface::OEMDispatcher), host(makeHost()) {
    EXPECT_EQ(0, ornal_testhost_register(host.get(), dispatcher.get(), -1));
}

DispatcherTest::~DispatcherTest() {
    // Members are destroyed in reverse order, which would end the host first. Releasing the
    // dispatcher here lets it still reach the host while it shuts down.
    dispatcher = nullptr;
}

void DispatcherTest::waitLog(const std::string& fragment) {
    ASSERT_TRUE(ornal_testhost_wait_log(host.get(), fragment.c_str(), kWaitMs)) << fragment;
}

void DispatcherTest::flushLog() {
    // The counter is shared by the tests of the process and only rises, so no earlier line can
    // contain the new marker.
    static std::atomic<int> markers{0};
    const std::string marker = "flush marker " + std::to_string(++markers);
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_TRACE, marker.c_str());
    waitLog(marker);
}

}  // namespace ornal_oem_test
