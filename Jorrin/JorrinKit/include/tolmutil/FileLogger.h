#ifndef TOLMUTIL_FILELOGGER_H
#define TOLMUTIL_FILELOGGER_H

#include <memory>
#include <string>

#include "tolmutil/Logger.h"
#include "tolmutil/LoggerConfiguration.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Writes through a Poco file channel that rotates at 10 MB and keeps one
// archive; every file logger of a path shares one open channel. The first
// file error is reported once on the standard output and silences the
// logger and its sub-facility loggers. Any thread may log; creating file
// loggers or calling shutdown() while others log is not supported.
class TOLMUTIL_EXPORT FileLogger : public Logger {
public:
    class FileLoggerImpl;

    FileLogger(LogLevel level, const std::string& facility, const std::string& filePath);
    // Throws std::runtime_error for an empty pointer. Without a file path in
    // the configuration the logger writes nothing.
    FileLogger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility);

    void trace(const std::string& text) override;
    void debug(const std::string& text) override;
    void info(const std::string& text) override;
    void warning(const std::string& text) override;
    void error(const std::string& text) override;
    void system(const std::string& text) override;

    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& subFacility) const override;

    // Releases every file channel; loggers then write nothing until a new
    // file logger of their path opens one again.
    static void shutdown();

private:
    FileLogger(const FileLogger& parent, const std::string& subFacility);
    void log(LogLevel level, bool enabled, const std::string& text) const;

    std::shared_ptr<FileLoggerImpl> m_impl;
};

class TOLMUTIL_EXPORT FileLoggerFactory : public LoggerFactory {
public:
    FileLoggerFactory(const std::string& filePath, ILogger::LogLevel level);
    // Path and level then play no part.
    explicit FileLoggerFactory(std::shared_ptr<LoggerConfiguration> configuration);

    std::unique_ptr<ILogger> createLogger(const std::string& facility) override;

private:
    std::string m_path;
    ILogger::LogLevel m_level;
    std::shared_ptr<LoggerConfiguration> m_configuration;
};

}  // namespace tolmutil

#endif
