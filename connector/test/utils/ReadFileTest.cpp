/*
 * Checks that ReadFile returns a file's exact bytes, replaces the old content, reports failure
 * through errno, and reads a FIFO to its end through one descriptor marked close-on-exec.
 */
#include "utils/ReadFile.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace utils {
namespace {

std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "/readfile-" + std::to_string(::getpid()) + "-" + name;
}

TEST(ReadFileTest, ReadsEveryByteOrSaysWhyNot) {
    const std::string path = TempPath("bytes");
    // The explicit length keeps the bytes after the embedded null.
    const std::string bytes("a\0b\nc", 5);
    std::ofstream(path, std::ios::binary) << bytes;
    std::string content = "old";
    EXPECT_TRUE(ReadFile(path, content));
    EXPECT_EQ(content, bytes);
    ::unlink(path.c_str());

    // Cleared, so that ENOENT must come from this call.
    errno = 0;
    EXPECT_FALSE(ReadFile(path, content));
    EXPECT_EQ(errno, ENOENT);
}

TEST(ReadFileTest, ReadsToTheEndWithADescriptorThatClosesOnExec) {
    const std::string path = TempPath("fifo");
    // More than a Linux pipe holds by default (65536 bytes), so one read cannot return it all.
    lumo_test::FifoFeeder feeder(path, 300000);
    std::string content;
    EXPECT_TRUE(ReadFile(path, content));
    feeder.Join();
    EXPECT_EQ(content, std::string(300000, 'k'));
    EXPECT_EQ(feeder.ReaderDescriptors().size(), 1u);
    EXPECT_TRUE(feeder.ReaderClosedOnExec());
}

}  // namespace
}  // namespace utils
