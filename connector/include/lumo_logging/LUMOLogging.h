#ifndef LUMO_LOGGING_LUMOLOGGING_H
#define LUMO_LOGGING_LUMOLOGGING_H

#include "lumo_logging/LUMOLogEntry.h"
#include "lumo_logging/LUMOLoggingExport.h"

#include <cstdint>
#include <string>

namespace lumo_logging {

// Same numbers as the platform log's levels. Values above kVerbose may be
// passed in; the back end takes them as kInfo.
enum class ELUMOLogLevel : std::uint8_t {
    kOff = 0,
    kFatal = 1,
    kError = 2,
    kWarning = 3,
    kInfo = 4,
    kDebug = 5,
    kVerbose = 6,
};

// The process-wide logging facade. One back end per process, created on first
// use; the first context given (by InitLogging or CreateLogger) names every
// message of the process. Calls before that are dropped silently. Any thread
// may log; the program's entry initialises on its main thread first.
class LUMO_LOGGING_EXPORT LUMOLogging {
public:
    LUMOLogging() = delete;

    // Registers at kDebug.
    static void InitLogging(const std::string& context);
    static void InitLogging(const std::string& context, ELUMOLogLevel level);
    static void CreateLogger(const std::string& context);

    // Whether a line of the level may be emitted: one comparison with the
    // highest level the platform accepted when the process registered, so
    // that a caller can skip composing a line nobody will see. A level the
    // platform turns off later still reads as enabled here (the log call
    // itself then drops the line); a level it turns on later behind the
    // facade's back stays off until the next InitLogging.
    static bool IsLoggingEnabled(ELUMOLogLevel level);

    static void LogFatal(const std::string& text);
    static void LogError(const std::string& text);
    static void LogWarning(const std::string& text);
    static void LogInfo(const std::string& text);
    static void LogDebug(const std::string& text);
    static void LogVerbose(const std::string& text);

    static void LogFatal(const LUMOLogEntry& entry);
    static void LogError(const LUMOLogEntry& entry);
    static void LogWarning(const LUMOLogEntry& entry);
    static void LogInfo(const LUMOLogEntry& entry);
    static void LogDebug(const LUMOLogEntry& entry);
    static void LogVerbose(const LUMOLogEntry& entry);
};

}  // namespace lumo_logging

#endif
