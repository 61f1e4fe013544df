#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct ChildRun {
    std::string err;     // everything on its stderr
    std::string out;     // its own account
    bool ended = false;  // exited by itself, status 0
    std::string status;  // how it ended, for a failure's message
};

extern "C" char** environ;

// The environment of the program: that of the test, but that the leak
// checker of the address sanitizer stays off where the program ends its
// forked children with exit() (each would check the parent's memory anew,
// its threads gone).
std::vector<std::string> Environment(const std::string& mode) {
    const bool leakCheck = mode != "fork-children";
    std::vector<std::string> environment;
    bool asan = false;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind("ASAN_OPTIONS=", 0) == 0 && !leakCheck) {
            asan = true;
            text += ":detect_leaks=0";
        }
        environment.push_back(text);
    }
    if (!asan && !leakCheck) {
        environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    return environment;
}

// Runs the late-lines program in `mode` with stderr and stdout into pipes
// read at once, until it ends or `giveUp` passes.
ChildRun RunLateChild(const std::string& mode, std::chrono::seconds giveUp, const std::string& argument = "") {
    ChildRun run;
    int err[2];
    int out[2];
    if (pipe2(err, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipes";
        return run;
    }
    const std::string program = LUMO_LOG_LATE_CHILD;
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                          argument.empty() ? nullptr : const_cast<char*>(argument.c_str()), nullptr};
    const std::vector<std::string> environment = Environment(mode);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(err[1]);
    close(out[1]);
    const auto end = Clock::now() + giveUp;
    bool errOpen = true;
    bool outOpen = true;
    char buffer[65536];
    while ((errOpen || outOpen) && Clock::now() < end) {
        pollfd fds[2] = {{err[0], static_cast<short>(errOpen ? POLLIN : 0), 0},
                         {out[0], static_cast<short>(outOpen ? POLLIN : 0), 0}};
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                (i == 0 ? errOpen : outOpen) = false;
            } else {
                (i == 0 ? run.err : run.out).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    if (errOpen || outOpen) {
        kill(child, SIGKILL);
        run.status = "killed after " + std::to_string(giveUp.count()) + " s";
    }
    int status = 0;
    waitpid(child, &status, 0);
    run.ended = !errOpen && !outOpen && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (run.status.empty()) {
        run.status = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                       : "signal " + std::to_string(WTERMSIG(status));
    }
    close(err[0]);
    close(out[0]);
    return run;
}

// The text after "<time> <app> <context> <level> ", with the level before
// it: "error late error from ...".
std::vector<std::string> LevelsAndTexts(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string time;
        std::string app;
        std::string context;
        std::string level;
        fields >> time >> app >> context >> level;
        const std::size_t at = line.find(' ', line.find(level, time.size() + app.size() + context.size() + 3));
        lines.push_back(level + " " + (at == std::string::npos ? std::string() : line.substr(at + 1)));
    }
    return lines;
}

// The lines a program logged where the log's own means were gone (its exit
// work over) or never there (no thread could be started) reach stderr: a
// reader that takes every byte gets each of them, in order. Each program
// runs on its own, the rows at once.
TEST(PlatformLogLateLinesTest, LinesLoggedLateInTheExitOrWithoutAThreadReachStderr) {
    struct Row {
        const char* mode;
        std::vector<std::string> expected;  // in this order, among the lines
    };
    const std::vector<Row> rows = {
        {"exit-handler",
         {"info first", "error late error from an exit handler", "fatal late fatal from an exit handler"}},
        {"static-destructor",
         {"info first", "error late error from a static destructor", "fatal late fatal from a static destructor"}},
        {"no-thread", {"info no thread info", "error no thread error", "fatal no thread fatal"}},
    };
    std::vector<ChildRun> runs(rows.size());
    std::vector<std::thread> runners;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        runners.emplace_back([&, r] { runs[r] = RunLateChild(rows[r].mode, std::chrono::seconds(60)); });
    }
    for (std::thread& runner : runners) {
        runner.join();
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].mode);
        const ChildRun& run = runs[r];
        if (run.out.rfind("unseen: ", 0) == 0) {
            std::printf("%s: not seen: %s", rows[r].mode, run.out.c_str() + 8);
            continue;
        }
        EXPECT_TRUE(run.ended) << run.status << "; stderr: " << run.err;
        EXPECT_EQ(LevelsAndTexts(run.err), rows[r].expected) << "stderr: " << run.err;
    }
}

// Children forked while the parent's threads log each log a line and call
// exit(): every child's line reaches stderr. A child writes its line
// itself, with no thread of its own, so the thread sanitizer follows it
// too (where a fork costs it a second or more: fewer children).
TEST(PlatformLogLateLinesTest, EveryForkedChildsLineReachesStderr) {
#if defined(__SANITIZE_THREAD__)
    constexpr int kChildren = 20;
#else
    constexpr int kChildren = 100;
#endif
    const ChildRun run = RunLateChild("fork-children", std::chrono::seconds(150), std::to_string(kChildren));
    if (run.out.rfind("unseen: ", 0) == 0) {
        GTEST_SKIP() << "not seen: " << run.out.substr(8);
    }
    EXPECT_TRUE(run.ended) << run.status;
    EXPECT_EQ(run.out, "");  // no child killed
    std::vector<int> seen(kChildren, 0);
    std::string others;
    for (const std::string& line : LevelsAndTexts(run.err)) {
        if (line.rfind("info child ", 0) == 0) {
            ++seen.at(static_cast<std::size_t>(std::stoi(line.substr(11))));
        } else if (line.rfind("info t", 0) != 0) {
            others += line + "\n";
        }
    }
    EXPECT_EQ(others, "");
    std::string missing;
    for (std::size_t n = 0; n < seen.size(); ++n) {
        EXPECT_LE(seen[n], 1) << "child " << n;
        if (seen[n] == 0) {
            missing += " " + std::to_string(n);
        }
    }
    EXPECT_TRUE(missing.empty()) << "no line of the children" << missing;
}

}  // namespace
