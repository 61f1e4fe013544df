// A program that logs through the platform log for a while from several
// threads, for the tests of a stderr whose reader stalls: it measures how
// long each log call took, reports what it logged on stdout, waits for one
// byte on stdin (the test's reader takes bytes again by then) and exits,
// which writes what is still owed.
//
//   ara_log_stall_child SECONDS THREADS ERROR_EVERY STORM [FORK]
//
// Thread k logs "t<k> <i> <padding of i>" (StallLinePadding), at error level
// when ERROR_EVERY > 0 and i is a multiple of it, else at info level.
// STORM 1: another thread interrupts the logging threads with a signal
// whose handler does not restart calls, as fast as it can.
// FORK 1: the main thread forks a child (that ends at once) every 50 ms
// while the threads log, timing each fork().
// Report: "logged <k> <count>" per thread, "longest <microseconds>",
// "fork <longest fork() in microseconds>", "done"; then, after the go and
// the last line, "returning <steady clock in microseconds>" as main returns
// (the test times the exit from there).

#include "ara/log/logging.h"

#include "StallLine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

void Interrupted(int) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s SECONDS THREADS ERROR_EVERY STORM [FORK]\n", argv[0]);
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const int threadCount = std::atoi(argv[2]);
    const int errorEvery = std::atoi(argv[3]);
    const bool storm = std::atoi(argv[4]) != 0;
    const bool forks = argc == 6 && std::atoi(argv[5]) != 0;

    struct sigaction action {};
    action.sa_handler = Interrupted;
    action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    using namespace ara::log;
    InitLogging("LUMO", "stall test", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("STALL", "stalled reader");

    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<long> logged(static_cast<std::size_t>(threadCount), 0);
    std::vector<long long> longest(static_cast<std::size_t>(threadCount), 0);
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < threadCount; ++k) {
        threads.emplace_back([&, k] {
            // All start together: error callers meet at once.
            ++started;
            while (started.load() < threadCount) {
                std::this_thread::yield();
            }
            long i = 0;
            while (Clock::now() < end) {
                const std::string text = "t" + std::to_string(k) + " " + std::to_string(i) + " " + StallLinePadding(i);
                const LogLevel level = errorEvery > 0 && i % errorEvery == 0 ? LogLevel::kError : LogLevel::kInfo;
                const auto before = Clock::now();
                LogStream(level, logger) << text;
                const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);
                longest[static_cast<std::size_t>(k)] = std::max<long long>(longest[static_cast<std::size_t>(k)], took.count());
                ++i;
                // A steady program, not a flood: a few thousand lines a second.
                const timespec pause{0, 100000};
                nanosleep(&pause, nullptr);
            }
            logged[static_cast<std::size_t>(k)] = i;
            ++finished;
        });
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
    while (forks && finished.load() < threadCount) {
        const auto before = Clock::now();
        const pid_t child = fork();
        if (child == 0) {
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
    report += "fork " + std::to_string(longestFork) + "\ndone\n";
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);

    char go = 0;
    (void)!read(STDIN_FILENO, &go, 1);
    // The writer tries a stalled reader without waiting: the last line is
    // logged once stderr takes bytes again, so that it and what is owed
    // before it get out at exit.
    pollfd writable{STDERR_FILENO, POLLOUT, 0};
    (void)poll(&writable, 1, 10000);
    LogStream(LogLevel::kInfo, logger) << "end";
    const auto returning = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
    std::printf("returning %lld\n", static_cast<long long>(returning.count()));
    std::fflush(stdout);
    return 0;
}
