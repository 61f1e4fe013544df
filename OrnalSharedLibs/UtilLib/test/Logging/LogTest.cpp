/*
 * Follows log lines from the macros and LogStream through the compound channel and
 * OEMLogOutputChannel to the host, whose place LogCapture takes. Some tests write through the
 * framework's logger, others hand a Poco message straight to a channel of their own, which adds no
 * time and no level tag. The log level and the installed forwarder are shared by the whole
 * process, so the fixture puts both back after each test.
 */
#include "Logging/Log.h"

#include "Global/OEMLogOutputChannel.h"
#include "Logging/CompoundLogChannel.h"
#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Channel.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Poco::Message;

// "HH:MM:SS.mmm " at the start of a line.
bool startsWithTime(const std::string& text) {
    // Here d stands for a digit and the other characters for themselves. The trailing space counts
    // too: "12:34:56.789 x" passes, while "12:34:56.789" has 12 of the 13 characters and fails.
    const std::string shape = "dd:dd:dd.ddd ";
    if (text.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The cast is needed because std::isdigit is undefined for negative values, which a signed
        // char gives for bytes above 0x7f.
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
    // Runs even when a failed ASSERT ends a test early, so neither a changed level nor a missing
    // forwarder reaches the next test.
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
    // 0 and 9 lie just outside Poco's priorities 1 to 8 and get "unknown", an empty tag and host
    // level 0. The host levels do not simply follow severity: Fatal and Critical share 224, and
    // Notice gets 96, less than the 128 of Information.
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
    // A priority is active when its number is not above the level: Fatal (1) passes at every
    // level, Debug (7) only at 7 and 8.
    for (int level = 1; level <= 8; ++level) {
        Logging::Log::SetLogLevel(static_cast<Message::Priority>(level), "");
        EXPECT_TRUE(Logging::Log::IsLogLevelActive(Message::PRIO_FATAL)) << level;
        EXPECT_EQ(level >= 7, Logging::Log::IsLogLevelActive(Message::PRIO_DEBUG)) << level;
        EXPECT_EQ(level, Logging::Log::GetLogLevel());
    }
    // Drops the lines that the loop caused. The level is now 8, so the next call is a real change,
    // and its line alone is counted.
    capture->clear();
    Logging::Log::SetLogLevel(Message::PRIO_INFORMATION, "");
    const auto lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(224, lines[0].level);
    // The name is the long "Information", not the "Info" of the tag, and an empty component is
    // written as "unknown".
    EXPECT_EQ("Fatal: Log level changed to: Information - component: unknown", lines[0].body());

    ORNAL_LOG_DEBUG("not written");
    ORNAL_LOG_TRACE("not written");
    EXPECT_TRUE(capture->linesWith("not written").empty());
}

TEST_F(LogTest, ConfiguringTwiceKeepsOneChannelAndReportsTheLevelEachTime) {
    Logging::Log::ConfigureLogging("Sarvind");
    // Holding a reference keeps the first channel alive, so a second one could not turn up at the
    // same address and make the comparison pass by accident.
    Poco::AutoPtr<Logging::CompoundLogChannel> first = Logging::Log::GetCompoundLogChannel();
    Logging::Log::ConfigureLogging("Sarvind");
    EXPECT_EQ(first.get(), Logging::Log::GetCompoundLogChannel().get());
    ASSERT_EQ(1u, first->size());
    EXPECT_NE(nullptr, dynamic_cast<OEMLogOutputChannel*>(first->front().get()));
    // Each call writes one line with the given component and one with "unknown". The line from the
    // capture's own first configuration does not count, because install() clears after it.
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
    // The time and its space take 13 characters. The main thread is no Poco thread, so the tag
    // follows directly, without a thread id.
    EXPECT_EQ("Info: from main", main[0].text.substr(13));
    const auto poco = capture->linesWith("from poco");
    ASSERT_EQ(1u, poco.size());
    EXPECT_TRUE(startsWithTime(poco[0].text)) << poco[0].text;
    char tid[16];
    // The id is padded to four places, so thread 7 gives "tid:   7 ". Even a ten-digit id fits: 4
    // + 10 + 1 characters and the final null make 16.
    std::snprintf(tid, sizeof tid, "tid:%4d ", thread.id());
    EXPECT_EQ(std::string(tid) + "Info: from poco", poco[0].text.substr(13)) << poco[0].text;
    EXPECT_EQ(128, poco[0].level);
}

TEST_F(LogTest, TheTimeStampIsTheCurrentUtcTimeInPocosFormat) {
    for (int i = 0; i < 100; ++i) {
        // The stamp must lie between two readings taken around it. Fixed widths with leading zeros
        // make text order the same as time order within a day: "09:59:59.999" sorts before
        // "10:00:00.000".
        const std::string before = Poco::DateTimeFormatter::format(Poco::Timestamp(), "%H:%M:%S.%i");
        // Starts with other text to show that the stamp replaces the content and is not appended
        // to it.
        std::string stamp = "to be replaced";
        Logging::getTimeStampString(stamp);
        const std::string after = Poco::DateTimeFormatter::format(Poco::Timestamp(), "%H:%M:%S.%i");
        if (after < before) {
            continue;  // midnight passed in between
        }
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
        // The stamp comes without the space that startsWithTime() asks for, so one is added here.
        EXPECT_TRUE(startsWithTime(stamp + " ")) << stamp;
    }
}

TEST_F(LogTest, WithoutAHostLinesAreDroppedQuietly) {
    Logging::HostLogForwarder::install(nullptr);
    ORNAL_LOG_ERROR("nobody listens");
    EXPECT_EQ(0, OEMLogOutputChannel::reentryCount());
    // With the capture back in place, the check below also shows that the dropped line was not
    // kept for the next host.
    Logging::HostLogForwarder::install(capture);
    EXPECT_TRUE(capture->lines().empty());
}

TEST_F(LogTest, UnknownPrioritiesAreNotForwardedAndTheNextMessageIs) {
    Poco::AutoPtr<OEMLogOutputChannel> channel(new OEMLogOutputChannel);
    // 9 is not a Poco priority. The message after it shows that a refused one does not block the
    // channel.
    channel->log(Message("src", "odd", static_cast<Message::Priority>(9)));
    channel->log(Message("src", "broken", Message::PRIO_ERROR));
    const auto lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as a
    // separator between macro arguments.
    EXPECT_EQ((ornal_test::HostLine{192, "broken"}), lines[0]);
}

TEST_F(LogTest, AMessageArrivingWhileOneIsForwardedIsDropped) {
    Poco::AutoPtr<OEMLogOutputChannel> channel(new OEMLogOutputChannel);
    int inner = 0;
    capture->m_onForward = [&] {
        // Only the first call logs. If the nested message were forwarded, the test would fail with
        // two lines instead of recursing without end.
        if (inner++ == 0) {
            channel->log(Message("src", "nested", Message::PRIO_ERROR));
        }
    };
    channel->log(Message("src", "outer", Message::PRIO_WARNING));
    // The hook refers to locals of this test, so it is taken out before they go.
    capture->m_onForward = nullptr;
    const auto lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("outer", lines[0].text);
    EXPECT_EQ(0, OEMLogOutputChannel::reentryCount());
}

TEST_F(LogTest, ALineReachesTheHostOnlyWhenItEnds) {
    {
        // The inner scope destroys the stream before the capture is read, so the unfinished rest
        // had its last chance to be written.
        Logging::LogStream stream(Logging::Log::Logger(), Message::PRIO_ERROR);
        stream << "first" << '\n' << "unfinished";
    }
    const auto lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("first", lines[0].text);
}

// A stream is one message, so that a statement is one line whatever text it
// carries: the text up to its last line break, without the line breaks
// around it; those inside it reach the host escaped.
TEST_F(LogTest, AStreamIsOneMessageUpToItsLastLineBreak) {
    struct Case {
        const char* what;
        std::function<void(std::ostream&)> write;
        std::vector<std::string> messages;
    };
    // A thousand characters, to show that a long line is neither split nor cut.
    const std::string longText(1000, 'x');
    // A doubled backslash in the expected texts is one real backslash, so a line feed inside a
    // message arrives as the four characters \x0a. In the CR LF case the break before "first" and
    // the one after "second" vanish, while the CR and three LFs between them are kept escaped.
    // Text with no line break after it is lost, which leaves no message at all when nothing was
    // ended.
    const std::vector<Case> cases = {
        {"pieces of one line", [](std::ostream& out) { out << "a" << 'b' << 42 << "c" << '\n'; }, {"ab42c"}},
        {"several lines in one piece", [](std::ostream& out) { out << "one\ntwo\rthree\n"; },
         {"one\\x0atwo\\x0dthree"}},
        {"CR LF and blank lines", [](std::ostream& out) { out << "\r\nfirst\r\n\n\nsecond\n"; },
         {"first\\x0d\\x0a\\x0a\\x0asecond"}},
        {"a long line", [&](std::ostream& out) { out << longText << '\n'; }, {longText}},
        {"an unfinished line", [](std::ostream& out) { out << "done\nnot done"; }, {"done"}},
        {"nothing ended", [](std::ostream& out) { out << "not done"; }, {}},
        {"only line breaks", [](std::ostream& out) { out << "\r\n\n"; }, {}},
        {"bytes through write", [](std::ostream& out) { out.write("w\nv\n", 4); }, {"w\\x0av"}},
    };
    for (const Case& c : cases) {
        capture->clear();
        {
            // The stream has to be destroyed before the lines are read, hence the scope.
            Logging::LogStream stream(Logging::Log::Logger(), Message::PRIO_WARNING);
            c.write(stream);
        }
        std::vector<std::string> texts;
        for (const auto& line : capture->lines()) {
            EXPECT_EQ(160, line.level) << c.what;
            texts.push_back(line.text);
        }
        EXPECT_EQ(c.messages, texts) << c.what;
    }
}

// What a client or peer sent, logged by a statement: one line at the host,
// its line breaks, terminal escapes and broken UTF-8 escaped, well-formed
// UTF-8 kept. The same holds for a message that reaches the channel without
// the framework's stream.
TEST_F(LogTest, PeerTextReachesTheHostAsOneLineWithItsBreakingBytesEscaped) {
    // Holds a CR LF followed by what looks like a log line of its own, a terminal escape (1b), a
    // lead byte c3 without its continuation, a lone ff and a well-formed two-byte character (c3
    // a4). After c3 the byte 28 is a plain "(", so it stays as it is and only c3 is escaped.
    const std::string peerText = "/a?x=1\r\n12:00:00.000 Error: FORGED\x1b[2J\xc3\x28\xff \xc3\xa4";
    const std::string escaped = "/a?x=1\\x0d\\x0a12:00:00.000 Error: FORGED\\x1b[2J\\xc3(\\xff \xc3\xa4";
    ORNAL_LOG_ERROR("Unable to add subscription: " << peerText);
    auto lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    // body() cuts at the first tag, which is the statement's own, so the "Error: " inside the
    // peer's text does not mislead it.
    EXPECT_EQ("Error: Unable to add subscription: " + escaped, lines[0].body());

    capture->clear();
    Poco::AutoPtr<OEMLogOutputChannel> channel(new OEMLogOutputChannel);
    channel->log(Message("src", peerText, Message::PRIO_WARNING));
    lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ((ornal_test::HostLine{160, escaped}), lines[0]);
}

// Records the messages the framework's logger passes to its channel.
class RecordingChannel : public Poco::Channel {
public:
    void log(const Message& message) override {
        // The logger may call from several threads, so the list is locked; it keeps copies, which
        // outlive the call.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
    }
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

// Messages are made from one kept per thread: each still names the process,
// thread and logger of its line, and the time it was written.
TEST_F(LogTest, EachMessageNamesItsThreadProcessSourceAndTime) {
    Poco::AutoPtr<RecordingChannel> recorder(new RecordingChannel);
    Poco::AutoPtr<Logging::CompoundLogChannel> compound = Logging::Log::GetCompoundLogChannel();
    // The recorder joins the host channel in the compound and sees the message object itself, with
    // the fields that the host's text does not carry.
    compound->addChannel(recorder);
    const Poco::Timestamp before;
    ORNAL_LOG_ERROR("main 1");
    Poco::Thread thread("recorded");
    thread.startFunc([] {
        ORNAL_LOG_ERROR("poco 1");
        ORNAL_LOG_WARNING("poco 2");
    });
    thread.join();
    ORNAL_LOG_ERROR("main 2");
    const Poco::Timestamp after;
    // The compound channel outlives this test; left in, the recorder would go on collecting and
    // upset the test that expects exactly one channel.
    compound->removeChannel(recorder);

    const auto messages = recorder->messages();
    ASSERT_EQ(4u, messages.size());
    for (const Message& message : messages) {
        EXPECT_EQ(static_cast<long>(getpid()), message.getPid()) << message.getText();
        EXPECT_EQ(Logging::Log::Logger().name(), message.getSource()) << message.getText();
        EXPECT_GE(message.getTime(), before) << message.getText();
        EXPECT_LE(message.getTime(), after) << message.getText();
        const bool onPocoThread = message.getText().find("poco") != std::string::npos;
        // Off Poco threads the id is 0 and the name empty. "main 2" comes after the Poco thread's
        // messages, so it also shows that nothing of them sticks to the main thread's.
        EXPECT_EQ(onPocoThread ? thread.id() : 0, message.getTid()) << message.getText();
        EXPECT_EQ(onPocoThread ? "recorded" : "", message.getThread()) << message.getText();
    }
    // The join fixes the order: main 1, poco 1, poco 2, main 2.
    EXPECT_EQ(Message::PRIO_ERROR, messages[1].getPriority());
    EXPECT_EQ(Message::PRIO_WARNING, messages[2].getPriority());
    EXPECT_NE(std::string::npos, messages[3].getText().find("Error: main 2"));
}

TEST_F(LogTest, TheComponentIdentifiersAreFixedTexts) {
    EXPECT_EQ("service-registry", Logging::Log::getComponentIdent_SR());
    EXPECT_EQ("car-service", Logging::Log::getComponentIdent_CS());
    EXPECT_EQ("mock-service", Logging::Log::getComponentIdent_MockService());
    EXPECT_EQ("hmi-simu", Logging::Log::getComponentIdent_HmiSimu());
    EXPECT_EQ("system-service-provider", Logging::Log::getComponentIdent_SystemServiceProv());
}

}  // namespace
