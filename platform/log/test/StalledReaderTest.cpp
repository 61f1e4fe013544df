#include "StallLine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a log call may wait for a reader that takes nothing, and what
// a loaded machine adds to it at most. The faults these tests guard show
// calls of 7 s and more (waits stacked on waits, a blocking write to a full
// pipe), or calls that never return.
constexpr milliseconds kBound{5000};
constexpr milliseconds kSlack{2000};

// One reader of the logging program's stderr.
struct ReaderRow {
    const char* what;
    bool blocking;       // stderr without O_NONBLOCK, as most programs get it
    milliseconds stallFrom;  // reads at once until then (from the program's start)
    milliseconds stall;      // then takes nothing for this long; zero: until every call has returned
    int seconds;         // how long the program logs
    int threads;
    int errorEvery;      // every n-th line of a thread is an error (0: none)
    bool storm;          // signals interrupt the logging threads all along
};

struct RowResult {
    std::string output;  // everything the reader got
    std::string report;  // the program's own account
    bool ended = false;  // the program exited by itself, status 0
};

// Runs the logging program with stderr into a pipe read as the row says.
RowResult RunRow(const ReaderRow& row) {
    RowResult result;
    int err[2];
    int in[2];
    int out[2];
    if (pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipes";
        return result;
    }
    if (!row.blocking) {
        fcntl(err[1], F_SETFL, fcntl(err[1], F_GETFL) | O_NONBLOCK);
    }
    const std::vector<std::string> args = {LUMO_LOG_STALL_CHILD, std::to_string(row.seconds),
                                           std::to_string(row.threads), std::to_string(row.errorEvery),
                                           row.storm ? "1" : "0"};
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Far beyond any legitimate run: the program logs for row.seconds, waits
    // at most the bound at the end, and the reader's stall is over by then.
    const auto giveUp = start + std::chrono::seconds(row.seconds) + row.stallFrom + row.stall + std::chrono::seconds(40);
    bool errOpen = true;
    bool outOpen = true;
    bool goSent = false;
    char buffer[65536];
    while ((errOpen || outOpen) && Clock::now() < giveUp) {
        const auto now = Clock::now();
        const bool reported = result.report.find("done\n") != std::string::npos;
        const bool stalled = now >= start + row.stallFrom &&
                             (row.stall.count() == 0 ? !reported : now < start + row.stallFrom + row.stall);
        if (reported && !stalled && !goSent) {
            (void)!write(in[1], "g", 1);
            close(in[1]);
            goSent = true;
        }
        pollfd fds[2] = {{out[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                         {err[0], static_cast<short>(errOpen && !stalled ? POLLIN : 0), 0}};
        if (poll(fds, 2, 20) <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) {
                outOpen = false;
            } else {
                result.report.append(buffer, static_cast<std::size_t>(got));
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t got = read(err[0], buffer, sizeof buffer);
            if (got <= 0) {
                errOpen = false;
            } else {
                result.output.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    if (errOpen || outOpen) {
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    result.ended = !errOpen && !outOpen && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!goSent) {
        close(in[1]);
    }
    close(out[0]);
    close(err[0]);
    return result;
}

// The text after "<time> <app> <context> <level> ", and the level.
bool SplitLine(const std::string& line, std::string& context, std::string& level, std::string& text) {
    std::istringstream fields(line);
    std::string time;
    std::string app;
    if (!(fields >> time >> app >> context >> level) || time.size() != 27 || time[26] != 'Z' || app != "LUMO") {
        return false;
    }
    const std::size_t at = line.find(' ', line.find(level, time.size() + app.size() + context.size() + 3));
    text = at == std::string::npos ? std::string() : line.substr(at + 1);
    return true;
}

// The same check for every reader: each line whole or counted, none glued,
// every call back within the bound, and the program ended by itself.
void CheckRow(const ReaderRow& row, const RowResult& result) {
    ASSERT_TRUE(result.ended) << "the program did not end by itself; it reported: " << result.report
                              << "; its stderr ends: "
                              << result.output.substr(result.output.size() > 2000 ? result.output.size() - 2000 : 0);

    std::istringstream report(result.report);
    std::map<int, long> logged;
    long long longest = -1;
    for (std::string word; report >> word;) {
        if (word == "logged") {
            int k = 0;
            report >> k >> logged[k];
        } else if (word == "longest") {
            report >> longest;
        }
    }
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(row.threads)) << result.report;
    EXPECT_LE(longest, std::chrono::duration_cast<std::chrono::microseconds>(kBound + kSlack).count())
        << "a call waited " << longest / 1000 << " ms";

    std::map<int, long> next;
    long written = 0;
    long dropped = 0;
    bool ended = false;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
        std::string context;
        std::string level;
        std::string text;
        ASSERT_TRUE(SplitLine(line, context, level, text)) << "not a line: " << line.substr(0, 300);
        ASSERT_FALSE(ended) << "after the last line: " << line.substr(0, 300);
        if (context == "LOG") {
            ASSERT_EQ(level, "warn") << line;
            const std::string notice = " log lines dropped: stderr took them slower than they came";
            const std::size_t count = text.find(notice);
            ASSERT_TRUE(count != std::string::npos && count + notice.size() == text.size()) << line;
            dropped += std::stol(text.substr(0, count));
            continue;
        }
        ASSERT_EQ(context, "STALL") << line.substr(0, 300);
        if (text == "end") {
            ended = true;
            continue;
        }
        std::istringstream fields(text);
        char tag = 0;
        int k = -1;
        long i = -1;
        std::string padding;
        std::string more;
        fields >> tag >> k >> i >> padding;
        ASSERT_TRUE(tag == 't' && logged.count(k) != 0 && i >= next[k] && i < logged[k])
            << "out of place: " << line.substr(0, 300);
        // A line cut short, or one with another glued to it, has the
        // wrong padding or more after it.
        ASSERT_TRUE(padding == StallLinePadding(i) && !(fields >> more))
            << "line t" << k << " " << i << " not whole: " << line.substr(0, 300) << " ... "
            << line.substr(line.size() > 300 ? line.size() - 300 : 0);
        const bool error = row.errorEvery > 0 && i % row.errorEvery == 0;
        EXPECT_EQ(level, error ? "error" : "info") << line.substr(0, 300);
        next[k] = i + 1;
        ++written;
    }
    EXPECT_TRUE(ended) << "the program's last line is missing";
    long total = 0;
    for (const auto& entry : logged) {
        total += entry.second;
    }
    EXPECT_EQ(written + dropped, total) << written << " lines written, " << dropped << " counted as dropped";
}

// A reader that stalls costs a program lines, each counted, and never more
// than the bound for any call: every line arrives whole or is counted in a
// "log lines dropped" notice, none is glued to another, and every call
// returns within the bound. The rows run at once, each program on its own.
TEST(PlatformLogStalledReaderTest, EveryLineArrivesWholeOrCountedAndNoCallWaitsPastTheBound) {
    const std::vector<ReaderRow> rows = {
        {"stalled 7 s", false, milliseconds(1000), milliseconds(7000), 10, 4, 0, false},
        {"stalled 12 s", false, milliseconds(1000), milliseconds(12000), 15, 4, 40, false},
        {"a blocking pipe never read", true, milliseconds(0), milliseconds(0), 7, 4, 10, false},
        {"four error callers at once", false, milliseconds(0), milliseconds(0), 2, 4, 1, false},
        {"a signal storm", true, milliseconds(1000), milliseconds(10000), 13, 4, 10, true},
    };
    std::vector<RowResult> results(rows.size());
    std::vector<std::thread> runners;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        runners.emplace_back([&, r] { results[r] = RunRow(rows[r]); });
    }
    for (std::thread& runner : runners) {
        runner.join();
    }

    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].what);
        CheckRow(rows[r], results[r]);
    }
}

}  // namespace
