#include "trelk/sec/crypto/crypto.h"
#include "trelk/sec/crypto/testing.h"

#include "ara/log/capture.h"
#include "ara/log/logging.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace trelk {
namespace sec {
namespace crypto {
namespace {

// A storage path is logged whole: a NUL in it ends nothing of the line, it
// is written escaped with what follows it.
TEST(SecvaultLogLineTest, AStoragePathIsLoggedWholeWithItsNulEscaped) {
    lumo_test::TempDirectory directory("secvault-log");
    ASSERT_FALSE(directory.Path().empty());
    // Below a plain file: the directory cannot be made.
    const std::string file = directory.Path() + "/file";
    std::ofstream(file) << "x";
    const std::string storage = file + "/sub" + std::string("\0tail", 5);
    ara::log::InitLogging("LUMO", "test", ara::log::LogLevel::kVerbose, ara::log::LogMode::kRemote, "");
    const std::string previous = testing::StorageDirectory();
    testing::SetStorageDirectory(storage);
    testing::Reset();
    ara::log::capture::Start();
    const auto result = initCryptoLib();
    const auto lines = ara::log::capture::Stop();
    testing::SetStorageDirectory(previous);
    EXPECT_TRUE(result.failed());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].context, "SVLT");
    EXPECT_EQ(lines[0].text, "initCryptoLib: mkdir " + file + "/sub\\x00tail: Not a directory");
}

}  // namespace
}  // namespace crypto
}  // namespace sec
}  // namespace trelk
