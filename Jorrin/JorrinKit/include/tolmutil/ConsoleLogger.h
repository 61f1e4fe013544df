#ifndef TOLMUTIL_CONSOLELOGGER_H
#define TOLMUTIL_CONSOLELOGGER_H

#include <memory>
#include <string>

#include "tolmutil/Logger.h"
#include "tolmutil/LoggerConfiguration.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Writes each enabled line, with a line end, to the standard output in one
// insertion; no time stamp, no flush, no lock of its own.
class TOLMUTIL_EXPORT ConsoleLogger : public Logger {
public:
    ConsoleLogger(LogLevel level, const std::string& facility);
    ConsoleLogger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility);

    void trace(const std::string& text) override;
    void debug(const std::string& text) override;
    void info(const std::string& text) override;
    void warning(const std::string& text) override;
    void error(const std::string& text) override;
    void system(const std::string& text) override;

    // A logger of the same level, facility and configuration whose
    // sub-facility is the given one (replaced, not extended).
    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& subFacility) const override;

    void write(const std::string& text) const;

private:
    ConsoleLogger(const ConsoleLogger& parent, const std::string& subFacility);
    void log(LogLevel level, bool enabled, const std::string& text) const;
};

class TOLMUTIL_EXPORT ConsoleLoggerFactory : public LoggerFactory {
public:
    explicit ConsoleLoggerFactory(ILogger::LogLevel level);
    // The level is then DEFAULT_LOG_LEVEL and plays no part.
    explicit ConsoleLoggerFactory(std::shared_ptr<LoggerConfiguration> configuration);

    std::unique_ptr<ILogger> createLogger(const std::string& facility) override;

private:
    ILogger::LogLevel m_level;
    std::shared_ptr<LoggerConfiguration> m_configuration;
};

}  // namespace tolmutil

#endif
