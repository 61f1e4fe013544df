// The host callbacks the token service registers at the web framework's OEM
// dispatcher: the framework's log levels, the client type of a new
// connection by the peer's address, and the stubs' neutral answers.

#include "sarvind/SVNDOemCallbacks.h"

#include "support/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sarvind {
namespace {

using OemCallbacksTest = sarvind_test::LoggedTest;

TEST_F(OemCallbacksTest, FrameworkLevelsMapOntoTheServiceLog) {
    struct Case {
        int level;
        ara::log::LogLevel expected;
    };
    const std::vector<Case> cases = {
        {64, ara::log::LogLevel::kDebug},   {96, ara::log::LogLevel::kInfo},    {128, ara::log::LogLevel::kInfo},
        {160, ara::log::LogLevel::kWarn},   {192, ara::log::LogLevel::kError},  {224, ara::log::LogLevel::kFatal},
        {32, ara::log::LogLevel::kVerbose}, {0, ara::log::LogLevel::kVerbose},  {100, ara::log::LogLevel::kVerbose},
    };
    for (const Case& c : cases) {
        const std::string text = "framework line at " + std::to_string(c.level);
        OEMLoggerCallback(nullptr, 0, static_cast<_tag_ornal_log_levels>(c.level), "%s", text.c_str());
        EXPECT_TRUE(Logged(c.expected, text)) << c.level;
    }
    const int before = static_cast<int>(Lines().size());
    OEMLoggerCallback(nullptr, 0, ORNAL_LOG_LEVEL_INFO, nullptr);
    EXPECT_EQ(static_cast<int>(Lines().size()), before);
}

TEST(SyncRequestCallbackTest, OnlyLoopbackPeersAreInternalClients) {
    struct Case {
        const char* address;
        std::uint32_t type;
    };
    const std::vector<Case> cases = {
        {"::1", ORNAL_CLIENT_INTERNAL},
        {"127.0.0.1", ORNAL_CLIENT_INTERNAL},
        {"127.5.6.7", ORNAL_CLIENT_INTERNAL},
        {"::ffff:127.0.0.1", ORNAL_CLIENT_INTERNAL},
        {"fe80::1", ORNAL_CLIENT_SYSTEM_EXTERNAL},
        {"192.168.1.20", ORNAL_CLIENT_SYSTEM_EXTERNAL},
        {"::ffff:10.0.0.1", ORNAL_CLIENT_SYSTEM_EXTERNAL},
        {"not an address", ORNAL_CLIENT_SYSTEM_EXTERNAL},
        {nullptr, ORNAL_CLIENT_SYSTEM_EXTERNAL},
    };
    for (const Case& c : cases) {
        const Ornal_Ifc_PortTuple_t ports{29777, 8080, c.address};
        Ornal_Ifc_ClientData_t data{};
        SyncRequestCallback(nullptr, ORNAL_REQ_GET_CLIENT_DATA, &ports, &data);
        EXPECT_EQ(data.clientType, c.type) << (c.address ? c.address : "null");
        EXPECT_EQ(data.clientValue, 8080u);
    }
}

TEST(SyncRequestCallbackTest, OtherRequestsLeaveTheResponseAsItWas) {
    const Ornal_Ifc_PortTuple_t ports{29777, 8080, "::1"};
    for (unsigned int type : {2000u, 2002u, 2004u, 2005u, 3000u, 3003u}) {
        Ornal_Ifc_ClientData_t data{7, 9};
        SyncRequestCallback(nullptr, type, &ports, &data);
        EXPECT_EQ(data.clientType, 7u) << type;
        EXPECT_EQ(data.clientValue, 9u) << type;
    }
}

TEST(OemStubsTest, StubsReportFailureWhereAResultIsExpected) {
    unsigned char* buffer = nullptr;
    EXPECT_EQ(NoIpcBufferCallback(nullptr, 16, &buffer), ORNAL_IPC_FAILED);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(NoIpcSendCallback(nullptr, 1, 2, 0, nullptr), ORNAL_IPC_FAILED);
    EXPECT_EQ(NoNvmCommandCallback(nullptr, ORNAL_NVM_READ, 1, 2, 0, nullptr), ORNAL_NVM_FAILED);
}

}  // namespace
}  // namespace sarvind
