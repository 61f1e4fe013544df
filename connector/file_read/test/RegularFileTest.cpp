/*
 * Tests ReadRegularFile and OpenRegularFile against real files in a temporary directory. The
 * fixture writes the input files, and each test passes their paths to the functions and checks the
 * result together with the exact error text. Covered are the size bound, the refusal of paths that
 * are not regular files, and the close-on-exec state of an opened descriptor.
 */
#include "lumo_file_read/RegularFile.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace lumo_file_read {
namespace {

class RegularFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = mTemp.Path() + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file, so the bytes are there before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    lumo_test::TempDirectory mTemp{"file-read"};
};

TEST_F(RegularFileTest, ReadsARegularFileWholeUpToItsBound) {
    // The explicit length keeps the bytes after the embedded NUL; without it the string would end
    // after "a".
    const std::string bytes("a\0b\nc", 5);
    const std::string path = Write("bytes", bytes);
    ASSERT_EQ(::symlink(path.c_str(), (mTemp.Path() + "/link").c_str()), 0);
    struct Case {
        std::string path;
        std::size_t bound;
        bool read;
        std::string content;
        std::string error;
    };
    // The bound is inclusive: the 5-byte file passes with bound 5 and fails with 4, and an empty
    // file passes with 0. A symbolic link is followed to its target.
    const std::vector<Case> cases = {
        {path, 5, true, bytes, ""},
        {path, 1024, true, bytes, ""},
        {mTemp.Path() + "/link", 5, true, bytes, ""},
        {Write("empty", ""), 0, true, "", ""},
        {path, 4, false, "", "larger than 4 bytes"},
        {Write("big", std::string(100000, 'x')), 99999, false, "", "larger than 99999 bytes"},
        {mTemp.Path() + "/missing", 1024, false, "", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " bound " + std::to_string(c.bound));
        // Starts non-empty so that the failing cases prove a refused read leaves the content
        // empty.
        std::string content = "old";
        std::string error;
        EXPECT_EQ(ReadRegularFile(c.path, c.bound, content, error), c.read);
        EXPECT_EQ(content, c.content);
        EXPECT_EQ(error, c.error);
    }
}

// A FIFO without a writer, a device without end and a directory are refused
// by name at once: neither the open nor a read waits on them.
TEST_F(RegularFileTest, WhatIsNoRegularFileIsRefusedWithoutWaitingOnIt) {
    const std::vector<std::string> paths = {mTemp.Path(), "/dev/zero", "/dev/null"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string content;
        std::string error;
        EXPECT_FALSE(ReadRegularFile(path, 1 << 20, content, error));
        EXPECT_EQ(error, "not a regular file");
        EXPECT_EQ(OpenRegularFile(path, error), -1);
        EXPECT_EQ(error, "not a regular file");
    }
    const std::string fifo = mTemp.Path() + "/fifo";
    // Starts as true so that the check below fails unless the call ran and returned false.
    bool read = true;
    std::string error;
    EXPECT_TRUE(lumo_test::ReturnsWithoutWaitingOnFifo(fifo, [&] {
        std::string content;
        read = ReadRegularFile(fifo, 1 << 20, content, error);
    }));
    EXPECT_FALSE(read);
    EXPECT_EQ(error, "not a regular file");
    // Starts at 0, not -1, so that only the call's own result can satisfy the check below.
    int fd = 0;
    EXPECT_TRUE(lumo_test::ReturnsWithoutWaitingOnFifo(mTemp.Path() + "/fifo2", [&] {
        fd = OpenRegularFile(mTemp.Path() + "/fifo2", error);
    }));
    EXPECT_EQ(fd, -1);
}

// A program started meanwhile must not inherit the file.
TEST_F(RegularFileTest, TheDescriptorClosesOnExec) {
    std::string error;
    const int fd = OpenRegularFile(Write("file", "x"), error);
    // Stops the test here on failure, so that no invalid descriptor reaches the calls below.
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(lumo_test::ClosesOnExec(fd));
    ::close(fd);
}

}  // namespace
}  // namespace lumo_file_read
