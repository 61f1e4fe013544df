#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tolmutil/ConsoleLogger.h"
#include "tolmutil/ImmediateTaskExecutor.h"
#include "tolmutil/Task.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a call may wait for a reader that takes nothing, and what a
// loaded machine adds to it at most. Without the bound a call to a blocking
// stream never returns: the reader here gives up waiting for the calls at
// kReaderGivesUp, takes bytes again, and the calls' time shows the fault.
constexpr milliseconds kBound{5000};
constexpr milliseconds kSlack{2000};
constexpr milliseconds kReaderGivesUp{20000};

constexpr int kThreads = 4;
constexpr int kLines = 200;  // per thread: several times what a pipe holds

// Mostly short, and every 25th line longer than PIPE_BUF.
std::string padding(int i)
{
    const std::size_t length = i % 25 == 3 ? 6000 : 30 + static_cast<std::size_t>(i * 53 % 300);
    return std::string(length, static_cast<char>('a' + i % 26));
}

// One of the library's writers of lines to a standard stream.
struct SinkRow {
    const char* what;
    int fd;
    bool blocking;
    std::function<void(const std::string&)> log;  // logs one text as one line
    std::string lineBefore;  // what the sink writes before the text (a regular expression)
};

struct SinkResult {
    std::string output;
    long long longestMicros = 0;
};

// Points the row's stream at a pipe that nobody reads until every call has
// returned (or kReaderGivesUp), logs from kThreads threads at once, then
// reads; a last line gets what is still owed out.
SinkResult runRow(const SinkRow& row)
{
    SinkResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return result;
    }
    if (!row.blocking) {
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    }
    std::fflush(nullptr);
    const int saved = dup(row.fd);
    dup2(fds[1], row.fd);

    std::vector<long long> longest(kThreads, 0);
    std::vector<std::thread> callers;
    std::atomic<int> done{0};
    for (int k = 0; k < kThreads; ++k) {
        callers.emplace_back([&, k] {
            for (int i = 0; i < kLines; ++i) {
                const auto before = Clock::now();
                row.log("t" + std::to_string(k) + " " + std::to_string(i) + " " + padding(i));
                const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);
                longest[static_cast<std::size_t>(k)] = std::max<long long>(longest[static_cast<std::size_t>(k)], took.count());
            }
            ++done;
        });
    }
    const auto giveUp = Clock::now() + kReaderGivesUp;
    while (done.load() < kThreads && Clock::now() < giveUp) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            result.output.append(buffer, static_cast<std::size_t>(got));
        }
    });
    for (std::thread& caller : callers) {
        caller.join();
    }
    // A stalled reader is tried without waiting: the last line goes once
    // the reader has taken what the pipe held, and takes what is owed out.
    int held = 1;
    while (ioctl(fds[0], FIONREAD, &held) == 0 && held > 0 && Clock::now() < giveUp + kReaderGivesUp) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    row.log("end");
    dup2(saved, row.fd);
    close(saved);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    result.longestMicros = *std::max_element(longest.begin(), longest.end());
    return result;
}

void checkRow(const SinkRow& row, const SinkResult& result)
{
    EXPECT_LE(result.longestMicros, std::chrono::duration_cast<std::chrono::microseconds>(kBound + kSlack).count())
        << "a call waited " << result.longestMicros / 1000 << " ms";
    const std::regex line("^" + row.lineBefore + "t([0-9]+) ([0-9]+) ([a-z]+)$");
    const std::regex notice("^\\[WARNING\\] \\(tolmutil\\): ([0-9]+) log lines dropped: std(out|err) took them slower "
                            "than they came$");
    const std::regex last("^" + row.lineBefore + "end$");
    std::map<int, int> next;
    long written = 0;
    long dropped = 0;
    bool ended = false;
    std::istringstream in(result.output);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        ASSERT_FALSE(ended) << "after the last line: " << text.substr(0, 300);
        if (std::regex_match(text, match, notice)) {
            dropped += std::stol(match[1]);
            continue;
        }
        if (std::regex_match(text, last)) {
            ended = true;
            continue;
        }
        // A line cut short, or with another glued to it, matches nothing.
        ASSERT_TRUE(std::regex_match(text, match, line)) << "not whole: " << text.substr(0, 300);
        const int k = std::stoi(match[1]);
        const int i = std::stoi(match[2]);
        ASSERT_TRUE(k < kThreads && i >= next[k] && i < kLines) << "out of place: " << text.substr(0, 300);
        ASSERT_EQ(match[3].str(), padding(i)) << "not whole: " << text.substr(0, 300);
        next[k] = i + 1;
        ++written;
    }
    EXPECT_TRUE(ended) << "the last line is missing";
    EXPECT_EQ(written + dropped, kThreads * kLines) << written << " lines written, " << dropped << " counted as dropped";
}

// The library's sinks on the standard streams (the console logger's lines,
// an executor's report of a task that threw) against a reader that stalls:
// each line arrives whole or is counted in a notice, none is glued to
// another, and no call waits past the bound. The rows use different
// streams and run at once.
TEST(StalledStreamTest, EveryLineArrivesWholeOrCountedAndNoCallWaitsPastTheBound)
{
    tolmutil::ConsoleLogger console(tolmutil::ILogger::Info, "Console");
    tolmutil::ImmediateTaskExecutor executor;
    const std::vector<SinkRow> rows = {
        {"console logger, blocking stdout never read", STDOUT_FILENO, true,
         [&console](const std::string& text) { console.info(text); }, "\\[INFO\\] \\(Console\\): "},
        {"executor's report, non-blocking stderr never read", STDERR_FILENO, false,
         [&executor](const std::string& text) {
             executor.add(tolmutil::Task([text] { throw std::runtime_error(text); }, "throws"));
         },
         "\\[ERROR\\] Jorrin/JorrinKit/src/ImmediateTaskExecutor:[0-9]+ "},
    };
    std::vector<SinkResult> results(rows.size());
    std::vector<std::thread> runners;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        runners.emplace_back([&, r] { results[r] = runRow(rows[r]); });
    }
    for (std::thread& runner : runners) {
        runner.join();
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].what);
        checkRow(rows[r], results[r]);
    }
}

}  // namespace
