#ifndef TOLMUTIL_ILOGGER_H
#define TOLMUTIL_ILOGGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// The logger interface of the Tolm libraries. Callers ask isTrace() ...
// isSystem() before they format a message. Thread safety is that of the
// implementation; the loggers of this library take no lock of their own.
class TOLMUTIL_EXPORT ILogger {
public:
    // A higher value is a more severe message.
    enum LogLevel : std::int32_t { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, System = 5 };

    static const std::string DEFAULT_FACILITY;
    static const std::string DEFAULT_SUB_FACILITY;
    static const LogLevel DEFAULT_LOG_LEVEL;
    // Exactly the six level names; case-sensitive.
    static const std::map<std::string, LogLevel> LOG_LEVEL_FOR_STRING;

    virtual ~ILogger();

    virtual void trace(const std::string& text) = 0;
    virtual void debug(const std::string& text) = 0;
    virtual void info(const std::string& text) = 0;
    virtual void warning(const std::string& text) = 0;
    virtual void error(const std::string& text) = 0;
    virtual void system(const std::string& text) = 0;

    virtual bool isTrace() const = 0;
    virtual bool isDebug() const = 0;
    virtual bool isInfo() const = 0;
    virtual bool isWarning() const = 0;
    virtual bool isError() const = 0;
    virtual bool isSystem() const = 0;

    // A new logger for the given sub-facility of this logger.
    virtual std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& subFacility) const = 0;

    // The level whose name equals text exactly, else defaultLevel.
    static LogLevel logLevelFromString(const std::string& text, const LogLevel& defaultLevel);
};

}  // namespace tolmutil

#endif
