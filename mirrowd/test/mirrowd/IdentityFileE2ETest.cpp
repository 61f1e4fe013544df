// The vehicle's identity file at its fixed path (in the private /data the
// sandbox gives these tests), read on every request: what stands in its
// place that is no regular file, or is longer than an identity can be, is
// refused by name at once.

#include "trelk/tee/QUARNOnlineUpdateClient.h"

#include "support/KelvardTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ara::log::LogLevel;

// Puts one kind of object after another at the identity path and reads each through a new client,
// checking result code, output string and error log together. A read that succeeds returns 0 and
// the content unchanged; a refusal returns 3, leaves the caller's string alone and logs one error
// with path and reason.
class IdentityFileE2ETest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        kelvard_test::LoggedTest::SetUp();
        // A failure here leaves SetUp before the real path is touched, and gtest then skips the
        // test body.
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        std::filesystem::create_directories(std::filesystem::path(kFile).parent_path());
    }
    const std::string kFile = trelk::tee::kMorrikIdStringFile;
};

TEST_F(IdentityFileE2ETest, WhatIsNoRegularFileOrTooLongIsRefusedByNameWithoutWaitingOnIt) {
    enum class Kind { kFile, kFifo, kDirectory, kZero };
    struct Case {
        std::string name;
        Kind kind;
        std::string content;
        std::string reason;  // empty: read
    };
    const std::string longest(trelk::tee::kMaxMorrikIdStringSize, 'M');
    const std::vector<Case> cases = {
        {"identity", Kind::kFile, "MORRIK-ID-STRING\n", ""},
        {"longest identity", Kind::kFile, longest, ""},
        {"one byte too long", Kind::kFile, longest + "M", "larger than 65536 bytes"},
        {"FIFO", Kind::kFifo, "", "not a regular file"},
        {"directory", Kind::kDirectory, "", "not a regular file"},
        {"/dev/zero", Kind::kZero, "", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // Removes a symlink itself, not its target; a leftover one would send the next write to
        // /dev/zero.
        std::filesystem::remove_all(kFile);
        if (c.kind == Kind::kFile) {
            // The temporary stream closes at the end of this statement, so the content is on file
            // before the read.
            std::ofstream(kFile, std::ios::binary) << c.content;
        } else if (c.kind == Kind::kDirectory) {
            std::filesystem::create_directory(kFile);
        } else if (c.kind == Kind::kZero) {
            std::filesystem::create_symlink("/dev/zero", kFile);
        }
        trelk::tee::QUARNOnlineUpdateClient client;
        std::string identity = "before";
        // Neither 0 nor 3, so a read that never ran fails either branch below.
        int result = -1;
        const auto read = [&] { result = client.ecu_get_morrik_id_string(identity); };
        if (c.kind == Kind::kFifo) {
            // No branch above makes the FIFO; the helper gets the path along with the read.
            EXPECT_TRUE(lumo_test::ReturnsWithoutWaitingOnFifo(kFile, read));
        } else {
            read();
        }
        if (c.reason.empty()) {
            EXPECT_EQ(result, 0);
            // The trailing newline counts: "MORRIK-ID-STRING\n" must come back as 17 bytes.
            EXPECT_EQ(identity.size(), c.content.size());
            EXPECT_TRUE(identity == c.content);
            EXPECT_TRUE(Texts(LogLevel::kError).empty());
        } else {
            EXPECT_EQ(result, 3);
            EXPECT_TRUE(identity == "before") << identity.size() << " bytes taken";
            // ElementsAre also fails on a second error line.
            EXPECT_THAT(Texts(LogLevel::kError),
                        ::testing::ElementsAre("ecu_get_morrik_id_string() Error! can't open file " + kFile + ": " +
                                               c.reason));
        }
    }
    std::filesystem::remove_all(kFile);
}

}  // namespace
