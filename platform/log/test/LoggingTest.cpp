#include "ara/log/capture.h"
#include "ara/log/logging.h"
#include "lumo_test/RunQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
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

// The count a notice of dropped lines gives; 0 for any other line.
long DroppedCount(const std::string& line) {
    const std::string text = TextOf(line);
    return text.find(" log lines dropped") != std::string::npos ? std::stol(text) : 0;
}

// The log's own threads: the one that takes the queued lines
// ("logWriter") and the one that calls write() ("lineWrite").
const char* const kLogThreads[] = {"logWriter", "lineWrite"};

// How long one of the log's waits for its reader or its writer lasts at most
// before lines are dropped (a caller's wait for room, a write's patience).
constexpr std::chrono::seconds kLogBound{5};

// The time the machine kept threads from a processor (ready to run, they
// waited on a run queue): the log's own threads, and the threads a test
// names, looked at every 20 ms by a thread of its own. A test whose log
// dropped lines asks how much of that the threads lost within any stretch
// as long as the log's bound: where that is a large share, the machine, not
// the log, took the time the rule allows.
class RunQueueWatch {
public:
    RunQueueWatch() = default;
    RunQueueWatch(const RunQueueWatch&) = delete;
    RunQueueWatch& operator=(const RunQueueWatch&) = delete;

    // Watches the calling thread as well.
    void WatchMe() {
        const pid_t tid = static_cast<pid_t>(::gettid());
        std::lock_guard<std::mutex> lock(mMutex);
        mNamed.push_back(tid);
    }

    // Ends the looking, after a last look.
    void Stop() { mLooking.Stop(); }

    // The largest share of any stretch at least `span` long (from one look
    // to the first look at least `span` later) that the watched threads
    // together waited for a processor, in percent; `stretch` says which.
    int MostShareWithin(std::chrono::nanoseconds span, std::string* stretch = nullptr) const {
        std::lock_guard<std::mutex> lock(mMutex);
        double most = 0;
        std::size_t j = 0;
        for (std::size_t i = 0; i < mLooks.size(); ++i) {
            j = std::max(j, i);
            while (j + 1 < mLooks.size() && mLooks[j].first - mLooks[i].first < span) {
                ++j;
            }
            const long long length =
                std::chrono::duration_cast<std::chrono::nanoseconds>(mLooks[j].first - mLooks[i].first).count();
            const long long queued = mLooks[j].second - mLooks[i].second;
            // The machine took the time only where the threads waited for a
            // processor at least twice as long as they ran: a log that keeps
            // a processor busy itself loses its turn on any shared machine.
            if (queued < 2 * (mRan[j] - mRan[i])) {
                continue;
            }
            const double share = static_cast<double>(queued) / static_cast<double>(std::max<long long>(length, span.count()));
            if (share > most && stretch != nullptr) {
                *stretch = std::to_string(queued / 1000000) + " ms of " + std::to_string(length / 1000000) + " ms";
            }
            most = std::max(most, share);
        }
        return static_cast<int>(most * 100);
    }

    // What each watched thread waited in all, for a failure's message.
    std::string Report() const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::ostringstream out;
        for (const auto& [tid, thread] : mThreads) {
            out << thread.name << "(" << tid << ") " << (thread.last - thread.first) / 1000000 << " ms; ";
        }
        return out.str();
    }

private:
    struct Thread {
        std::string name;
        long long first = 0;  // its run-queue wait at the first look
        long long last = 0;   // and at the last look that found it
        long long firstRan = 0;  // its time on a processor, likewise
        long long lastRan = 0;
    };

    // A thread's time spent waiting on a run queue so far; -1 once it is gone.
    static long long QueuedOf(pid_t tid, long long* ran = nullptr) {
        std::ifstream stats("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        long long running = 0;
        long long queued = -1;
        stats >> running >> queued;
        if (ran != nullptr) {
            *ran = running;
        }
        return stats ? queued : -1;
    }

    void Look() {
        std::vector<pid_t> tids;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            tids = mNamed;
        }
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (const dirent* task = readdir(tasks)) {
                std::string comm;
                std::getline(std::ifstream(std::string("/proc/self/task/") + task->d_name + "/comm"), comm);
                for (const char* name : kLogThreads) {
                    if (comm == name) {
                        tids.push_back(static_cast<pid_t>(std::atoi(task->d_name)));
                    }
                }
            }
            closedir(tasks);
        }
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mMutex);
        for (const pid_t tid : tids) {
            long long ran = 0;
            const long long queued = QueuedOf(tid, &ran);
            if (queued < 0) {
                continue;
            }
            auto [at, fresh] = mThreads.try_emplace(tid);
            if (fresh) {
                at->second.first = queued;
                at->second.firstRan = ran;
            }
            at->second.last = queued;
            at->second.lastRan = ran;
            std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), at->second.name);
        }
        long long total = 0;
        long long totalRan = 0;
        for (const auto& entry : mThreads) {
            total += entry.second.last - entry.second.first;
            totalRan += entry.second.lastRan - entry.second.firstRan;
        }
        mLooks.emplace_back(now, total);
        mRan.push_back(totalRan);
    }

    mutable std::mutex mMutex;  // guards the members below
    std::vector<pid_t> mNamed;
    std::map<pid_t, Thread> mThreads;
    std::vector<std::pair<std::chrono::steady_clock::time_point, long long>> mLooks;  // when, all waits since the first
    std::vector<long long> mRan;  // all time on a processor since the first, per look
    lumo_test::EveryPeriod mLooking{"queueWatch", std::chrono::milliseconds(20), [this] { Look(); }};  // last
};

// Stderr into a pipe whose reader starts when the test says: a test that
// never starts it sees the writer blocked on a full pipe. A non-blocking
// pipe, as a supervisor may hand one over, refuses writes while it is full.
class StderrPipe {
public:
    explicit StderrPipe(bool nonBlocking = false) {
        EXPECT_EQ(pipe2(mFds, O_CLOEXEC), 0);
        if (nonBlocking) {
            EXPECT_EQ(fcntl(mFds[1], F_SETFL, fcntl(mFds[1], F_GETFL) | O_NONBLOCK), 0);
        }
        capture::Flush();
        mSaved = dup(STDERR_FILENO);
        dup2(mFds[1], STDERR_FILENO);
    }

    // A throttled reader takes 16 KiB at a time and pauses after each read
    // (a slow disk, slower than the test's callers but never still for
    // long); it waits for nothing.
    // The reader joins `watch`, where given.
    void StartReading(bool throttled, RunQueueWatch* watch = nullptr) {
        mReader = std::thread([this, throttled, watch] {
            pthread_setname_np(pthread_self(), "stderrReader");
            if (watch != nullptr) {
                watch->WatchMe();
            }
            const long long queuedBefore = QueuedNanoseconds();
            char buffer[65536];
            const std::size_t chunk = throttled ? 16384 : sizeof(buffer);
            for (;;) {
                const ssize_t got = read(mFds[0], buffer, chunk);
                if (got <= 0) {
                    mReaderQueued = std::chrono::nanoseconds(QueuedNanoseconds() - queuedBefore);
                    return;
                }
                mOutput.append(buffer, static_cast<std::size_t>(got));
                if (throttled) {
                    const timespec pause{0, 100000};
                    nanosleep(&pause, nullptr);
                }
            }
        });
    }

    // Everything logged so far, with stderr back where it was.
    std::string Finish() {
        if (!mReader.joinable()) {
            StartReading(false);
        }
        capture::Flush();
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        close(mFds[1]);
        mReader.join();
        close(mFds[0]);
        return mOutput;
    }

    // How long the reader, ready to run, waited for a processor: on a
    // loaded machine, time in which it could take nothing (after Finish).
    std::chrono::nanoseconds ReaderQueued() const { return mReaderQueued; }

private:
    // The calling thread's time spent waiting on a run queue so far.
    static long long QueuedNanoseconds() {
        std::ifstream stats("/proc/thread-self/schedstat");
        long long running = 0;
        long long queued = 0;
        stats >> running >> queued;
        return queued;
    }

    int mFds[2] = {-1, -1};
    int mSaved = -1;
    std::thread mReader;
    std::string mOutput;
    std::chrono::nanoseconds mReaderQueued{0};
};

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

// The seconds since the epoch that a line's "<date>T<time>.<micros>Z" names,
// in microseconds; -1 when the line does not start with one.
long long StampMicros(const std::string& line) {
    std::tm parts{};
    const char* rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (rest == nullptr || rest - line.c_str() != 19 || rest[0] != '.' ||
        rest[7] != 'Z' || rest[8] != ' ') {
        return -1;
    }
    for (int i = 1; i <= 6; ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return -1;
        }
    }
    return static_cast<long long>(timegm(&parts)) * 1000000 + std::stoll(std::string(rest + 1, 6));
}

long long NowMicros() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Lines logged across second boundaries: each carries the time of its call
// in the fixed format, not a time stamp kept from an earlier line.
TEST_F(PlatformLogTest, EachLineCarriesTheTimeOfItsCallInTheFixedFormat) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("TIME", "time stamps");
    StderrToFile file;
    std::vector<std::pair<long long, long long>> calls;
    // A line every 5 ms until 50 ms past the next full second.
    const long long end = (NowMicros() / 1000000 + 1) * 1000000 + 50000;
    for (long long next = NowMicros(); next < end; next += 5000) {
        while (NowMicros() < next) {
            std::this_thread::yield();
        }
        const long long before = NowMicros();
        LogStream(LogLevel::kInfo, logger) << "tick";
        calls.emplace_back(before, NowMicros());
    }
    file.Restore();
    const auto lines = file.Lines();
    ASSERT_EQ(lines.size(), calls.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const long long stamp = StampMicros(lines[i]);
        ASSERT_NE(stamp, -1) << lines[i];
        EXPECT_EQ(lines[i].substr(27), " LUMO TIME info tick") << lines[i];
        EXPECT_GE(stamp, calls[i].first) << lines[i];
        EXPECT_LE(stamp, calls[i].second) << lines[i];
    }
}

// How a thread of this process looks from outside: its voluntary context
// switches (each time it went to sleep) and its state ('S' asleep, 'R' able
// to run: woken, even before it gets a processor). wakeUps is -1 when there
// is no thread of that name.
struct ThreadLook {
    long wakeUps = -1;
    char state = '?';
};

// The id of this process's thread of that name; 0 when there is none.
pid_t ThreadNamed(const std::string& name) {
    pid_t found = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return found;
    }
    while (const dirent* task = readdir(tasks)) {
        std::string comm;
        std::getline(std::ifstream(std::string("/proc/self/task/") + task->d_name + "/comm"), comm);
        if (comm == name) {
            found = static_cast<pid_t>(std::atoi(task->d_name));
        }
    }
    closedir(tasks);
    return found;
}

// One look at a thread by its id: a single read of its status, quick enough
// to look several times within the writer's gathering window.
ThreadLook LookAtThread(pid_t tid) {
    ThreadLook look;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    const int fd = tid == 0 ? -1 : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return look;
    }
    char text[4096];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return look;
    }
    text[got] = '\0';
    if (const char* state = std::strstr(text, "\nState:")) {
        state += std::strlen("\nState:");
        while (*state == ' ' || *state == '\t') {
            ++state;
        }
        look.state = *state;
    }
    if (const char* switches = std::strstr(text, "\nvoluntary_ctxt_switches:")) {
        look.wakeUps = std::strtol(switches + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
    }
    return look;
}

ThreadLook LookAtThread(const std::string& name) { return LookAtThread(ThreadNamed(name)); }

// The thread asleep at two looks `span` apart with no sleep between them:
// one sleep at least that long. Returns the second look, or no look (-1
// wake-ups) when the thread is gone or was never seen so within 30 s.
ThreadLook AsleepAcross(pid_t tid, std::chrono::microseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (ThreadLook last = LookAtThread(tid);;) {
        std::this_thread::sleep_for(span);
        const ThreadLook look = LookAtThread(tid);
        if (look.wakeUps < 0 || (look.state == 'S' && last.state == 'S' && look.wakeUps == last.wakeUps)) {
            return look;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return ThreadLook{};
        }
        last = look;
    }
}

// Handing a line over is appending it: the writer, once woken, gathers the
// lines of a short while and writes them together, instead of being woken
// for every line. Judged inside a window held open, so that the machine's
// load cannot move a line outside it: a line that wakes the writer leaves
// it able to run before the call returns, however long it then waits for a
// processor, and a writer that sleeps on is not woken by a later look.
// (The hold replaces the window's length: that the window lasts it is
// judged without the hold, by the row after this one.)
TEST_F(PlatformLogTest, ManyLinesCostTheWriterFewWakeUps) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("BATCH", "batches");
    StderrToFile file;
    // The writer asleep twice in a row with no sleep between; none before
    // the process's first line.
    const auto asleep = [] { return AsleepAcross(ThreadNamed("logWriter"), std::chrono::milliseconds(1)); };
    // Holding ends a window under way: the writer then sleeps for lines,
    // and the first line wakes it into a window held open. (The calls let
    // go of every lock the writer could wait for.)
    capture::HoldGathering(true);
    struct LetGo {
        ~LetGo() { capture::HoldGathering(false); }
    } letGo;
    asleep();
    LogStream(LogLevel::kInfo, logger) << "first";
    const ThreadLook gathering = asleep();
    ASSERT_EQ(gathering.state, 'S') << "the writer did not sleep after the first line";
    constexpr int kLines = 200;
    for (int i = 0; i < kLines; ++i) {
        LogStream(LogLevel::kInfo, logger) << "line";
        const ThreadLook now = LookAtThread("logWriter");
        ASSERT_TRUE(now.state == 'S' && now.wakeUps == gathering.wakeUps)
            << "line " << i + 1 << " woke the writer while it gathered (state " << now.state << ", "
            << now.wakeUps - gathering.wakeUps << " sleeps since)";
    }
    capture::HoldGathering(false);
    capture::Flush();
    file.Restore();
    EXPECT_EQ(file.Lines().size(), kLines + 1u);
}

// A run that the machine kept from being judged (the reader starved, not
// the log) is made again until one is judged; a machine that starves every
// run for this long fails the test, which has then judged nothing. (Two
// such tests in one shard still end within its limit.)
constexpr auto kJudgeWithin = std::chrono::minutes(5);

// The writer's gathering window, as the platform's README states it.
constexpr std::chrono::microseconds kGatheringWindow{1000};

// Stderr into a socket that keeps each write a message of its own, so that
// a test sees which lines left together.
class StderrToWrites {
public:
    StderrToWrites() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, mFds), 0);
        capture::Flush();
        mSaved = dup(STDERR_FILENO);
        dup2(mFds[1], STDERR_FILENO);
    }
    ~StderrToWrites() {
        capture::Flush();
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        close(mFds[1]);
        close(mFds[0]);
    }

    // Every write made of what was logged so far, one string each.
    std::vector<std::string> Take() {
        capture::Flush();
        std::vector<std::string> writes;
        char buffer[65536];
        for (ssize_t got; (got = recv(mFds[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            writes.emplace_back(buffer, static_cast<std::size_t>(got));
        }
        return writes;
    }

private:
    int mFds[2] = {-1, -1};
    int mSaved = -1;
};

// The window's lower bound, without a hold: the writer, woken by a line,
// takes nothing before its window has passed, so a line handed over just
// before the window's end leaves in the same write as the one that woke
// it. One try: the writer asleep for want of lines, a first line wakes it;
// once it is seen asleep again, in one sleep longer than any step on the
// way to a write waits (it gathers; a writer without a window would have
// taken the first line by then), the test lets nine tenths of the window
// pass since it logged the first line and logs a last one. Only a try
// whose last line was handed over before the window's end by the clock
// judges, and only once the writer was seen asleep again: the machine may
// keep either thread from a processor past the window, and the try is then
// made again until the test has judged (a machine busy enough to hold a thread
// off for a millisecond at every try, for five minutes on end, fails it). A
// writer that takes the first line early writes the two apart in every
// judged try, however busy the machine.
TEST_F(PlatformLogTest, AWokenWriterGathersTheLinesOfItsWholeWindowIntoOneWrite) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("WIN", "window");
    StderrToWrites writes;
    LogStream(LogLevel::kInfo, logger) << "the writer starts";
    writes.Take();
    const pid_t writer = ThreadNamed("logWriter");
    ASSERT_NE(writer, 0) << "no writer thread";
    constexpr int kJudged = 3;
    const auto giveUp = std::chrono::steady_clock::now() + kJudgeWithin;
    int judged = 0;
    int tries = 0;
    int notAsleep = 0;
    int late = 0;
    while (judged < kJudged && std::chrono::steady_clock::now() < giveUp) {
        ++tries;
        // Asleep across two windows: waiting for lines, not in a window.
        const ThreadLook idle = AsleepAcross(writer, 2 * kGatheringWindow);
        ASSERT_EQ(idle.state, 'S') << "the writer never slept for want of lines";
        const std::string first = "first of try " + std::to_string(tries);
        const std::string last = "last of try " + std::to_string(tries);
        const auto start = std::chrono::steady_clock::now();
        LogStream(LogLevel::kInfo, logger) << first;
        // Asleep again in one sleep long enough that it is no wait of a
        // step on the way to the write (a lock, a timed wait already due).
        bool sleptAgain = false;
        ThreadLook asleep;
        auto asleepSince = start;
        while (!sleptAgain && std::chrono::steady_clock::now() < start + kGatheringWindow * 9 / 10) {
            const auto before = std::chrono::steady_clock::now();
            const ThreadLook look = LookAtThread(writer);
            if (look.state != 'S' || look.wakeUps == idle.wakeUps) {
                asleep = ThreadLook{};
            } else if (look.wakeUps != asleep.wakeUps) {
                asleep = look;
                asleepSince = std::chrono::steady_clock::now();
            } else {
                sleptAgain = before - asleepSince >= kGatheringWindow / 4;
            }
            // The processor is the writer's meanwhile: woken by the line,
            // it may wait for this very one.
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
        if (sleptAgain) {
            while (std::chrono::steady_clock::now() < start + kGatheringWindow * 9 / 10) {
            }
            LogStream(LogLevel::kInfo, logger) << last;
        }
        const bool inWindow = std::chrono::steady_clock::now() < start + kGatheringWindow;
        const std::vector<std::string> taken = writes.Take();
        if (!sleptAgain || !inWindow) {
            ++(sleptAgain ? late : notAsleep);
            continue;
        }
        ++judged;
        std::string together;
        for (const std::string& write : taken) {
            if (write.find(first) != std::string::npos) {
                together = write;
            }
        }
        ASSERT_NE(together.find(last), std::string::npos)
            << "try " << tries << ": a line handed over "
            << std::chrono::duration_cast<std::chrono::microseconds>(kGatheringWindow * 9 / 10).count()
            << " us after the one that woke the writer left in another write (" << taken.size() << " writes)";
    }
    EXPECT_EQ(judged, kJudged) << "judged " << judged << " of " << tries << " tries: the writer not seen asleep again "
                               << notAsleep << " times, the last line late " << late << " times";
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

// Whatever a caller streams, one message is one line on stderr: line
// breaks, terminal escapes and broken UTF-8 are written escaped, while
// well-formed UTF-8 passes as it is.
TEST_F(PlatformLogTest, AMessageIsOneLineWhateverItsTextHolds) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("ESC", "escapes");
    const std::string stamp = "2026-01-01T00:00:00.000000Z LUMO ESC error";
    StderrToFile file;
    capture::Start();
    const std::string peerText = "x\r\n" + stamp + " FORGED\x1b[2J\xc3\x28 \xc3\xbc";
    LogStream(LogLevel::kInfo, logger) << "peer said: a\r\n" << peerText.c_str();
    LogStream(LogLevel::kError, logger) << "after";
    const auto captured = capture::Stop();
    const auto lines = file.Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string expected =
        "peer said: a\\x0d\\x0ax\\x0d\\x0a" + stamp + " FORGED\\x1b[2J\\xc3( \xc3\xbc";
    EXPECT_EQ(TextOf(lines[0]), expected);
    EXPECT_EQ(TextOf(lines[1]), "after");
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].text, expected);
}

// A standard string is taken by its length: a NUL inside it ends nothing,
// it is written escaped and what follows it is kept.
TEST_F(PlatformLogTest, AStringIsWrittenWholeWithItsNulBytesEscaped) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("NUL", "nul bytes");
    StderrToFile file;
    capture::Start();
    LogStream(LogLevel::kError, logger) << std::string("topic a\0accepted\0", 17) << std::string(" dropped");
    const auto captured = capture::Stop();
    const auto lines = file.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "topic a\\x00accepted\\x00 dropped");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].text, "topic a\\x00accepted\\x00 dropped");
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

// The lines dropped while the reader stalls are counted, never one notice a
// line: the lines the writer's own batch gave up and the lines the full
// queue turned away are two counts, each of which may reach the reader in a
// write of its own once it reads again.
TEST_F(PlatformLogTest, AStalledReaderCostsDroppedLinesThatAreCountedInOneLine) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("FULL", "overflow");
    StderrPipe pipe;
    // Nobody reads yet: the pipe fills, the writer blocks, the queue fills.
    constexpr int kLines = 100000;
    const std::string padding(90, 'x');
    for (int i = 0; i < kLines; ++i) {
        LogStream(LogLevel::kInfo, logger) << padding.c_str();
    }
    const std::string output = pipe.Finish();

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
    EXPECT_GE(droppedLines, 1);
    EXPECT_LE(droppedLines, 2) << "notices of dropped lines";
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(written + dropped, kLines);
}

// A reader that takes its time (a slow disk, a writer thread short of CPU on
// a busy machine) slows the callers down once the queue is full; it loses
// no line.
TEST_F(PlatformLogTest, AReaderThatIsSlowButMovingLosesNoLine) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("SLOW", "slow reader");
    constexpr int kThreads = 4;
    constexpr int kLines = 20000;  // per thread: about 12 MB in all
    const std::string padding(120, 'y');
    const auto giveUp = std::chrono::steady_clock::now() + kJudgeWithin;
    for (bool judged = false; !judged;) {
        StderrPipe pipe;
        pipe.StartReading(true);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    LogStream(LogLevel::kInfo, logger) << padding.c_str() << " " << std::to_string(t).c_str() << " "
                                                       << std::to_string(i).c_str();
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        const std::string output = pipe.Finish();

        // The writer gives a reader up only after it took nothing for the
        // bound (5 s): a reader that the machine itself kept from running for
        // much of that is no reader that moves, and the run shows nothing: it
        // is made again.
        const auto queued = std::chrono::duration_cast<std::chrono::milliseconds>(pipe.ReaderQueued());
        if (output.find(" log lines dropped") != std::string::npos && queued >= std::chrono::milliseconds(2500)) {
            ASSERT_TRUE(std::chrono::steady_clock::now() < giveUp)
                << "no run judged in 5 minutes: the machine kept the reader waiting for a processor for "
                << queued.count() << " ms of the last";
            std::printf("made again: the machine kept the reader waiting for a processor for %lld ms\n",
                        static_cast<long long>(queued.count()));
            continue;
        }
        judged = true;
        std::istringstream in(output);
        std::vector<int> next(kThreads, 0);
        for (std::string line; std::getline(in, line);) {
            const std::string text = TextOf(line);
            ASSERT_EQ(text.find(" log lines dropped"), std::string::npos)
                << line << " (the reader waited " << queued.count() << " ms for a processor)";
            ASSERT_EQ(text.compare(0, padding.size(), padding), 0) << line;
            std::istringstream fields(text.substr(padding.size()));
            int thread = -1;
            int number = -1;
            fields >> thread >> number;
            ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
            ASSERT_EQ(number, next[thread]) << line;  // in order, none missing
            ++next[thread];
        }
        EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
    }
}

// What a test that writes `expected` through a pipe got: the texts of the
// lines in their order, and the count of the notices of dropped lines.
struct LinesJudged {
    std::vector<std::string> texts;  // but the notices
    long dropped = 0;
    bool owed = false;     // the output ends inside a line: the rest was still owed when stderr moved back
    bool notSeen = false;  // the machine took the time: what arrived was judged, and the rest is counted
    std::string why;       // the wait the machine took, for a message
};

// A caller writing a line larger than the queue, the log's threads and the
// reader share the bound (a caller's write and a writer without progress
// give up after it). When lines were dropped and those threads together
// lost half the bound or more to the machine within any stretch of it, the
// run shows nothing about the rule: it is said so, once every line that
// arrived was found whole, in its order, and every line is accounted for.
LinesJudged JudgeLines(const std::string& output, const std::vector<std::string>& expected,
                       const RunQueueWatch& watch) {
    LinesJudged judged;
    judged.owed = !output.empty() && output.back() != '\n';
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (const long count = DroppedCount(line); count > 0) {
            judged.dropped += count;
        } else {
            judged.texts.push_back(TextOf(line));
        }
    }
    std::string stretch;
    const int machineTook = watch.MostShareWithin(kLogBound, &stretch);
    judged.why = std::to_string(judged.dropped) + " lines dropped" + (judged.owed ? ", a line's rest owed" : "") +
                 "; the machine kept the caller, the log's threads "
                 "and the reader from a processor for at most " + stretch + " (" + std::to_string(machineTook) +
                 "%) (" + watch.Report() + ")";
    if ((judged.dropped == 0 && !judged.owed) || machineTook < 50) {
        return judged;
    }
    // A write cut at the caller's bound leaves the rest of its line to the
    // next write: the flush before the test takes stderr back waits for it
    // no longer than the bound either, so the output may end inside that
    // line (the rest and the count follow on the stderr put back).
    std::size_t at = 0;
    for (std::size_t i = 0; i < judged.texts.size(); ++i) {
        const std::string& text = judged.texts[i];
        const bool cut = judged.owed && i + 1 == judged.texts.size();
        while (at < expected.size() &&
               (cut ? expected[at].compare(0, text.size(), text) != 0 : expected[at] != text)) {
            ++at;
        }
        EXPECT_LT(at, expected.size()) << "not whole, or out of order: " << text.size() << " bytes: "
                                       << text.substr(0, 200);
        ++at;
    }
    if (!judged.owed) {
        EXPECT_EQ(judged.texts.size() + static_cast<std::size_t>(judged.dropped), expected.size())
            << "lines neither written nor counted";
    }
    judged.notSeen = true;
    return judged;
}

// Whether another run is to be made: none was judged yet, and there is time.
bool RunAgain(const LinesJudged& judged, int attempt, std::chrono::steady_clock::time_point giveUp) {
    return attempt == 0 || (judged.notSeen && std::chrono::steady_clock::now() < giveUp);
}

// A line below error level that is larger than the writer's whole queue can
// never wait its turn there: it is written whole, after what came before it
// and before what comes after, and nothing is counted as dropped. Control
// bytes grow fourfold by their escapes, so a text of a little over 1 MiB of
// them is enough.
TEST_F(PlatformLogTest, ALineLargerThanTheWholeQueueIsWrittenWhole) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("HUGE", "huge lines");
    struct Case {
        const char* what;
        std::string text;
        std::string written;
    };
    const std::size_t controls = (1u << 20) + 4096;
    std::string escapedControls;
    for (std::size_t i = 0; i < controls; ++i) {
        escapedControls += "\\x01";
    }
    const std::vector<Case> cases = {
        {"plain text", std::string(5u << 20, 'z'), std::string(5u << 20, 'z')},
        {"control bytes", std::string(controls, '\x01'), escapedControls},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> expected = {"before", c.written, "after"};
        LinesJudged judged;
        const auto giveUp = std::chrono::steady_clock::now() + kJudgeWithin;
        for (int attempt = 0; RunAgain(judged, attempt, giveUp); ++attempt) {
            StderrPipe pipe;
            RunQueueWatch watch;
            watch.WatchMe();
            pipe.StartReading(false, &watch);
            LogStream(LogLevel::kInfo, logger) << "before";
            LogStream(LogLevel::kDebug, logger) << c.text;
            LogStream(LogLevel::kInfo, logger) << "after";
            const std::string output = pipe.Finish();
            watch.Stop();
            judged = JudgeLines(output, expected, watch);
        }
        if (judged.notSeen) {
            ADD_FAILURE() << c.what << ": no run judged in 5 minutes: " << judged.why;
            continue;
        }
        EXPECT_EQ(judged.dropped, 0) << c.what << ": " << judged.why;
        ASSERT_EQ(judged.texts.size(), 3u) << c.what;
        EXPECT_EQ(judged.texts[0], "before") << c.what;
        EXPECT_TRUE(judged.texts[1] == c.written) << c.what << ": " << judged.texts[1].size() << " bytes written of "
                                                  << c.written.size();
        EXPECT_EQ(judged.texts[2], "after") << c.what;
    }
}

// A non-blocking stderr that is full refuses the rest of a write: the writer
// waits until the pipe takes bytes again and goes on, so that lines larger
// than the pipe, written by their caller or by the writer, arrive whole and
// none is glued to the next.
TEST_F(PlatformLogTest, ANonBlockingStderrGetsEveryLineWholeFromASlowReader) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("NBLK", "non-blocking stderr");
    std::vector<std::string> texts = {"before", std::string(5u << 20, 'z')};
    for (int i = 0; i < 40; ++i) {
        texts.push_back(std::to_string(i) + std::string(64u << 10, 'q'));
    }
    texts.push_back("after");
    LinesJudged judged;
    const auto giveUp = std::chrono::steady_clock::now() + kJudgeWithin;
    for (int attempt = 0; RunAgain(judged, attempt, giveUp); ++attempt) {
        StderrPipe pipe(true);
        RunQueueWatch watch;
        watch.WatchMe();
        pipe.StartReading(true, &watch);
        for (const std::string& text : texts) {
            LogStream(LogLevel::kInfo, logger) << text;
        }
        const std::string output = pipe.Finish();
        watch.Stop();
        judged = JudgeLines(output, texts, watch);
    }
    ASSERT_FALSE(judged.notSeen) << "no run judged in 5 minutes: " << judged.why;
    EXPECT_EQ(judged.dropped, 0) << judged.why;
    for (std::size_t at = 0; at < judged.texts.size(); ++at) {
        ASSERT_LT(at, texts.size()) << judged.texts[at].substr(0, 200);
        ASSERT_TRUE(judged.texts[at] == texts[at]) << "line " << at << ": " << judged.texts[at].size() << " bytes of "
                                                   << texts[at].size() << ": " << judged.texts[at].substr(0, 200);
    }
    EXPECT_EQ(judged.texts.size(), texts.size());
}

// Logs one more line when its thread ends, after the thread's own
// thread-local state may be gone.
struct LogsAtThreadExit {
    Logger* logger = nullptr;
    int thread = 0;
    ~LogsAtThreadExit() {
        if (logger != nullptr) {
            const std::string text = "t" + std::to_string(thread) + " exit";
            LogStream(LogLevel::kInfo, *logger) << text.c_str();
        }
    }
};

// Short lines share memory that each thread keeps for its lines, long ones
// do not, and lines logged while a thread ends come after its kept memory
// is gone: every line arrives whole and in its thread's order, and threads
// that come and go leave nothing behind (the leak check at exit).
// Stderr is a file, which never holds the writer: a line is dropped only
// when a caller waited the log's bound for room in the full queue, which
// the log's threads leave it unless the machine keeps them from running.
TEST_F(PlatformLogTest, LinesOfEveryLengthFromThreadsThatComeAndGoArriveInOrder) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("LEN", "lengths");
    constexpr int kRounds = 3;
    constexpr int kThreads = 6;
    constexpr int kLines = 400;
    const auto padding = [](int i) { return std::string(static_cast<std::size_t>(i * 37 % 3000), 'x'); };
    const auto giveUp = std::chrono::steady_clock::now() + kJudgeWithin;
    for (bool judged = false; !judged;) {
        StderrToFile file;
        RunQueueWatch watch;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t, round] {
                    thread_local LogsAtThreadExit atExit;
                    const int id = round * kThreads + t;
                    atExit.thread = id;
                    for (int i = 0; i < kLines; ++i) {
                        const std::string text = "t" + std::to_string(id) + " " + std::to_string(i) + " " + padding(i);
                        LogStream(LogLevel::kInfo, logger) << text.c_str();
                    }
                    atExit.logger = &logger;
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
        }
        file.Restore();
        watch.Stop();
        const auto lines = file.Lines();
        long dropped = 0;
        for (const auto& line : lines) {
            dropped += DroppedCount(line);
        }
        // Dropped lines are a fault unless the log's threads lost much of the
        // bound to the machine; even then every line that arrives is whole and
        // in its order, and every line is accounted for.
        std::string stretch;
        const int machineTook = watch.MostShareWithin(kLogBound, &stretch);
        const bool starved = machineTook >= 50;
        EXPECT_TRUE(dropped == 0 || starved)
            << dropped << " lines dropped while the log's threads waited for a processor no more than " << stretch
            << " (" << machineTook << "%) in any stretch of " << kLogBound.count() << " s: " << watch.Report();
        std::map<int, int> next;  // the next line each thread may write; -1 after its exit line
        long arrived = 0;
        for (const auto& line : lines) {
            if (DroppedCount(line) > 0) {
                continue;
            }
            std::istringstream in(TextOf(line));
            char tag = 0;
            int t = -1;
            std::string rest;
            in >> tag >> t >> rest;
            ASSERT_EQ(tag, 't') << line;
            ASSERT_TRUE(t >= 0 && t < kRounds * kThreads) << line;
            ASSERT_NE(next[t], -1) << "thread " << t << " wrote after its exit line: " << line;
            ++arrived;
            if (rest == "exit") {
                EXPECT_TRUE(next[t] == kLines || starved) << "thread " << t << " ended before its lines: " << line;
                next[t] = -1;
                continue;
            }
            const int i = std::stoi(rest);
            if (starved) {
                ASSERT_GE(i, next[t]) << "thread " << t << " out of order";
            } else {
                ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
            }
            std::string pad;
            in >> pad;
            ASSERT_EQ(pad, padding(i)) << "thread " << t << " line " << i;
            next[t] = i + 1;
        }
        EXPECT_EQ(arrived + dropped, kRounds * kThreads * (kLines + 1L)) << "lines neither written nor counted";
        // A run that dropped lines while the machine starved the log's threads
        // judged only what arrived: it is made again.
        if (dropped > 0 && starved) {
            ASSERT_TRUE(std::chrono::steady_clock::now() < giveUp)
                << "no run judged in 5 minutes: " << dropped << " lines dropped, the machine kept the log's threads "
                << "from a processor for " << stretch << " (" << machineTook << "%) (" << watch.Report() << ")";
            std::printf("made again: %ld lines dropped, the machine kept the log's threads from a processor for %s "
                        "(%d%%) (%s)\n",
                        dropped, stretch.c_str(), machineTook, watch.Report().c_str());
            continue;
        }
        judged = true;
        if (dropped > 0) {
            return;  // failed above: lines dropped while the log's threads had the processor
        }
        ASSERT_EQ(next.size(), static_cast<std::size_t>(kRounds * kThreads));
        for (const auto& [t, count] : next) {
            EXPECT_EQ(count, -1) << "thread " << t << " lost lines or its exit line";
        }
    }
}

TEST_F(PlatformLogTest, AChildAfterForkWritesItsLinesItself) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("FORK", "fork");
    StderrToFile file;
    LogStream(LogLevel::kInfo, logger) << "parent";  // the writer thread runs now
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Written by the child itself, without a thread of its own: the
        // thread sanitizer follows it too.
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

// A child forked while another thread of the parent was inside the C
// library's time conversion (which holds its time-zone lock) logs its line
// all the same: the time stamp needs no lock that the child could inherit
// held.
TEST_F(PlatformLogTest, AChildForkedWhileAThreadConvertsTimesLogsItsLine) {
    InitLogging("LUMO", "desc", LogLevel::kVerbose, LogMode::kRemote, "");
    Logger& logger = CreateLogger("TZ", "time zone");
    StderrToFile file;
    std::atomic<bool> stop{false};
    std::atomic<bool> converting{false};
    std::thread converter([&stop, &converting] {
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        while (!stop.load()) {
            gmtime_r(&now, &parts);
            localtime_r(&now, &parts);
            converting.store(true);
        }
    });
    // The first conversion reads the time zone and allocates: the children
    // are forked once the converter only takes the lock and converts.
    while (!converting.load()) {
        std::this_thread::yield();
    }
    constexpr int kChildren = 60;
    int forked = 0;
    int hung = -1;
    for (; forked < kChildren && hung < 0; ++forked) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            LogStream(LogLevel::kError, logger) << "child " << std::to_string(forked);
            _exit(0);
        }
        // A child's line waits at most the bound (5 s) for stderr.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > giveUp) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                hung = forked;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    stop.store(true);
    converter.join();
    file.Restore();
    EXPECT_EQ(hung, -1) << "child " << hung << " did not end within 20 s";
    std::vector<std::string> texts;
    for (const auto& line : file.Lines()) {
        texts.push_back(TextOf(line));
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(forked) - (hung >= 0 ? 1 : 0));
}

}  // namespace
}  // namespace log
}  // namespace ara
