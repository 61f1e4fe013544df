/*
 * Feeds three Poco exceptions to the handler and compares the captured log lines by level and
 * text, then checks that naming a thread leaves its pthread name alone.
 */
#include "Ornal/Util/SimpleErrorHandler.h"

#include "DebugUtils/DebugUtils.h"
#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <pthread.h>

namespace {

// Poco's default handler writes to stderr; what matters is what reached
// the host.
TEST(SimpleErrorHandlerTest, ConnectionEndsAreDebugLinesAndAnythingElseAnError) {
    auto& capture = ornal_test::LogCapture::install();
    Logging::Log::SetLogLevel(Poco::Message::PRIO_DEBUG, "test");
    // Drops whatever was captured so far, because the checks below index lines from 0.
    capture.clear();
    Ornal::Util::SimpleErrorHandler handler;
    handler.exception(Poco::Net::ConnectionResetException("peer"));
    handler.exception(Poco::Net::ConnectionRefusedException("port"));
    handler.exception(Poco::IOException("disk"));
    // Lowered before the first ASSERT, which returns on failure and would otherwise leave debug
    // logging on for later tests.
    Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");

    const auto lines = capture.lines();
    // Guards the indexing below; extra lines after the third are tolerated.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ((ornal_test::HostLine{64, "Debug: ConnectionResetException: Connection reset by peer: peer"}),
              (ornal_test::HostLine{lines[0].level, lines[0].body()}));
    EXPECT_EQ((ornal_test::HostLine{64, "Debug: ConnectionRefusedException: Connection refused: port"}),
              (ornal_test::HostLine{lines[1].level, lines[1].body()}));
    // Poco's display text joins exception name and message, so "disk" becomes "I/O error: disk".
    EXPECT_EQ((ornal_test::HostLine{192, "Error: SimpleErrorHandler caught I/O error: disk"}),
              (ornal_test::HostLine{lines[2].level, lines[2].body()}));
}

TEST(DebugUtilsTest, SettingAThreadNameChangesNothing) {
    char before[32] = {};
    ASSERT_EQ(0, pthread_getname_np(pthread_self(), before, sizeof before));
    // The call must report success even though the name stays the same.
    EXPECT_TRUE(DebugUtils::setThreadName("DataMsgWork", "Ornal::Util::DataMessageWorker::run"));
    char after[32] = {};
    ASSERT_EQ(0, pthread_getname_np(pthread_self(), after, sizeof after));
    EXPECT_STREQ(before, after);
}

}  // namespace
