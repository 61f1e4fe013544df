#include "Logging/Log.h"

#include "Global/OEMLogOutputChannel.h"
#include "Logging/CompoundLogChannel.h"
#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Message.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <cctype>

namespace {

using Poco::Message;

// "HH:MM:SS.mmm " at the start of a line.
bool startsWithTime(const std::string& text) {
    const std::string shape = "dd:dd:dd.ddd ";
    if (text.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { capture = &ornal_test::LogCapture::install(); }
    void TearDown() override {
        Logging::Log::SetLogLevel(Message::PRIO_INFORMATION, "test");
        Logging::HostLogForwarder::install(capture);
    }
    ornal_test::LogCapture* capture = nullptr;
};

TEST_F(LogTest, LevelNamesTagsAndHostLevelsFollowThePriorityTable) {
    struct Case {
        int priority;
        const char* name;
        const char* tag;
        int oemLevel;
    };
    const Case cases[] = {
        {0, "unknown", "", 0},          {1, "Fatal", "Fatal: ", 224},     {2, "Critical", "Critical: ", 224},
        {3, "Error", "Error: ", 192},   {4, "Warning", "Warning: ", 160}, {5, "Notice", "Notice: ", 96},
        {6, "Information", "Info: ", 128}, {7, "Debug", "Debug: ", 64},   {8, "Trace", "Trace: ", 32},
        {9, "unknown", "", 0},
    };
    for (const Case& c : cases) {
        const auto priority = static_cast<Message::Priority>(c.priority);
        EXPECT_EQ(c.name, Logging::Log::logLevelToString(priority)) << c.priority;
        EXPECT_STREQ(c.tag, Logging::Log::logLevelTag(priority)) << c.priority;
        EXPECT_EQ(c.oemLevel, OEMLogOutputChannel::oemLevelOf(c.priority)) << c.priority;
    }
}

TEST_F(LogTest, TheLevelFiltersByPriorityAndAChangeIsLoggedAsFatal) {
    EXPECT_FALSE(Logging::Log::IsLogLevelActive(Message::PRIO_DEBUG));
    EXPECT_TRUE(Logging::Log::IsLogLevelActive(Message::PRIO_INFORMATION));
    for (int level = 1; level <= 8; ++level) {
        Logging::Log::SetLogLevel(static_cast<Message::Priority>(level), "");
        EXPECT_TRUE(Logging::Log::IsLogLevelActive(Message::PRIO_FATAL)) << level;
        EXPECT_EQ(level >= 7, Logging::Log::IsLogLevelActive(Message::PRIO_DEBUG)) << level;
        EXPECT_EQ(level, Logging::Log::GetLogLevel());
    }
    capture->clear();
    Logging::Log::SetLogLevel(Message::PRIO_INFORMATION, "");
    const auto lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(224, lines[0].level);
    EXPECT_EQ("Fatal: Log level changed to: Information - component: unknown", lines[0].body());

    ORNAL_LOG_DEBUG("not written");
    ORNAL_LOG_TRACE("not written");
    EXPECT_TRUE(capture->linesWith("not written").empty());
}

TEST_F(LogTest, ConfiguringTwiceKeepsOneChannelAndReportsTheLevelEachTime) {
    Logging::Log::ConfigureLogging("Sarvind");
    Poco::AutoPtr<Logging::CompoundLogChannel> first = Logging::Log::GetCompoundLogChannel();
    Logging::Log::ConfigureLogging("Sarvind");
    EXPECT_EQ(first.get(), Logging::Log::GetCompoundLogChannel().get());
    ASSERT_EQ(1u, first->size());
    EXPECT_NE(nullptr, dynamic_cast<OEMLogOutputChannel*>(first->front().get()));
    EXPECT_EQ(2u, capture->linesWith("Fatal: Current log level after configuration: Information - component: Sarvind")
                      .size());
    EXPECT_EQ(2u,
              capture->linesWith("Fatal: Current log level after configuration: Information - component: unknown")
                  .size());
}

TEST_F(LogTest, LinesCarryTheUtcTimeAndOnPocoThreadsTheThreadId) {
    ORNAL_LOG_INFO("from main");
    Poco::Thread thread;
    thread.startFunc([] { ORNAL_LOG_INFO("from poco"); });
    thread.join();

    const auto main = capture->linesWith("from main");
    ASSERT_EQ(1u, main.size());
    EXPECT_TRUE(startsWithTime(main[0].text)) << main[0].text;
    EXPECT_EQ("Info: from main", main[0].text.substr(13));
    const auto poco = capture->linesWith("from poco");
    ASSERT_EQ(1u, poco.size());
    EXPECT_TRUE(startsWithTime(poco[0].text)) << poco[0].text;
    char tid[16];
    std::snprintf(tid, sizeof tid, "tid:%4d ", thread.id());
    EXPECT_EQ(std::string(tid) + "Info: from poco", poco[0].text.substr(13)) << poco[0].text;
    EXPECT_EQ(128, poco[0].level);
}

TEST_F(LogTest, WithoutAHostLinesAreDroppedQuietly) {
    Logging::HostLogForwarder::install(nullptr);
    ORNAL_LOG_ERROR("nobody listens");
    EXPECT_EQ(0, OEMLogOutputChannel::reentryCount());
    Logging::HostLogForwarder::install(capture);
    EXPECT_TRUE(capture->lines().empty());
}

TEST_F(LogTest, UnknownPrioritiesAreNotForwardedAndTheNextMessageIs) {
    Poco::AutoPtr<OEMLogOutputChannel> channel(new OEMLogOutputChannel);
    channel->log(Message("src", "odd", static_cast<Message::Priority>(9)));
    channel->log(Message("src", "broken", Message::PRIO_ERROR));
    const auto lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ((ornal_test::HostLine{192, "broken"}), lines[0]);
}

TEST_F(LogTest, AMessageArrivingWhileOneIsForwardedIsDropped) {
    Poco::AutoPtr<OEMLogOutputChannel> channel(new OEMLogOutputChannel);
    int inner = 0;
    capture->m_onForward = [&] {
        if (inner++ == 0) {
            channel->log(Message("src", "nested", Message::PRIO_ERROR));
        }
    };
    channel->log(Message("src", "outer", Message::PRIO_WARNING));
    capture->m_onForward = nullptr;
    const auto lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("outer", lines[0].text);
    EXPECT_EQ(0, OEMLogOutputChannel::reentryCount());
}

TEST_F(LogTest, ALineReachesTheHostOnlyWhenItEnds) {
    {
        Logging::LogStream stream(Logging::Log::Logger(), Message::PRIO_ERROR);
        stream << "first" << '\n' << "unfinished";
    }
    const auto lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("first", lines[0].text);
}

TEST_F(LogTest, TheComponentIdentifiersAreFixedTexts) {
    EXPECT_EQ("service-registry", Logging::Log::getComponentIdent_SR());
    EXPECT_EQ("car-service", Logging::Log::getComponentIdent_CS());
    EXPECT_EQ("mock-service", Logging::Log::getComponentIdent_MockService());
    EXPECT_EQ("hmi-simu", Logging::Log::getComponentIdent_HmiSimu());
    EXPECT_EQ("system-service-provider", Logging::Log::getComponentIdent_SystemServiceProv());
}

}  // namespace
