/*
 * Helps tests run commands, look at their own process through /proc, bring about hard conditions
 * such as used-up descriptors or a pipe nobody feeds, and read the captured log. The descriptor
 * helpers build on one another: a set taken earlier is compared with a later one to find what was
 * opened in between, which is how FifoFeeder finds its reader's descriptors. Thread states serve
 * the same way for DescriptorsUsedUp, which lets other threads settle before it takes what is
 * left. These looks cover the whole process, so unrelated threads that open descriptors or keep
 * running affect the results.
 */
#include "lumo_test/TestSupport.h"

#include "lumo_test/SimProcess.h"

#include "ara/log/capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

namespace lumo_test {

// Collects standard output only; standard error goes where the test's own goes unless the command
// redirects it. The status is the raw one from pclose: exit code 1 reads as 256.
std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        if (status != nullptr) {
            *status = -1;
        }
        return output;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int rc = ::pclose(pipe);
    if (status != nullptr) {
        *status = rc;
    }
    return output;
}

std::string RunPython(const std::string& script) {
    char path[] = "/tmp/lumo-scriptXXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a script file";
        return {};
    }
    ::close(fd);
    // The stream is a temporary that closes at the end of this statement, so the script is written
    // out before Python opens it.
    std::ofstream(path) << script;
    const std::string output = RunCommand(Python() + " " + path);
    ::unlink(path);
    return output;
}

TempDirectory::TempDirectory(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
        ADD_FAILURE() << "cannot create a directory like " << pattern;
        return;
    }
    // Set only on success; while it is empty the destructor removes nothing.
    mPath = pattern;
}

TempDirectory::~TempDirectory() {
    if (!mPath.empty()) {
        // With an error code remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
}

bool CanConnect(const std::string& address, unsigned short port) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = false;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    ::close(fd);
    return ok;
}

// The kernel keeps at most 15 characters of a thread's name, so a longer name passed here matches
// nothing.
int ThreadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        count += taskName == name ? 1 : 0;
    }
    return count;
}

std::set<int> OpenDescriptors() {
    std::set<int> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        listed.insert(std::stoi(entry.path().filename().string()));
    }
    // The listing's own descriptor was among them and is closed by now.
    std::set<int> open;
    for (const int fd : listed) {
        // F_GETFD fails on a number that is no longer open, which sorts out the descriptor the
        // listing itself used.
        if (::fcntl(fd, F_GETFD) != -1) {
            open.insert(fd);
        }
    }
    return open;
}

// Compares numbers, not files: with {0, 1, 2, 5} before and {0, 1, 2, 6} now the result is {6},
// but a 5 that was closed and opened anew is not reported.
std::set<int> DescriptorsOpenedSince(const std::set<int>& before) {
    const std::set<int> now = OpenDescriptors();
    std::set<int> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(added, added.end()));
    return added;
}

bool ClosesOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// A test whose objects start threads waits, before it makes this object,
// until each of them is past its first descriptor and asleep (a peer's
// record of its connection, then WaitUntilOtherThreadsSleep).
DescriptorsUsedUp::DescriptorsUsedUp() {
    // A thread that was started just before (a log's writer at its first
    // line) makes its first member calls once it runs: it is let run to
    // where it waits first, while a descriptor is still there for the
    // sanitizer's check of those calls. A thread that never sleeps only
    // costs the wait's limit.
    (void)WaitUntilOtherThreadsSleep();
    if (::getrlimit(RLIMIT_NOFILE, &mSaved) != 0) {
        ADD_FAILURE() << "cannot read the descriptor limit: " << std::strerror(errno);
        return;
    }
    // Without the lower limit the loop below could open a million
    // descriptors; better no test than that.
    rlimit low = mSaved;
    // Only the soft limit changes, so it can be raised again without privileges. A limit of 1024
    // becomes 256, one of 100 stays.
    low.rlim_cur = std::min<rlim_t>(mSaved.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
        ADD_FAILURE() << "cannot lower the descriptor limit: " << std::strerror(errno);
        return;
    }
    mLowered = true;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // EMFILE is the process's own limit. Another error, such as ENFILE for the whole
            // system, means that the wanted condition was not reached.
            EXPECT_EQ(error, EMFILE) << std::strerror(error);
            break;
        }
        mDescriptors.push_back(fd);
    }
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
    for (const int fd : mDescriptors) {
        ::close(fd);
    }
    if (mLowered) {
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &mSaved), 0) << std::strerror(errno);
    }
}

bool ReturnsWithoutWaitingOnFifo(const std::string& fifo, const std::function<void()>& read,
                                 std::chrono::milliseconds limit) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        ADD_FAILURE() << "cannot make the named pipe " << fifo;
        return false;
    }
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread reader([&] {
        read();
        returned.set_value();
    });
    // Settled before the loop below lets a stuck reader go, so a return that only the loop brought
    // about counts as late.
    const bool inTime = done.wait_for(limit) == std::future_status::ready;
    // A reader that waits in its open or a read of the pipe counts as its
    // reader, so a writer's open without waiting succeeds and lets it go.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // Without a reader this open fails at once instead of waiting, and is tried again 10 ms
        // later. Closing the only write end gives a waiting read its end of file.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    reader.join();
    return inTime;
}

FifoFeeder::FifoFeeder(const std::string& path, std::size_t offered, char fill)
    : mPath(path), mOffered(offered), mFill(fill) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "cannot make the pipe " << path;
        return;
    }
    // The set is taken in the constructing thread before the feeder runs. The reader must open the
    // pipe only after this, or its descriptor would count as an old one.
    mThread = std::thread(&FifoFeeder::Feed, this, OpenDescriptors());
}

FifoFeeder::~FifoFeeder() {
    Join();
    ::unlink(mPath.c_str());
}

// May be called more than once. Feed waits in its open until a reader comes, so the pipe must be
// opened for reading at some point for this to return. The feeder writes its results without a
// lock; they are settled once this has returned.
void FifoFeeder::Join() {
    if (mThread.joinable()) {
        mThread.join();
    }
}

void FifoFeeder::Feed(std::set<int> before) {
    // A reader that goes away mid-write is the point: EPIPE, not SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // The mask belongs to this thread alone; the rest of the process handles SIGPIPE as before.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    const int fd = ::open(mPath.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    if (fd < 0) {
        return;
    }
    // The reader's descriptor is in place before it reads, and it reads
    // before anything is written here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mReaderDescriptors.empty() && std::chrono::steady_clock::now() < deadline) {
        mReaderDescriptors = DescriptorsOpenedSince(before);
        // The feeder's own write end is new since the earlier set too.
        mReaderDescriptors.erase(fd);
    }
    // False when no descriptor was found in time; otherwise it stays true only if each one found
    // has the flag.
    mReaderClosedOnExec = !mReaderDescriptors.empty();
    for (const int readerFd : mReaderDescriptors) {
        mReaderClosedOnExec = mReaderClosedOnExec && ClosesOnExec(readerFd);
    }
    const std::string block(64 * 1024, mFill);
    while (mWritten < mOffered) {
        // Blocks while the pipe is full and fails once the reader has closed. What still lay
        // unread in the pipe is counted as well, so mWritten can exceed what the reader took.
        const ssize_t n = ::write(fd, block.data(), std::min(block.size(), mOffered - mWritten));
        if (n <= 0) {
            break;
        }
        mWritten += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

char ThreadState(int threadId) {
    std::ifstream stat("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::string content;
    std::getline(stat, content);
    // The state follows the command name, which is in parentheses.
    const auto close = content.rfind(')');
    // In "12 (a b) S 1" the last ')' is at index 7 and the state at 9. The search runs from the
    // end because a name may itself hold a ')'. A thread that has gone leaves no content and gives
    // '\0'.
    return close != std::string::npos && close + 2 < content.size() ? content[close + 2] : '\0';
}

bool WaitUntilOtherThreadsSleep(std::chrono::milliseconds limit) {
    const int self = static_cast<int>(::syscall(SYS_gettid));
    const auto othersAsleep = [self] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const int id = std::stoi(task.path().filename().string());
            const char state = ThreadState(id);
            // S and D are the two sleeping states. '\0' is a thread that ended between the listing
            // and the read, which need not be waited for.
            if (id != self && state != 'S' && state != 'D' && state != '\0') {
                return false;
            }
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int inARow = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // One pass reads the threads one after another, so a thread already seen asleep may be
        // woken by one read later. Two passes in a row, 2 ms apart, make that less likely to go
        // unnoticed.
        inARow = othersAsleep() ? inARow + 1 : 0;
        if (inARow == 2) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

bool InSandbox() {
    const char* sandboxed = std::getenv("LUMO_IN_SANDBOX");
    return sandboxed != nullptr && std::string(sandboxed) == "1";
}

void CapturedLogTest::SetUp() {
    ara::log::capture::Start();
}

void CapturedLogTest::TearDown() {
    ara::log::capture::Stop();
}

void CapturedLogTest::ClearLog() {
    ara::log::capture::Start();
}

// Takes over level and text but not the time, so that Logged can compare whole lines.
std::vector<LogLine> CapturedLogTest::Lines() {
    std::vector<LogLine> lines;
    for (const auto& line : ara::log::capture::Snapshot()) {
        lines.push_back(LogLine{line.level, line.text});
    }
    return lines;
}

std::vector<std::string> CapturedLogTest::Texts(ara::log::LogLevel level) {
    std::vector<std::string> texts;
    for (const auto& line : Lines()) {
        if (line.level == level) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

bool CapturedLogTest::Logged(ara::log::LogLevel level, const std::string& text) {
    for (const auto& line : Lines()) {
        if (line == LogLine{level, text}) {
            return true;
        }
    }
    return false;
}

// Counts lines of every level, each once however often the part occurs in it; Logged, by contrast,
// wants the exact level and the whole text.
int CapturedLogTest::CountContaining(const std::string& part) {
    int count = 0;
    for (const auto& line : Lines()) {
        count += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

}  // namespace lumo_test
