#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/ProtobufLogHandler.h"

#include "ara/log/capture.h"

#include "PubSubWireMessage.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace lumo_logging {
namespace {

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// Each case runs in a freshly executed child process, whose stderr the
// parent reads: the runtime's handler and the facade are process-wide.
class ProtobufLogHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A proto3 string field with invalid UTF-8 (field 5, "message_id", holding
// C3 28) makes the runtime complain while parsing: the complaint is an
// error line of the program's log, in the log's format, and nothing of the
// runtime's own "[libprotobuf ERROR ...]" reaches stderr.
TEST_F(ProtobufLogHandlerTest, TheRuntimesComplaintIsAnErrorLineOfTheLogNotRawStderr) {
    EXPECT_EXIT(
        {
            LUMOLogging::InitLogging("PRGM");
            InstallProtobufLogHandler();
            ara::log::capture::Start();
            domain::backend::proto::WireMessageV3 message;
            const bool parsed = message.ParseFromString(std::string("\x2a\x02\xc3\x28", 4));
            const auto lines = ara::log::capture::Stop();
            ara::log::capture::Flush();
            const bool one = lines.size() == 1 && lines[0].level == ara::log::LogLevel::kError &&
                             lines[0].text.rfind("libprotobuf ", 0) == 0;
            std::exit(!parsed && one ? 0 : 1);
        },
        ExitedWithCode(0),
        AllOf(HasSubstr(" LUMO PRGM error libprotobuf "), HasSubstr("domain.backend.proto.WireMessageV3.message_id"),
              HasSubstr("invalid UTF-8"), Not(HasSubstr("[libprotobuf"))));
}

}  // namespace
}  // namespace lumo_logging
