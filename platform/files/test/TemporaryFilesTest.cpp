#include "platform_files/TemporaryFiles.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace platform_files {
namespace {

namespace fs = std::filesystem;

class TemporaryFilesTest : public ::testing::Test {
protected:
    void TearDown() override { testing::BeforeLeftoverLock(nullptr); }

    lumo_test::TempDirectory mTemp{"platform-files"};
    std::string mTarget = mTemp.Path() + "/item";
    // A leftover of a writer that is gone: nobody holds it.
    std::string mLeftover = mTarget + ".tmp.4194000";
};

// What a cleaner finds between opening a leftover and locking it, and what
// it must leave: the name may by then lead to a live writer's new file, or
// to something that is no regular file.
TEST_F(TemporaryFilesTest, ACleanerRemovesOnlyTheDeadWritersFileItLocked) {
    struct Case {
        std::string name;
        // Runs while the cleaner holds the leftover open; returns a live
        // writer's descriptor to close afterwards, or -1.
        std::function<int()> meanwhile;
        bool leftoverStays;
    };
    const std::vector<Case> cases = {
        {"nothing changes: the dead writer's file goes", [] { return -1; }, false},
        {"its writer renamed it into place and made the next one under the name",
         [this] {
             EXPECT_EQ(std::rename(mLeftover.c_str(), mTarget.c_str()), 0);
             return OpenLockedTemporary(mLeftover);
         },
         true},
        {"the name was given to a FIFO",
         [this] {
             EXPECT_EQ(std::remove(mLeftover.c_str()), 0);
             EXPECT_EQ(mkfifo(mLeftover.c_str(), 0600), 0);
             return -1;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(mTarget);
        fs::remove(mLeftover);
        std::ofstream(mLeftover) << "sealed secret";
        int live = -1;
        testing::BeforeLeftoverLock([&](const std::string& path) {
            EXPECT_EQ(path, mLeftover);
            testing::BeforeLeftoverLock(nullptr);
            live = c.meanwhile();
        });
        EXPECT_TRUE(RemoveLeftovers(mTemp.Path(), "item").empty());
        testing::BeforeLeftoverLock(nullptr);
        EXPECT_EQ(fs::exists(fs::symlink_status(mLeftover)), c.leftoverStays);
        if (live >= 0) {
            close(live);
        }
    }
}

// A writer never opens what is not a regular file under its own name either.
TEST_F(TemporaryFilesTest, AWriterRefusesANameThatIsNoRegularFile) {
    ASSERT_EQ(mkfifo(mLeftover.c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(OpenLockedTemporary(mLeftover), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(fs::is_fifo(mLeftover));
}

}  // namespace
}  // namespace platform_files
