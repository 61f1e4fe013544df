// A program that logs through the platform log where the writer's own
// means are gone or were never there, for the tests of lines logged late
// or without a thread:
//
//   ara_log_late_child MODE [CHILDREN]
//
// "exit-handler": an exit handler registered before the first line logs
// an error and a fatal line 7 s into the exit (after the log's own exit
// work). "static-destructor": the same from the destructor of an object
// made before main. "no-thread": no thread can be started (the process is
// at its limit) when an info, an error and a fatal line are logged (a
// thread can start again as main returns, for a sanitizer's checks).
// "fork-children": two threads log and four format local times while the
// program forks CHILDREN children (100), one after another, each of which
// logs "child <n>" and calls exit().
// Lines on stderr; on stdout "unseen: <why>" where the scenario cannot be
// made here, and "child <n> did not end within 20 s" for a child killed,
// followed by where it stood: its kernel wait and its own stack.

#include "ara/log/capture.h"
#include "ara/log/logging.h"

#include "ThreadLimit.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ara::log::LogLevel;
using ara::log::LogStream;

ara::log::Logger& Late() {
    return ara::log::CreateLogger("LATE", "late lines");
}

// The exit's own length is the scenario: the log's exit work (its bound
// is 5 s) is long over when these lines come.
void LogLateInTheExit(const char* from) {
    std::this_thread::sleep_for(std::chrono::seconds(7));
    LogStream(LogLevel::kError, Late()) << "late error from " << from;
    LogStream(LogLevel::kFatal, Late()) << "late fatal from " << from;
}

void LateExitHandler() {
    LogLateInTheExit("an exit handler");
}

// Made before main, so destroyed after the log's exit work (registered at
// the first line).
struct LogsAtDestruction {
    bool armed = false;
    ~LogsAtDestruction() {
        if (armed) {
            LogLateInTheExit("a static destructor");
        }
    }
} gLogsAtDestruction;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorPreparesForFork = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorPreparesForFork = false;
#else
constexpr bool kAllocatorPreparesForFork = true;
#endif
#else
constexpr bool kAllocatorPreparesForFork = true;
#endif

// A child that does not end is asked where it stands before it is killed:
// it writes its stack to stdout and ends.
void WriteStackAndEnd(int) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDOUT_FILENO);
    _exit(3);
}

// The kernel's account of where `pid` waits: its state and wait channel.
std::string KernelWait(pid_t pid) {
    std::string account;
    for (const char* entry : {"wchan", "syscall"}) {
        const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char text[256] = {};
        const ssize_t got = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
        if (fd >= 0) {
            close(fd);
        }
        std::string said = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : "?";
        if (!said.empty() && said.back() == '\n') {
            said.pop_back();
        }
        account += std::string(account.empty() ? "" : "; ") + entry + ": " + said;
    }
    return account;
}

// Reaps `child` once it ends, waiting for its end itself (a descriptor of
// the process, readable once it has ended) no longer than `limit`. False
// when it is still running then.
bool EndsWithin(pid_t child, std::chrono::seconds limit) {
    const int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (process >= 0) {
        pollfd ended{process, POLLIN, 0};
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        int ready = 0;
        for (auto now = std::chrono::steady_clock::now(); now < giveUp; now = std::chrono::steady_clock::now()) {
            ready = poll(&ended, 1,
                         static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(giveUp - now).count()));
            if (ready != 0 && !(ready < 0 && errno == EINTR)) {
                break;
            }
        }
        close(process);
        if (ready == 0) {
            return false;
        }
    }
    (void)waitpid(child, nullptr, 0);
    return true;
}

// Kills `child`, that did not end within its time: first asked for its
// stack, which it writes unless it cannot take the signal.
void KillStuckChild(pid_t child, int n) {
    std::printf("child %d did not end within 20 s (%s)\n", n, KernelWait(child).c_str());
    std::fflush(stdout);
    kill(child, SIGUSR1);
    if (!EndsWithin(child, std::chrono::seconds(5))) {
        kill(child, SIGKILL);
        (void)waitpid(child, nullptr, 0);
    }
}

int ForkChildren(int children) {
    Late();
    // The first backtrace() loads the unwinder: done here, never in a
    // child's signal handler.
    void* warm[4];
    (void)backtrace(warm, 4);
    struct sigaction ask {};
    ask.sa_handler = &WriteStackAndEnd;
    sigaction(SIGUSR1, &ask, nullptr);
    std::atomic<bool> stop{false};
    // The memory allocator of the address sanitizer does not prepare for
    // fork: a child whose parent forked while a thread allocated waits for
    // it for good. The threads that log stand still between two lines while
    // the program forks, and what they logged has been written (a lock of
    // the log's own is no such excuse). `holdFor` is the round (plus one)
    // they stand still for, `heldFor` the round each stands still for: a
    // thread that has just left one round's hold is not taken as held in
    // the next.
    std::atomic<int> holdFor{0};
    std::atomic<int> heldFor[2] = {{0}, {0}};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&stop, &holdFor, &heldFor, k] {
            for (long i = 0; !stop.load(); ++i) {
                if (const int round = holdFor.load(); round != 0) {
                    heldFor[k].store(round);
                    while (holdFor.load() == round) {
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                }
                LogStream(LogLevel::kInfo, Late()) << "t" << std::to_string(k) << " " << std::to_string(i);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::atomic<int> converting{0};
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&stop, &converting] {
            char text[64];
            for (bool first = true; !stop.load(); first = false) {
                const std::time_t now = std::time(nullptr);
                std::tm parts{};
                localtime_r(&now, &parts);
                std::strftime(text, sizeof text, "%c %Z", &parts);
                if (first) {
                    ++converting;
                }
            }
        });
    }
    // The first conversion reads the time zone and allocates: the children
    // are forked once the converters only take the lock and convert.
    while (converting.load() < 4) {
        std::this_thread::yield();
    }
    for (int n = 0; n < children; ++n) {
        if (!kAllocatorPreparesForFork) {
            holdFor.store(n + 1);
            while (heldFor[0].load() != n + 1 || heldFor[1].load() != n + 1) {
                std::this_thread::yield();
            }
            // The log's writer has nothing left to take: it allocates
            // nothing while the process forks, whatever its reader's pace.
            ara::log::capture::Flush();
        }
        const pid_t child = fork();
        holdFor.store(0);
        if (child == 0) {
            LogStream(LogLevel::kInfo, Late()) << "child " << std::to_string(n);
            std::exit(0);
        }
        // A child's line waits at most the bound (5 s) for stderr.
        if (child > 0 && !EndsWithin(child, std::chrono::seconds(20))) {
            KillStuckChild(child, n);
        }
    }
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    ara::log::InitLogging("LUMO", "late lines", LogLevel::kVerbose, ara::log::LogMode::kRemote, "");
    if (mode == "exit-handler") {
        std::atexit(LateExitHandler);
        LogStream(LogLevel::kInfo, Late()) << "first";
        return 0;
    }
    if (mode == "static-destructor") {
        gLogsAtDestruction.armed = true;
        LogStream(LogLevel::kInfo, Late()) << "first";
        return 0;
    }
    if (mode == "no-thread") {
        rlimit previous{};
        const std::string unseen = thread_limit::NoMoreThreads(previous);
        if (!unseen.empty()) {
            std::printf("unseen: %s\n", unseen.c_str());
            return 0;
        }
        LogStream(LogLevel::kInfo, Late()) << "no thread info";
        LogStream(LogLevel::kError, Late()) << "no thread error";
        LogStream(LogLevel::kFatal, Late()) << "no thread fatal";
        // The leak checker's thread at exit.
        thread_limit::ThreadsAgain(previous);
        return 0;
    }
    if (mode == "fork-children") {
        return ForkChildren(argc == 3 ? std::atoi(argv[2]) : 100);
    }
    std::fprintf(stderr, "usage: %s exit-handler|static-destructor|no-thread|fork-children [CHILDREN]\n", argv[0]);
    return 2;
}
