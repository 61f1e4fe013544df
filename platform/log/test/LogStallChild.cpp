// A program that logs through the platform log for a while from several
// threads, for the tests of a stderr whose reader stalls: it measures how
// long each log call took, reports what it logged on stdout, waits for one
// byte on stdin (the test's reader takes bytes again by then) and exits,
// which writes what is still owed.
//
//   ara_log_stall_child SECONDS THREADS ERROR_EVERY STORM [FORK [SETUP]]
//
// Thread k logs "t<k> <i> <padding of i>" (StallLinePadding), at error level
// when ERROR_EVERY > 0 and i is a multiple of it, else at info level.
// STORM 1: another thread interrupts the logging threads with a signal
// whose handler does not restart calls, as fast as it can.
// FORK 1: the main thread forks a child (that ends at once) every 50 ms
// while the threads log, timing each fork(); FORK 2: each child logs
// "c <n> <padding of n>" before it ends (n counts the forks).
// SETUP "hide-fd-directory": first of all, /proc/self/fd is covered by an
// empty file system ("unseen: ..." on stdout, and the end, where that cannot
// be done). Other SETUPs, before the threads start, with a logger of the
// context "SETUP":
// "exhaust" logs its first line to stderr (an error, written before the
// call returns) while every descriptor is in use, then frees them; "daemon" logs a line,
// closes every descriptor from 3 up and opens a data file (as daemons do),
// points stderr at /dev/null for one more line and back, and then writes a
// record to the data file: the report says "data file kept its record" or
// what went wrong. "no-thread": once the threads that log have started, no
// thread can be started any more (the process is at its limit), until the
// last line has been logged; "no-thread-for-2-s": the same, but threads can
// be started again 2 s after the threads that log began;
// "no-thread-two-writers": as "no-thread", and the threads of odd k write
// their lines (in the log's shape, none longer than PIPE_BUF) through a
// line writer of the program's own on stderr, as another library of the
// process does beside the log; its notice of lines dropped is the log's.
// Report: "logged <k> <count>" per thread, "longest <microseconds>",
// "fork <longest fork() in microseconds>", "writer-threads <the log's
// threads running>", "done"; then, after the go and
// the last line, "returning <steady clock in microseconds> <queued>" as main
// returns (the test times the exit from there), "exited <steady clock in
// microseconds> <queued>" once the log's own exit work is over (queued: how
// long the main thread, which does that work, had waited for a processor
// in all, in microseconds, -1 where the system does not tell), and, where the build
// has a leak checker, "checking <...>" and "checked <...>" around its scan of
// the memory, made by the last exit handler (after the static destructors,
// as the checker's own would be): the scan is not the log's, and a loaded
// machine stretches it; what follows it is the log's last write and the
// process's end.

#include "ara/log/logging.h"
#include "log_text/LineWriter.h"

#include "StallLine.h"
#include "ThreadLimit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The leak checker's own check, where the build has one (it then does not
// check again at exit).
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace {

void Interrupted(int) {}

// How long the calling thread has waited for a processor (`running`
// false) or run on one (`running` true), in all, in microseconds (-1 where
// the system does not tell).
long long SchedMicros(bool runningTime) {
    char text[96] = {};
    const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (got <= 0 || std::sscanf(text, "%llu %llu", &running, &waiting) != 2) {
        return -1;
    }
    return static_cast<long long>((runningTime ? running : waiting) / 1000);
}

void ReportNow(const char* what) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    const std::string line =
        std::string(what) + " " + std::to_string(now.count()) + " " + std::to_string(SchedMicros(false)) +
        " " + std::to_string(SchedMicros(true)) + "\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
}

// Registered before the log's first line, so it runs after the log's own
// exit handler.
void ReportExited() {
    ReportNow("exited");
}

// The leak checker's scan, timed: the last exit handler, registered before
// any static object of the program is made.
void TimedLeakCheck() {
    if (__lsan_do_leak_check == nullptr) {
        return;
    }
    ReportNow("checking");
    __lsan_do_leak_check();
    ReportNow("checked");
}

__attribute__((constructor(101))) void RegisterTimedLeakCheck() {
    std::atexit(TimedLeakCheck);
}

// Covers /proc/self/fd with an empty file system, in a user and mount
// namespace of the program's own (before any thread starts). False when
// none can be made here.
bool HideOwnDescriptorDirectory() {
    const auto put = [](const char* path, const std::string& text) {
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        const bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) {
            close(fd);
        }
        return done;
    };
    const std::string uidMap = "0 " + std::to_string(getuid()) + " 1\n";
    const std::string gidMap = "0 " + std::to_string(getgid()) + " 1\n";
    const std::string fdDir = "/proc/" + std::to_string(getpid()) + "/fd";
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && put("/proc/self/setgroups", "deny") &&
           put("/proc/self/uid_map", uidMap) && put("/proc/self/gid_map", gidMap) &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", fdDir.c_str(), "tmpfs", 0, "size=4k") == 0 && open("/proc/self/fd/2", O_WRONLY) < 0;
}

// Logs its first line to the terminal while no descriptor is free. A line
// before goes through the log's thread to a pipe, read back here: so the
// thread has run by then. A thread's first steps under the undefined
// behaviour checker need a descriptor (it tests with a pipe whether a
// polymorphic object's type table can be read, the first time it meets
// that type), which would report the thread's own start as undefined
// behaviour were it to come while every descriptor is in use.
void LogWithEveryDescriptorInUse(ara::log::Logger& logger) {
    int through[2] = {-1, -1};
    if (pipe2(through, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::_Exit(3);
    }
    const int saved = dup(STDERR_FILENO);
    dup2(through[1], STDERR_FILENO);
    close(through[1]);
    // Info: queued, and written by the log's thread (or by this one, where
    // no thread could be started).
    ara::log::LogStream(ara::log::LogLevel::kInfo, logger) << "a line through the log's thread";
    std::string read;
    char chunk[256];
    while (read.find('\n') == std::string::npos) {
        pollfd readable{through[0], POLLIN, 0};
        const ssize_t got = poll(&readable, 1, 120000) == 1 ? ::read(through[0], chunk, sizeof chunk) : -1;
        if (got <= 0) {
            std::fputs("the log's thread wrote no line in 120 s\n", stdout);
            std::_Exit(3);
        }
        read.append(chunk, static_cast<std::size_t>(got));
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(through[0]);
    std::vector<int> taken;
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) {
        taken.push_back(fd);
    }
    ara::log::LogStream(ara::log::LogLevel::kError, logger) << "first line, no descriptor free";
    for (const int fd : taken) {
        close(fd);
    }
}

// What a daemon does after its first line: closes what it inherited, opens
// its own files, and later points stderr elsewhere. Returns the verdict on
// the data file.
std::string LogLikeADaemon(ara::log::Logger& logger) {
    using ara::log::LogLevel;
    using ara::log::LogStream;
    LogStream(LogLevel::kError, logger) << "first line, on the terminal";
    for (int fd = 3; fd < 4096; ++fd) {
        close(fd);
    }
    char path[] = "/tmp/lumo-log-data-XXXXXX";
    const int data = mkstemp(path);
    if (data < 0) {
        return "no data file";
    }
    unlink(path);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
    LogStream(LogLevel::kError, logger) << "a line to /dev/null";
    dup2(saved, STDERR_FILENO);
    close(saved);
    const std::string record = "record\n";
    char back[16] = {};
    if (write(data, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
        return "data file lost its descriptor";
    }
    if (pread(data, back, sizeof back, 0) != static_cast<ssize_t>(record.size()) || record != back) {
        return "data file lost its record";
    }
    close(data);
    return "data file kept its record";
}

// The log's own threads in this process.
int WriterThreads() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (const dirent* task = readdir(tasks)) {
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/comm";
        char name[32] = {};
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const ssize_t got = read(fd, name, sizeof name - 1);
        close(fd);
        const std::string comm(name, got > 0 ? static_cast<std::size_t>(got) : 0);
        count += comm == "logWriter\n" || comm == "lineWrite\n" ? 1 : 0;
    }
    closedir(tasks);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: %s SECONDS THREADS ERROR_EVERY STORM [FORK [SETUP]]\n", argv[0]);
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const int threadCount = std::atoi(argv[2]);
    const int errorEvery = std::atoi(argv[3]);
    const bool storm = std::atoi(argv[4]) != 0;
    const int forks = argc >= 6 ? std::atoi(argv[5]) : 0;
    const std::string setup = argc >= 7 ? argv[6] : "";


#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer does not follow a thread started in a child of a
    // program with threads (the log writer's, at the child's first line):
    // such a child may hang inside the sanitizer.
    if (forks == 2) {
        std::printf("unseen: children that log under the thread sanitizer\n");
        return 0;
    }
#endif
    if (setup == "hide-fd-directory" && !HideOwnDescriptorDirectory()) {
        std::printf("unseen: no user and mount namespace to hide /proc/self/fd in\n");
        return 0;
    }

    std::atexit(ReportExited);

    struct sigaction action {};
    action.sa_handler = Interrupted;
    action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    using namespace ara::log;
    InitLogging("LUMO", "stall test", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("STALL", "stalled reader");
    std::string setupVerdict;
    if (setup == "exhaust") {
        LogWithEveryDescriptorInUse(CreateLogger("SETUP", "set-up"));
    } else if (setup == "daemon") {
        setupVerdict = LogLikeADaemon(CreateLogger("SETUP", "set-up"));
    }

    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<long> logged(static_cast<std::size_t>(threadCount), 0);
    std::vector<long long> longest(static_cast<std::size_t>(threadCount), 0);
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // Opened once the threads that log have started (and the process is at
    // its limit of threads, where the set-up says so).
    std::atomic<bool> gate{false};
    const bool twoWriters = setup == "no-thread-two-writers";
    const bool noThreadToTheEnd = setup == "no-thread" || twoWriters;
    const bool noThread = noThreadToTheEnd || setup == "no-thread-for-2-s";
    // The other library's writer: made once, never destroyed, as such
    // writers are.
    static log_text::LineWriter* const second =
        !twoWriters ? nullptr : new log_text::LineWriter(STDERR_FILENO, [](std::size_t count) {
            return "2026-01-01T00:00:00.000000Z LUMO LOG warn " + std::to_string(count) +
                   " log lines dropped: stderr took them slower than they came\n";
        });
    // Children that log wait for no lock that a thread of the parent held
    // as it forked: the memory allocator of the address sanitizer in use
    // here does not prepare for fork, so the threads that log stand still
    // between two lines while the program forks.
    std::atomic<bool> hold{false};
    std::atomic<int> holding{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < threadCount; ++k) {
        threads.emplace_back([&, k] {
            // All start together: error callers meet at once.
            ++started;
            while (!gate.load()) {
                std::this_thread::yield();
            }
            long i = 0;
            bool waitedTheBound = false;
            while (Clock::now() < end) {
                if (hold.load()) {
                    ++holding;
                    while (hold.load()) {
                        const timespec pause{0, 100000};
                        nanosleep(&pause, nullptr);
                    }
                    --holding;
                }
                const std::string text =
                    "t" + std::to_string(k) + " " + std::to_string(i) + " " + StallLinePadding(i, twoWriters);
                const LogLevel level = errorEvery > 0 && i % errorEvery == 0 ? LogLevel::kError : LogLevel::kInfo;
                const auto before = Clock::now();
                if (twoWriters && k % 2 == 1) {
                    second->Write("2026-01-01T00:00:00.000000Z LUMO STALL " +
                                      std::string(level == LogLevel::kError ? "error " : "info ") + text + "\n",
                                  log_text::LineWriter::Patience::ForCaller());
                } else {
                    LogStream(level, logger) << text;
                }
                const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);
                longest[static_cast<std::size_t>(k)] = std::max<long long>(longest[static_cast<std::size_t>(k)], took.count());
                ++i;
                // A steady program, not a flood: a few thousand lines a second.
                // The two writers meet where the terminal stalls; after that
                // their many threads log slower, and spare the processors of
                // the programs beside them.
                waitedTheBound = waitedTheBound || took >= std::chrono::seconds(4);
                const timespec pause{0, twoWriters && waitedTheBound ? 5000000 : 100000};
                nanosleep(&pause, nullptr);
            }
            logged[static_cast<std::size_t>(k)] = i;
            ++finished;  // counted with the threads that hold
        });
    }
    while (started.load() < threadCount) {
        std::this_thread::yield();
    }
    rlimit threadLimit{};
    if (noThread) {
        const std::string unseen = thread_limit::NoMoreThreads(threadLimit);
        if (!unseen.empty()) {
            std::printf("unseen: %s\n", unseen.c_str());
            std::fflush(stdout);
            std::_Exit(0);
        }
    }
    gate.store(true);
    if (setup == "no-thread-for-2-s") {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the scenario: a limit that passes
        thread_limit::ThreadsAgain(threadLimit);
    }
    std::thread stormer;
    if (storm) {
        stormer = std::thread([&] {
            while (finished.load() < threadCount) {
                for (std::thread& thread : threads) {
                    pthread_kill(thread.native_handle(), SIGUSR1);
                }
                const timespec pause{0, 20000};
                nanosleep(&pause, nullptr);
            }
        });
    }
    long long longestFork = 0;
    for (long n = 0; forks != 0 && finished.load() < threadCount; ++n) {
        if (forks == 2) {
            hold.store(true);
            while (holding.load() + finished.load() < threadCount) {
                std::this_thread::yield();
            }
        }
        const auto before = Clock::now();
        const pid_t child = fork();
        hold.store(false);
        if (child == 0) {
            if (forks == 2) {
                const std::string text = "c " + std::to_string(n) + " " + StallLinePadding(n);
                LogStream(LogLevel::kInfo, logger) << text;
            }
            _exit(0);
        }
        longestFork = std::max<long long>(
            longestFork, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count());
        if (child > 0) {
            (void)waitpid(child, nullptr, 0);
        }
        const timespec pause{0, 50000000};
        nanosleep(&pause, nullptr);
    }
    // The storm goes on until the last thread has logged its last line; it
    // ends before any thread is joined (and its handle gone).
    if (stormer.joinable()) {
        stormer.join();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::string report;
    for (int k = 0; k < threadCount; ++k) {
        report += "logged " + std::to_string(k) + " " + std::to_string(logged[static_cast<std::size_t>(k)]) + "\n";
    }
    report += "longest " + std::to_string(*std::max_element(longest.begin(), longest.end())) + "\n";
    report += "fork " + std::to_string(longestFork) + "\n";
    report += "writer-threads " + std::to_string(WriterThreads()) + "\n";
    if (!setupVerdict.empty()) {
        report += "setup " + setupVerdict + "\n";
    }
    report += "done\n";
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);

    char go = 0;
    (void)!read(STDIN_FILENO, &go, 1);
    // The writer tries a stalled reader without waiting: the last line is
    // logged once stderr takes bytes again, so that it and what is owed
    // before it get out at exit.
    pollfd writable{STDERR_FILENO, POLLOUT, 0};
    (void)poll(&writable, 1, 10000);
    if (second != nullptr) {
        // What the other writer owes goes before the last line.
        std::lock_guard<log_text::TimedMutex> owed(second->Mutex());
        second->FinishLocked(Clock::now() + log_text::LineWriter::kBound);
    }
    LogStream(LogLevel::kInfo, logger) << "end";
    if (noThreadToTheEnd) {
        thread_limit::ThreadsAgain(threadLimit);  // the leak checker's thread at exit
    }
    std::fflush(stdout);
    ReportNow("returning");
    return 0;
}
