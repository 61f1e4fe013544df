/*
 * Declares a logger that discards its text, and the factory that makes one for each facility,
 * either at a fixed level or over a shared LoggerConfiguration. A sub-facility logger comes from
 * the private constructor, which takes level, configuration and facility from its parent, so both
 * answer level queries from the same settings.
 */
#ifndef TOLMUTIL_SYSTEMLOGGER_H
#define TOLMUTIL_SYSTEMLOGGER_H

#include <memory>
#include <string>

#include "tolmutil/Logger.h"
#include "tolmutil/LoggerConfiguration.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// The system sink: its log operations write nothing; its level queries
// still answer from the threshold.
class TOLMUTIL_EXPORT SystemLogger : public Logger {
public:
    SystemLogger(LogLevel level, const std::string& facility);
    SystemLogger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility);

    void trace(const std::string& text) override;
    void debug(const std::string& text) override;
    void info(const std::string& text) override;
    void warning(const std::string& text) override;
    void error(const std::string& text) override;
    void system(const std::string& text) override;

    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& subFacility) const override;

private:
    SystemLogger(const SystemLogger& parent, const std::string& subFacility);
};

class TOLMUTIL_EXPORT SystemLoggerFactory : public LoggerFactory {
public:
    explicit SystemLoggerFactory(ILogger::LogLevel level);
    explicit SystemLoggerFactory(std::shared_ptr<LoggerConfiguration> configuration);

    std::unique_ptr<ILogger> createLogger(const std::string& facility) override;

private:
    // Used when m_configuration is empty; the configuration constructor fills it with
    // DEFAULT_LOG_LEVEL, which createLogger then does not read.
    ILogger::LogLevel m_level;
    std::shared_ptr<LoggerConfiguration> m_configuration;
};

}  // namespace tolmutil

#endif
