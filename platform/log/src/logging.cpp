#include "ara/log/capture.h"
#include "ara/log/logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace ara {
namespace log {

namespace {

// Threshold used before the process registers; the platform's own default.
constexpr LogLevel kUnregisteredLevel = LogLevel::kWarn;

struct State {
    std::mutex mutex;  // guards every member below
    bool registered = false;
    int initCount = 0;
    std::string appId = "----";
    LogLevel level = kUnregisteredLevel;
    std::map<std::string, std::unique_ptr<Logger>> loggers;
    bool capturing = false;
    std::vector<capture::Line> captured;
};

// Never destroyed: loggers must stay valid for threads that log during exit.
State& GlobalState() {
    static State* state = new State();
    return *state;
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

std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const std::size_t used = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + used, sizeof(text) - used, ".%06ldZ", static_cast<long>(micros));
    return text;
}

}  // namespace

Logger::Logger(std::string contextId, std::string description)
    : mContextId(std::move(contextId)), mDescription(std::move(description)) {}

void InitLogging(std::string appId, std::string /*appDescription*/, LogLevel appDefLogLevel,
                 LogMode /*logMode*/, std::string /*directoryPath*/) {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registered = true;
    ++state.initCount;
    state.appId = std::move(appId);
    state.level = appDefLogLevel;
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
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return level != LogLevel::kOff && level <= state.level;
}

LogStream::LogStream(LogLevel level, const Logger& logger) : mLevel(level), mLogger(logger) {}

LogStream& LogStream::operator<<(const char* text) {
    if (text != nullptr) {
        mText += text;
    }
    return *this;
}

LogStream::~LogStream() {
    State& state = GlobalState();
    std::string line;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (mLevel == LogLevel::kOff || mLevel > state.level) {
            return;
        }
        if (state.capturing) {
            state.captured.push_back({mLevel, state.appId, mLogger.ContextId(), mText});
        }
        line = TimeStamp() + " " + state.appId + " " + mLogger.ContextId() + " " +
               LevelName(mLevel) + " " + mText + "\n";
        // One write per line under the lock keeps lines of several threads whole.
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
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
    return state.registered ? state.level : LogLevel::kOff;
}

int InitCount() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.initCount;
}

void ResetForTest() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registered = false;
    state.initCount = 0;
    state.appId = "----";
    state.level = kUnregisteredLevel;
    state.capturing = false;
    state.captured.clear();
}

}  // namespace capture
}  // namespace log
}  // namespace ara
