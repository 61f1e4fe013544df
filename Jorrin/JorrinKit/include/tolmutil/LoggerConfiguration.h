#ifndef TOLMUTIL_LOGGERCONFIGURATION_H
#define TOLMUTIL_LOGGERCONFIGURATION_H

#include <string>
#include <vector>

#include "tolmutil/ILogger.h"
#include "tolmutil/Optional.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Maps facilities and sub-facilities to level thresholds. Filled in code by
// whoever creates the loggers and shared with them; it must not change while
// other threads log through loggers that share it.
class TOLMUTIL_EXPORT LoggerConfiguration {
public:
    // A facility or sub-facility of exactly "*" matches any.
    struct LogLevelEntry {
        std::string facility;
        std::string subFacility;
        ILogger::LogLevel level;
    };

    // "file", "console", "sys" or "tolvar".
    std::string type;
    // Set only for a file sink.
    Optional<std::string> filePath;
    std::vector<LogLevelEntry> logLevels;

    bool isFile() const;
    bool isConsole() const;
    bool isSys() const;
    bool isTolvar() const;

    // The threshold of (facility, subFacility): the last exact entry, else
    // the last (facility, "*"), else the last ("*", subFacility), else the
    // last ("*", "*"), else DEFAULT_LOG_LEVEL.
    ILogger::LogLevel getLogLevel(const std::string& facility, const std::string& subFacility) const;
};

}  // namespace tolmutil

#endif
