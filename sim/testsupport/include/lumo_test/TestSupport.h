#ifndef LUMO_TEST_TESTSUPPORT_H
#define LUMO_TEST_TESTSUPPORT_H

// Helpers the tests of every component share: running commands and python
// scripts, probing the process and the network, and log lines that gtest
// can compare and print.

#include "ara/log/logging.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumo_test {

// Runs a shell command and returns its standard output; the exit status (as
// from waitpid, -1 when the command could not run) goes to status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);

// Runs a python script text with the python the simulators run on and
// returns its standard output.
std::string RunPython(const std::string& script);

// Whether a TCP connection to address:port (IPv4 or IPv6) is accepted.
bool CanConnect(const std::string& address, unsigned short port);

// How many threads of this process carry the name.
int ThreadsNamed(const std::string& name);

// The scheduler state of a thread of this process ('R' running, 'S' asleep
// in a wait or a blocking call, ...), 0 when there is no such thread.
char ThreadState(int threadId);
// Waits until every other thread of this process is asleep in the kernel
// (a wait, a blocking read or write) at two looks in a row: the threads
// have settled where they wait. False after the limit.
bool WaitUntilOtherThreadsSleep(std::chrono::milliseconds limit = std::chrono::seconds(10));

// The descriptors this process has open.
std::set<int> OpenDescriptors();
// The descriptors open now that were not open in before.
std::set<int> DescriptorsOpenedSince(const std::set<int>& before);
// Whether the descriptor is open and closes on exec.
bool ClosesOnExec(int fd);

// Uses up every descriptor the process may open, as a process that leaks
// them would, with the soft limit lowered (to 256 at most) so that this
// takes few. The descriptors and the limit come back with the object. No
// other thread of the test may need a descriptor meanwhile: the object
// first waits (10 s at most) until every other thread sleeps.
// Under UBSan the first member call for each pair of polymorphic class and
// dynamic type is checked with the help of a pipe; with no descriptor left
// it reports a false "invalid vptr". Make such calls once before the object
// is made.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp();
    ~DescriptorsUsedUp();
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

private:
    rlimit mSaved{};
    bool mLowered = false;
    std::vector<int> mDescriptors;
};

// A named pipe at path and a thread that feeds it: once a reader has opened
// it, the thread notes the descriptors the reader opened, then offers it up
// to `offered` bytes of `fill` (without line feeds) until the reader closes.
// Shows how much of an endless input a reader takes, and how it opens it.
class FifoFeeder {
public:
    FifoFeeder(const std::string& path, std::size_t offered, char fill = 'k');
    ~FifoFeeder();
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;
    // Waits for the thread; the accessors below are valid afterwards.
    void Join();
    // The descriptors the reader had open, other than those before the feeder.
    const std::set<int>& ReaderDescriptors() const { return mReaderDescriptors; }
    bool ReaderClosedOnExec() const { return mReaderClosedOnExec; }
    std::size_t Written() const { return mWritten; }

private:
    void Feed(std::set<int> before);

    std::string mPath;
    std::size_t mOffered;
    char mFill;
    std::set<int> mReaderDescriptors;
    bool mReaderClosedOnExec = false;
    std::size_t mWritten = 0;
    std::thread mThread;
};

// Makes a named pipe at `fifo` that nobody writes to, runs `read` on a
// thread of its own and says whether it returned within the limit. A reader
// still waiting on the pipe after the limit is let go (a writer opens and
// closes the pipe: end of file), so that the test fails rather than hangs.
// The pipe stays for the caller to remove.
bool ReturnsWithoutWaitingOnFifo(const std::string& fifo, const std::function<void()>& read,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether this process runs inside sim/sandbox, where tests may use the
// system's fixed paths and ports.
bool InSandbox();

// A fresh directory under /tmp (named after the prefix), removed with all it
// holds when the object goes. Path() is empty when it could not be made.
class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix);
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// A captured log line reduced to what tests compare: level and text.
struct LogLine {
    ara::log::LogLevel level;
    std::string text;
    bool operator==(const LogLine& other) const { return level == other.level && text == other.text; }
};

inline void PrintTo(const LogLine& line, std::ostream* out) {
    *out << static_cast<int>(line.level) << " '" << line.text << "'";
}

// Records every line the process logs for one test case. A program's
// fixture registers its logging context first, then calls this SetUp.
class CapturedLogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Forgets what was recorded so far; recording goes on.
    static void ClearLog();
    // Every recorded line, in order.
    static std::vector<LogLine> Lines();
    // The recorded texts at the level, in order.
    static std::vector<std::string> Texts(ara::log::LogLevel level);
    static bool Logged(ara::log::LogLevel level, const std::string& text);
    // Recorded lines whose text contains the part, at any level.
    static int CountContaining(const std::string& part);
};

}  // namespace lumo_test

#endif
