#include "ara/log/capture.h"
#include "ara/log/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ara {
namespace log {
namespace {

class PlatformLogTest : public ::testing::Test {
protected:
    void SetUp() override { capture::ResetForTest(); }
    void TearDown() override { capture::Stop(); }
};

TEST_F(PlatformLogTest, EmitsOneLinePerStreamAtOrBelowTheRegisteredLevel) {
    InitLogging("LUMO", "desc", LogLevel::kInfo, LogMode::kRemote, "");
    Logger& logger = CreateLogger("TEST", "test context");
    capture::Start();
    LogStream(LogLevel::kInfo, logger) << "a" << "b";
    LogStream(LogLevel::kDebug, logger) << "filtered";
    const auto lines = capture::Stop();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "ab");
    EXPECT_EQ(lines[0].context, "TEST");
    EXPECT_EQ(lines[0].appId, "LUMO");
    EXPECT_TRUE(IsLogEnabled(LogLevel::kInfo));
    EXPECT_FALSE(IsLogEnabled(LogLevel::kDebug));
    EXPECT_FALSE(IsLogEnabled(LogLevel::kOff));
}

TEST_F(PlatformLogTest, CreateLoggerReturnsTheSameLoggerForAContext) {
    EXPECT_EQ(&CreateLogger("SAME", "one"), &CreateLogger("SAME", "two"));
    EXPECT_NE(&CreateLogger("SAME", "one"), &CreateLogger("OTHER", "one"));
}

TEST_F(PlatformLogTest, LinesFromManyThreadsStayWhole) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("MT", "threads");
    capture::Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&logger, t] {
            const std::string text(100, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) {
                LogStream(LogLevel::kInfo, logger) << text.c_str();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = capture::Stop();
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) {
        ASSERT_EQ(line.text, std::string(100, line.text[0]));
    }
}

// Points stderr at a file of its own for as long as it lives.
class StderrToFile {
public:
    StderrToFile() {
        char name[] = "/tmp/aralog-XXXXXX";
        mFd = mkstemp(name);
        mPath = name;
        mSaved = dup(STDERR_FILENO);
        capture::Flush();
        dup2(mFd, STDERR_FILENO);
    }
    ~StderrToFile() {
        Restore();
        close(mFd);
        unlink(mPath.c_str());
    }
    void Restore() {
        if (mSaved >= 0) {
            capture::Flush();
            dup2(mSaved, STDERR_FILENO);
            close(mSaved);
            mSaved = -1;
        }
    }
    std::vector<std::string> Lines() const {
        std::ifstream in(mPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    int mFd = -1;
    int mSaved = -1;
    std::string mPath;
};

// The text after "<time> <app> <context> <level> ".
std::string TextOf(const std::string& line) {
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
        at = line.find(' ', at == 0 ? 0 : at + 1);
    }
    return at == std::string::npos ? std::string() : line.substr(at + 1);
}

TEST_F(PlatformLogTest, EachThreadsLinesReachStderrWholeAndInTheirOrder) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("ORD", "order");
    StderrToFile file;
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "t" + std::to_string(t) + " " + std::to_string(i);
                LogStream(LogLevel::kInfo, logger) << text.c_str();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    file.Restore();
    std::map<int, int> next;
    for (const auto& line : file.Lines()) {
        const std::string text = TextOf(line);
        ASSERT_EQ(text[0], 't') << line;
        std::istringstream in(text.substr(1));
        int t = -1;
        int i = -1;
        in >> t >> i;
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order: " << line;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kLines) << "thread " << t;
    }
}

TEST_F(PlatformLogTest, AnErrorIsOnStderrWhenItsCallReturnsAfterWhatCameBefore) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("ERR", "errors");
    StderrToFile file;
    LogStream(LogLevel::kInfo, logger) << "before";
    LogStream(LogLevel::kError, logger) << "the error";
    const auto lines = file.Lines();  // no flush: the error call wrote
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(TextOf(lines[0]), "before");
    EXPECT_EQ(TextOf(lines[1]), "the error");
    EXPECT_NE(lines[1].find(" LUMO ERR error the error"), std::string::npos) << lines[1];
}

TEST_F(PlatformLogTest, LinesLoggedJustBeforeExitAreAllWritten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
            Logger& logger = CreateLogger("EXIT", "exit");
            for (int i = 0; i < 20000; ++i) {
                const std::string text = "line " + std::to_string(i);
                LogStream(LogLevel::kInfo, logger) << text.c_str();
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "line 0\n(.*\n)*.*line 19999\n$");
}

TEST_F(PlatformLogTest, AStalledReaderCostsDroppedLinesThatAreCountedInOneLine) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("FULL", "overflow");
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    capture::Flush();
    const int saved = dup(STDERR_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    // Nobody reads yet: the pipe fills, the writer blocks, the queue fills.
    constexpr int kLines = 100000;
    const std::string padding(90, 'x');
    for (int i = 0; i < kLines; ++i) {
        LogStream(LogLevel::kInfo, logger) << padding.c_str();
    }
    std::string output;
    std::thread reader([&output, fd = pipeFds[0]] {
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) {
                return;
            }
            output.append(buffer, static_cast<std::size_t>(got));
        }
    });
    capture::Flush();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipeFds[1]);
    reader.join();
    close(pipeFds[0]);

    std::istringstream in(output);
    int written = 0;
    int droppedLines = 0;
    long dropped = 0;
    for (std::string line; std::getline(in, line);) {
        const std::string text = TextOf(line);
        if (text == padding) {
            ++written;
        } else if (text.find(" log lines dropped") != std::string::npos) {
            ++droppedLines;
            dropped += std::stol(text);
            EXPECT_NE(line.find(" LUMO LOG warn "), std::string::npos) << line;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(droppedLines, 1);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(written + dropped, kLines);
}

TEST_F(PlatformLogTest, AChildAfterForkWritesItsLinesItself) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("FORK", "fork");
    StderrToFile file;
    LogStream(LogLevel::kInfo, logger) << "parent";  // the writer thread runs now
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LogStream(LogLevel::kInfo, logger) << "child";
        _exit(0);  // no exit handlers: the line must be out already
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    file.Restore();
    std::vector<std::string> texts;
    for (const auto& line : file.Lines()) {
        texts.push_back(TextOf(line));
    }
    // The parent's line may still wait for its writer when the child writes:
    // each is written once, by its own process, in either order.
    EXPECT_THAT(texts, ::testing::UnorderedElementsAre("parent", "child"));
}

}  // namespace
}  // namespace log
}  // namespace ara
