#include "platform_files/TemporaryFiles.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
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

// How many descriptors of this process have the file open.
int OpenCount(const struct stat& file) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        if (stat(entry.path().c_str(), &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino) {
            ++count;
        }
    }
    return count;
}

std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two writers of the same temporary name, as two programs with the same pid
// in different pid namespaces sharing a directory: the second opens the
// first one's file while it is written and about to be linked into place.
// It waits for the lock and never empties that file; once the first is
// done, it writes a new file of its own. A dead writer's leftover under the
// name is emptied before the writer gets it.
TEST_F(TemporaryFilesTest, ASecondWriterOfTheSameNameNeverEmptiesTheFirstOnesFile) {
    const int first = OpenLockedTemporary(mLeftover);
    ASSERT_GE(first, 0);
    ASSERT_EQ(write(first, "sealed secret", 13), 13);
    struct stat info {};
    ASSERT_EQ(fstat(first, &info), 0);
    int second = -1;
    std::thread other([&] { second = OpenLockedTemporary(mLeftover); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (OpenCount(info) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(OpenCount(info), 2) << "the second writer never opened the first one's file";
    EXPECT_EQ(Text(mLeftover), "sealed secret") << "emptied before the first writer let go";
    // Expected, not asserted: the other writer must be let go and joined.
    EXPECT_EQ(link(mLeftover.c_str(), mTarget.c_str()), 0);
    EXPECT_EQ(unlink(mLeftover.c_str()), 0);
    EXPECT_EQ(close(first), 0);
    other.join();
    EXPECT_EQ(Text(mTarget), "sealed secret");
    ASSERT_GE(second, 0);
    ASSERT_EQ(write(second, "next", 4), 4);
    close(second);
    EXPECT_EQ(Text(mLeftover), "next");
    EXPECT_EQ(Text(mTarget), "sealed secret");

    // A dead writer's leftover: emptied once locked.
    std::ofstream(mLeftover, std::ios::binary | std::ios::trunc) << "a dead writer's longer secret";
    const int fd = OpenLockedTemporary(mLeftover);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(Text(mLeftover), "new");
}

// A holder of the file's lock that never lets go (a writer stopped by a
// signal) holds a writer of the same name for a bounded time only: it then
// fails, and the holder's file stays whole.
TEST_F(TemporaryFilesTest, AWriterWaitsForAnotherHolderOfItsFileOnlyABoundedTime) {
    const int holder = OpenLockedTemporary(mLeftover);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(write(holder, "sealed secret", 13), 13);
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(OpenLockedTemporary(mLeftover), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(Text(mLeftover), "sealed secret");
    close(holder);
}

}  // namespace
}  // namespace platform_files
