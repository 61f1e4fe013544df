#ifndef TOLMUTIL_LOGGER_H
#define TOLMUTIL_LOGGER_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "tolmutil/ILogger.h"
#include "tolmutil/LoggerConfiguration.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Base of the library's loggers: decides by a threshold and formats lines.
// The threshold comes from the shared configuration when one is held (read
// on every call, nothing cached), else from the fixed level.
class TOLMUTIL_EXPORT Logger : public ILogger {
public:
    // With a configuration; the fixed level is Trace and counts only when
    // the pointer is empty.
    Logger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility,
           const std::string& subFacility);
    Logger(LogLevel level, const std::string& facility, const std::string& subFacility);

    bool isTrace() const override;
    bool isDebug() const override;
    bool isInfo() const override;
    bool isWarning() const override;
    bool isError() const override;
    bool isSystem() const override;

    // Writes "[LEVEL] (facility[.subFacility]): text", no line end; control
    // characters and bytes outside well-formed UTF-8 of the names and the
    // text are written as "\xNN", so that the line stays one line.
    virtual std::ostream& createLogString(std::ostream& out, LogLevel level, const std::string& text) const;

    // Wall-clock microseconds since the Unix epoch.
    static std::int64_t getCurrentSystemTimeUSec();

protected:
    LogLevel threshold() const;

    LogLevel m_level;
    std::string m_facility;
    std::string m_subFacility;
    std::shared_ptr<LoggerConfiguration> m_configuration;
};

}  // namespace tolmutil

#endif
