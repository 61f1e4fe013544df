// The host callbacks the token service registers at the web framework's OEM
// dispatcher: the framework's log levels, the client type of a new
// connection by the peer's address, and the stubs' neutral answers.

#include "sarvind/SVNDOemCallbacks.h"

#include "support/CoreTestSupport.h"

#include "Logging/HostLogForwarder.h"
#include "Logging/Log.h"
#include "lumo_logging/LUMOLogging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace {

using OemCallbacksTest = sarvind_test::LoggedTest;

// Levels are matched by exact value, not by range: 100 lies between the info values 96 and 128 and
// still becomes kVerbose, like 0 and 32.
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
        // The level is part of the text, so a row cannot be satisfied by the line another row has
        // written.
        const std::string text = "framework line at " + std::to_string(c.level);
        OEMLoggerCallback(nullptr, 0, static_cast<_tag_ornal_log_levels>(c.level), "%s", text.c_str());
        EXPECT_TRUE(Logged(c.expected, text)) << c.level;
    }
    const int before = static_cast<int>(Lines().size());
    // A null format writes no line at all. The count is compared with the one taken just before,
    // because the lines of the table are still in the log.
    OEMLoggerCallback(nullptr, 0, ORNAL_LOG_LEVEL_INFO, nullptr);
    EXPECT_EQ(static_cast<int>(Lines().size()), before);
}

// A line of the framework or of the OEM interface is one line of the
// service's log: the OEM interface's final line break ends it, and what a
// client put into it (a line break, a terminal escape, broken UTF-8) is
// escaped.
TEST_F(OemCallbacksTest, AHostLineIsOneServiceLogLineWithoutItsFinalLineBreak) {
    // Traced through: "\r\n" inside the quotes becomes the visible characters \x0d\x0a, the escape
    // byte becomes \x1b, and 0xff, which cannot occur in valid UTF-8, becomes \xff. The line break
    // at the very end is dropped, not escaped.
    OEMLoggerCallback(nullptr, 0, ORNAL_LOG_LEVEL_ERROR, "%s",
                      "Error: Exception while processing event from OEM with type: 'a\r\nFORGED\x1b[2J\xff'.\n");
    EXPECT_TRUE(Logged(ara::log::LogLevel::kError,
                       "Error: Exception while processing event from OEM with type: "
                       "'a\\x0d\\x0aFORGED\\x1b[2J\\xff'."));
}

// Stands for the OEM dispatcher's forwarder: the road lines take while the
// service's direct forwarding is detached.
class RecordingForwarder : public Logging::HostLogForwarder {
public:
    void forwardToHost(int oemLevel, std::string const& text) override {
        // A line is forwarded on the thread that logs it or on one of the framework's, so the list
        // is guarded.
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.emplace_back(oemLevel, text);
    }
    // Returns a copy, so a caller can look through it without holding the lock while more lines
    // arrive.
    std::vector<std::pair<int, std::string>> Lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    std::mutex mMutex;
    std::vector<std::pair<int, std::string>> mLines;
};

RecordingForwarder& DispatcherRoad() {
    // The static initialiser runs once per process, so the forwarder is installed a single time
    // however many tests ask for it. Its lines pile up over all tests; a test has to compare sizes
    // or look at the last entry, not expect an empty list.
    static RecordingForwarder* road = [] {
        auto* forwarder = new RecordingForwarder;  // the forwarder chain keeps it to the end
        Logging::HostLogForwarder::install(forwarder);
        return forwarder;
    }();
    return *road;
}

// Framework statements with the service's forwarding attached, as between
// the controller's registration of the log callback and its end.
class FrameworkLogTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        DispatcherRoad();
        Logging::Log::ConfigureLogging("test");
        AttachFrameworkLog();
        // Comes last, so that lines written by the set-up itself do not enter a test's counts.
        ClearLog();
    }
    void TearDown() override {
        DetachFrameworkLog();
        // The logger is shared by the process, and one of the tests lowers its level to trace.
        Logging::Log::Logger().setLevel(Poco::Message::PRIO_INFORMATION);
        LoggedTest::TearDown();
    }
};

TEST_F(FrameworkLogTest, AFrameworkLineIsInTheServiceLogWhenItsStatementReturns) {
    // Earlier tests may have left lines on the road, so the size is compared before and after.
    const auto before = DispatcherRoad().Lines().size();
    ORNAL_LOG_INFO("framework line written at once");
    // No waiting: no other thread is on the way.
    EXPECT_EQ(CountContaining("Info: framework line written at once"), 1);
    // An attached line must not take the road as well, or the host would see it twice.
    EXPECT_EQ(DispatcherRoad().Lines().size(), before);
}

TEST_F(FrameworkLogTest, FrameworkPrioritiesKeepTheLevelsTheLogCallbackGave) {
    // A Poco logger drops messages less urgent than its level. At PRIO_INFORMATION the debug and
    // trace rows would leave no line to find.
    Logging::Log::Logger().setLevel(Poco::Message::PRIO_TRACE);
    struct Case {
        Poco::Message::Priority priority;
        ara::log::LogLevel expected;
    };
    // Eight priorities go onto six levels: critical joins fatal, and notice joins information.
    const std::vector<Case> cases = {
        {Poco::Message::PRIO_FATAL, ara::log::LogLevel::kFatal},
        {Poco::Message::PRIO_CRITICAL, ara::log::LogLevel::kFatal},
        {Poco::Message::PRIO_ERROR, ara::log::LogLevel::kError},
        {Poco::Message::PRIO_WARNING, ara::log::LogLevel::kWarn},
        {Poco::Message::PRIO_NOTICE, ara::log::LogLevel::kInfo},
        {Poco::Message::PRIO_INFORMATION, ara::log::LogLevel::kInfo},
        {Poco::Message::PRIO_DEBUG, ara::log::LogLevel::kDebug},
        {Poco::Message::PRIO_TRACE, ara::log::LogLevel::kVerbose},
    };
    for (const Case& c : cases) {
        const std::string text = "framework priority " + std::to_string(static_cast<int>(c.priority));
        ORNAL_LOG(c.priority, text);
        int found = 0;
        for (const auto& line : Lines()) {
            // A forwarded line has text in front of the message, such as "Info: ", so only its end
            // is compared. The size is tested first, because for a shorter line the subtraction
            // would wrap around.
            const bool endsWithText = line.text.size() >= text.size() &&
                                      line.text.compare(line.text.size() - text.size(), text.size(), text) == 0;
            if (endsWithText) {
                EXPECT_EQ(line.level, c.expected) << text;
                ++found;
            }
        }
        // Exactly one line per statement: none lost, and none written by both ways.
        EXPECT_EQ(found, 1) << text;
    }
}

TEST_F(FrameworkLogTest, EachThreadsFrameworkAndServiceLinesKeepTheirOrder) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                // The two calls take different ways into the same log, the framework's logger and
                // the service's own. If either went through a queue of its own, the pairs of a
                // thread could swap.
                ORNAL_LOG_WARNING("ordered " << t << " framework " << i);
                lumo_logging::LUMOLogging::LogWarning("ordered " + std::to_string(t) + " service " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::map<int, std::vector<std::string>> perThread;
    for (const auto& line : Lines()) {
        // The word and its space are 8 characters, so the thread number starts at at + 8. From
        // "ordered 3 framework 17" atoi reads 3 and stops at the space, and the text after that
        // space, "framework 17", is stored for thread 3.
        const auto at = line.text.find("ordered ");
        if (at == std::string::npos) {
            continue;
        }
        const int thread = std::atoi(line.text.c_str() + at + 8);
        perThread[thread].push_back(line.text.substr(line.text.find(' ', at + 8) + 1));
    }
    ASSERT_EQ(perThread.size(), static_cast<size_t>(kThreads));
    for (const auto& [thread, texts] : perThread) {
        // Must hold before the loop below, which reads up to index 2 * kRounds - 1.
        ASSERT_EQ(texts.size(), static_cast<size_t>(2 * kRounds)) << thread;
        // Round i sits at indexes 2i and 2i + 1, framework first. The order is checked within a
        // thread only; lines of different threads may mix freely.
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(texts[2 * i], "framework " + std::to_string(i)) << thread;
            ASSERT_EQ(texts[2 * i + 1], "service " + std::to_string(i)) << thread;
        }
    }
}

TEST_F(FrameworkLogTest, DetachedLinesTakeTheDispatchersRoadAgain) {
    // SetUp has attached the forwarding, so the test has to detach it first.
    DetachFrameworkLog();
    ORNAL_LOG_ERROR("while detached");
    AttachFrameworkLog();
    ORNAL_LOG_ERROR("while attached");
    const auto road = DispatcherRoad().Lines();
    // Calling back() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(road.empty());
    // The attached line was logged later, so finding the detached one at the end also proves that
    // the later one did not take the road.
    EXPECT_NE(road.back().second.find("Error: while detached"), std::string::npos);
    // On the road an error carries the OEM level 192, the value the log callback turns into
    // kError.
    EXPECT_EQ(road.back().first, 192);
    EXPECT_EQ(CountContaining("while detached"), 0);
    EXPECT_EQ(CountContaining("Error: while attached"), 1);
}

TEST(FrameworkLogExitTest, FrameworkLinesLoggedJustBeforeExitAreAllWritten) {
    // In this style GoogleTest runs the binary again for the child instead of continuing in a
    // plain fork, which would lack the threads that earlier tests may have started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: its log lines leave through the platform log's writer
    // thread, which exit must drain.
    EXPECT_EXIT(
        {
            lumo_logging::LUMOLogging::InitLogging("SVND", lumo_logging::ELUMOLogLevel::kInfo);
            Logging::Log::ConfigureLogging("test");
            AttachFrameworkLog();
            for (int i = 0; i < 3000; ++i) {
                // 3000 lines in a row can build up a backlog for the writer thread. The expected
                // text names 2998 and 2999, the last two, so a tail lost at exit fails the test.
                ORNAL_LOG_INFO("before exit " << i);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Info: before exit 2998\n.*Info: before exit 2999\n");
}

TEST(SyncRequestCallbackTest, OnlyLoopbackPeersAreInternalClients) {
    struct Case {
        const char* address;
        std::uint32_t type;
    };
    // The whole 127.x.x.x block counts as loopback, also when it is mapped into IPv6. Link-local
    // and private addresses are external, and so are null and text that is no address: internal
    // has to be shown, it is not the fallback.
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
        // The second port of the tuple comes back as the client value for each address, null and
        // unreadable ones included.
        EXPECT_EQ(data.clientValue, 8080u);
    }
}

TEST(SyncRequestCallbackTest, OtherRequestsLeaveTheResponseAsItWas) {
    const Ornal_Ifc_PortTuple_t ports{29777, 8080, "::1"};
    for (unsigned int type : {2000u, 2002u, 2004u, 2005u, 3000u, 3003u}) {
        // Values other than zero, so that a callback clearing the response would be noticed as
        // well. The address is a loopback one, which a client-data request would have answered.
        Ornal_Ifc_ClientData_t data{7, 9};
        SyncRequestCallback(nullptr, type, &ports, &data);
        EXPECT_EQ(data.clientType, 7u) << type;
        EXPECT_EQ(data.clientValue, 9u) << type;
    }
}

TEST(OemStubsTest, StubsReportFailureWhereAResultIsExpected) {
    // Starts as null and must still be null after the call, so a caller gets the failure code and
    // no pointer it might use.
    unsigned char* buffer = nullptr;
    EXPECT_EQ(NoIpcBufferCallback(nullptr, 16, &buffer), ORNAL_IPC_FAILED);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(NoIpcSendCallback(nullptr, 1, 2, 0, nullptr), ORNAL_IPC_FAILED);
    EXPECT_EQ(NoNvmCommandCallback(nullptr, ORNAL_NVM_READ, 1, 2, 0, nullptr), ORNAL_NVM_FAILED);
}

}  // namespace
}  // namespace sarvind
