#include "ara/log/capture.h"
#include "ara/log/logging.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace ara {
namespace log {

namespace {

// Threshold used before the process registers; the platform's own default.
constexpr LogLevel kUnregisteredLevel = LogLevel::kWarn;

// Lines waiting for the writer beyond this are dropped and counted: a caller
// never waits for stderr, and a reader that stalls must not grow the process.
constexpr std::size_t kMaxPendingBytes = 4u << 20;

// A line takes no lock of this state unless a test captures: the level and
// the application id are read as atomics.
struct State {
    std::mutex mutex;  // guards the members below that are not atomic
    bool registered = false;
    int initCount = 0;
    // Every id ever registered, so that a line that read an earlier one
    // while InitLogging ran still reads valid text; there are a handful.
    std::vector<std::unique_ptr<const std::string>> appIds;
    std::atomic<const std::string*> appId{nullptr};  // read without the lock
    std::atomic<LogLevel> level{kUnregisteredLevel};  // read without the lock
    std::map<std::string, std::unique_ptr<Logger>> loggers;
    std::atomic<bool> capturing{false};
    std::vector<capture::Line> captured;
};

const char* const kUnregisteredAppId = "----";

// Caller holds state.mutex.
void SetAppIdLocked(State& state, std::string appId) {
    state.appIds.push_back(std::make_unique<const std::string>(std::move(appId)));
    state.appId.store(state.appIds.back().get(), std::memory_order_release);
}

const std::string& AppId(const State& state) {
    static const std::string* unregistered = new std::string(kUnregisteredAppId);  // never destroyed
    const std::string* appId = state.appId.load(std::memory_order_acquire);
    return appId != nullptr ? *appId : *unregistered;
}

// Never destroyed: loggers must stay valid for threads that log during exit.
State& GlobalState() {
    static State* state = new State();
    return *state;
}

bool Passes(LogLevel level, const State& state) {
    return level != LogLevel::kOff && level <= state.level.load(std::memory_order_relaxed);
}

const char* LevelName(LogLevel level) {
    switch (level) {
    case LogLevel::kFatal:
        return "fatal";
    case LogLevel::kError:
        return "error";
    case LogLevel::kWarn:
        return "warn";
    case LogLevel::kInfo:
        return "info";
    case LogLevel::kDebug:
        return "debug";
    case LogLevel::kVerbose:
        return "verbose";
    case LogLevel::kOff:
        break;
    }
    return "off";
}

// Appends "<date>T<time>.<microseconds>Z" in UTC. The text up to the
// seconds changes once a second: each thread keeps the last one it made.
void AppendTimeStamp(std::string& line) {
    struct SecondsText {
        std::time_t seconds = -1;
        char text[24] = {};
        std::size_t length = 0;
    };
    static thread_local SecondsText cached;  // trivially destructible: usable at thread exit
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cached.seconds) {
        std::tm parts{};
        gmtime_r(&now.tv_sec, &parts);
        cached.length = std::strftime(cached.text, sizeof(cached.text), "%Y-%m-%dT%H:%M:%S", &parts);
        cached.seconds = now.tv_sec;
    }
    line.append(cached.text, cached.length);
    char fraction[9] = {'.', '0', '0', '0', '0', '0', '0', 'Z', '\0'};
    long micros = now.tv_nsec / 1000;
    for (int digit = 6; digit >= 1; --digit) {
        fraction[digit] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    line.append(fraction, 8);
}

std::string TimeStamp() {
    std::string text;
    AppendTimeStamp(text);
    return text;
}

// Writes all of it to stderr, as far as stderr takes it.
void WriteAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

// A writer woken for lines lets this much time pass before it takes them,
// so that the lines handed over meanwhile cost their callers no wake-up and
// leave in the same write. Bounded: a line waits at most this long (plus
// the write before it) for stderr.
constexpr std::chrono::microseconds kBatchWindow{1000};
// Lines beyond this cut the window short: a burst is written at once
// rather than pushed towards the drop limit.
constexpr std::size_t kEarlyWriteBytes = 256u << 10;

// The log daemon in miniature: callers append their finished line to one
// buffer and go on; one thread writes what has gathered in a single write.
// One buffer in arrival order keeps the lines of each thread in order. A
// caller wakes the writer only when the writer sleeps for want of lines
// (or a burst has filled its window); otherwise appending is all it does.
// Errors and fatal lines are written before their caller goes on (after
// everything queued before them), so that the last words of a process that
// aborts reach stderr. At exit the rest is written and the writer ends;
// lines logged after that, and in a child after fork, are written directly.
//
// Lock order: writeMutex before queueMutex. Whoever writes holds writeMutex
// from taking the buffer until its write is done, so batches leave in order.
class Writer {
public:
    void Submit(const std::string& line, bool now) {
        if (now) {
            std::lock_guard<std::mutex> writing(mWriteMutex);
            WriteAll(TakeLocked(line));
            return;
        }
        std::unique_lock<std::mutex> lock(mQueueMutex);
        if (!mThreadRunning && !StartLocked()) {
            lock.unlock();
            std::lock_guard<std::mutex> writing(mWriteMutex);
            WriteAll(TakeLocked(line));
            return;
        }
        if (mPending.size() + line.size() > kMaxPendingBytes) {
            ++mDropped;
            return;
        }
        mPending += line;
        if (mWriterState == WriterState::kIdle ||
            (mWriterState == WriterState::kBatching && mPending.size() >= kEarlyWriteBytes)) {
            mWriterState = WriterState::kBusy;  // one wake-up is enough
            mWake.notify_one();
        }
    }

    // Returns once every line submitted before the call has been written.
    void Flush() {
        std::lock_guard<std::mutex> writing(mWriteMutex);
        WriteAll(TakeLocked(std::string()));
    }

    // At exit: the writer ends and whatever it had not written is written;
    // later lines are written directly.
    void StopAtExit() {
        {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            if (!mThreadRunning) {
                mStopped = true;
                return;
            }
            mStopping = true;
            mWake.notify_one();
        }
        mThread.join();
        {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            mThreadRunning = false;
            mStopped = true;
        }
        Flush();
    }

    // fork() copies neither the writer thread nor whoever held a lock: the
    // child writes directly from then on.
    void PrepareFork() {
        mWriteMutex.lock();
        mQueueMutex.lock();
    }
    void ParentAfterFork() {
        mQueueMutex.unlock();
        mWriteMutex.unlock();
    }
    void ChildAfterFork() {
        mQueueMutex.unlock();
        mWriteMutex.unlock();
        // mThread names a thread the child does not have: it is left alone.
        // What the parent had queued is the parent's to write.
        mThreadRunning = false;
        mPending.clear();
        mDropped = 0;
        mStopped = true;
    }

private:
    enum class WriterState {
        kIdle,      // waits for lines: the next line wakes it
        kBatching,  // lets the window pass: only a burst wakes it
        kBusy,      // about to take the buffer, or writing: it looks again after
    };

    // Takes what is queued (and the drop count) with `line` after it.
    // Caller holds mWriteMutex.
    std::string TakeLocked(const std::string& line) {
        std::string batch;
        std::size_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            batch.swap(mPending);
            dropped = mDropped;
            mDropped = 0;
        }
        if (dropped > 0) {
            batch += DroppedLine(dropped);
        }
        batch += line;
        return batch;
    }

    static std::string DroppedLine(std::size_t count) {
        return TimeStamp() + " " + AppId(GlobalState()) + " LOG warn " + std::to_string(count) +
               " log lines dropped: stderr took them slower than they came\n";
    }

    // Caller holds mQueueMutex.
    bool StartLocked() {
        if (mStopped) {
            return false;
        }
        // The writer takes no signal: signals meant for the program go to
        // the program's own threads (it inherits the mask in force here).
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            mThread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            mStopped = true;
            return false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        mThreadRunning = true;
        static std::once_flag registered;
        std::call_once(registered, [] {
            std::atexit([] { TheWriter().StopAtExit(); });
            pthread_atfork([] { TheWriter().PrepareFork(); },
                           [] { TheWriter().ParentAfterFork(); },
                           [] { TheWriter().ChildAfterFork(); });
        });
        return true;
    }

    void Run() {
        pthread_setname_np(pthread_self(), "logWriter");
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mQueueMutex);
                while (mPending.empty() && mDropped == 0 && !mStopping) {
                    mWriterState = WriterState::kIdle;
                    mWake.wait(lock);
                }
                if (!mStopping) {
                    mWriterState = WriterState::kBatching;
                    mWake.wait_for(lock, kBatchWindow, [this] {
                        return mStopping || mWriterState != WriterState::kBatching;
                    });
                }
                mWriterState = WriterState::kBusy;
                if (mStopping) {
                    return;
                }
            }
            std::lock_guard<std::mutex> writing(mWriteMutex);
            WriteAll(TakeLocked(std::string()));
        }
    }

public:
    static Writer& TheWriter() {
        static Writer* writer = new Writer();  // never destroyed, like the state
        return *writer;
    }

private:
    std::mutex mWriteMutex;
    std::mutex mQueueMutex;  // guards the members below
    std::condition_variable mWake;
    std::string mPending;
    std::size_t mDropped = 0;
    WriterState mWriterState = WriterState::kBusy;
    bool mThreadRunning = false;
    bool mStopping = false;
    bool mStopped = false;  // no writer thread any more: write directly
    std::thread mThread;
};

}  // namespace

Logger::Logger(std::string contextId, std::string description)
    : mContextId(std::move(contextId)), mDescription(std::move(description)) {}

void InitLogging(std::string appId, std::string /*appDescription*/, LogLevel appDefLogLevel,
                 LogMode /*logMode*/, std::string /*directoryPath*/) {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registered = true;
    ++state.initCount;
    SetAppIdLocked(state, std::move(appId));
    state.level.store(appDefLogLevel);
}

Logger& CreateLogger(std::string ctxId, std::string ctxDescription) {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.loggers.find(ctxId);
    if (found == state.loggers.end()) {
        auto logger = std::make_unique<Logger>(ctxId, std::move(ctxDescription));
        found = state.loggers.emplace(std::move(ctxId), std::move(logger)).first;
    }
    return *found->second;
}

bool IsLogEnabled(LogLevel level) {
    return Passes(level, GlobalState());
}

LogStream::LogStream(LogLevel level, const Logger& logger)
    : mLevel(level), mLogger(logger), mEnabled(Passes(level, GlobalState())) {}

LogStream& LogStream::operator<<(const char* text) {
    if (mEnabled && text != nullptr) {
        mText += text;
    }
    return *this;
}

LogStream::~LogStream() {
    State& state = GlobalState();
    if (!mEnabled || !Passes(mLevel, state)) {
        return;
    }
    const std::string& appId = AppId(state);
    const std::string& context = mLogger.ContextId();
    if (state.capturing.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.capturing.load(std::memory_order_relaxed)) {
            state.captured.push_back({mLevel, appId, context, mText});
        }
    }
    std::string line;
    line.reserve(32 + appId.size() + context.size() + mText.size() + 10);
    AppendTimeStamp(line);
    line += ' ';
    line += appId;
    line += ' ';
    line += context;
    line += ' ';
    line += LevelName(mLevel);
    line += ' ';
    line += mText;
    line += '\n';
    Writer::TheWriter().Submit(line, mLevel <= LogLevel::kError);
}

namespace capture {

void Start() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.capturing = true;
    state.captured.clear();
}

std::vector<Line> Stop() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.capturing = false;
    std::vector<Line> lines;
    lines.swap(state.captured);
    return lines;
}

std::vector<Line> Snapshot() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.captured;
}

LogLevel RegisteredLevel() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.registered ? state.level.load() : LogLevel::kOff;
}

int InitCount() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.initCount;
}

void Flush() {
    Writer::TheWriter().Flush();
}

void ResetForTest() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registered = false;
    state.initCount = 0;
    state.appId.store(nullptr, std::memory_order_release);
    state.level = kUnregisteredLevel;
    state.capturing = false;
    state.captured.clear();
}

}  // namespace capture
}  // namespace log
}  // namespace ara
