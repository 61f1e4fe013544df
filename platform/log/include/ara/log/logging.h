#ifndef ARA_LOG_LOGGING_H
#define ARA_LOG_LOGGING_H

// Stand-in for the platform log. Messages go to stderr, one line each:
//   <ISO time> <application id> <context> <level> <text>
// The text's control characters and bytes outside well-formed UTF-8 are
// written as "\xNN", so that a message is always exactly one line.
// All calls are thread-safe. Loggers live until the process exits.
// A caller hands its line over and goes on; a writer thread writes the lines
// in batches, in the order they came (errors and fatal lines are written
// before their caller goes on), and writes the rest at exit.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ara {
namespace log {

enum class LogLevel : std::uint8_t {
    kOff = 0,
    kFatal = 1,
    kError = 2,
    kWarn = 3,
    kInfo = 4,
    kDebug = 5,
    kVerbose = 6,
};

enum class LogMode : std::uint8_t {
    kRemote = 0x01,
    kFile = 0x02,
    kConsole = 0x04,
};

class Logger {
public:
    Logger(std::string contextId, std::string description);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& ContextId() const { return mContextId; }
    const std::string& Description() const { return mDescription; }

private:
    std::string mContextId;
    std::string mDescription;
};

// Registers the process. May be called again; the latest level wins.
void InitLogging(std::string appId, std::string appDescription, LogLevel appDefLogLevel,
                 LogMode logMode, std::string directoryPath);

// Returns the logger of a context, creating it on first request.
Logger& CreateLogger(std::string ctxId, std::string ctxDescription);

// True when a message of this level would be emitted.
bool IsLogEnabled(LogLevel level);

// Collects one message and emits it as one line when destroyed.
class LogStream {
public:
    LogStream(LogLevel level, const Logger& logger);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    // A C string ends at its first NUL; a standard string is taken whole,
    // NUL bytes included (they are written escaped like every control).
    LogStream& operator<<(const char* text);
    LogStream& operator<<(const std::string& text);

private:
    LogLevel mLevel;
    const Logger& mLogger;
    bool mEnabled;  // no text is gathered for a level that is off
    std::string mText;  // the whole line
    std::size_t mHeadLength = 0;  // what precedes the message text in mText
};

}  // namespace log
}  // namespace ara

#endif
