/*
 * Implements the logger that writes to standard output and the one that discards its text, each
 * with its factory. A console call passes its level and the matching level query to log, which
 * formats one complete line and hands it to the shared writer. Both factories prefer a
 * configuration over a fixed level, and both loggers make sub-facility loggers that inherit the
 * parent's settings.
 */
#include "tolmutil/ConsoleLogger.h"

#include <sstream>
#include <utility>

#include "StandardStreams.h"
#include "tolmutil/SystemLogger.h"

namespace tolmutil {

ConsoleLogger::ConsoleLogger(LogLevel level, const std::string& facility) : Logger(level, facility, "") {}

ConsoleLogger::ConsoleLogger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility)
    : Logger(std::move(configuration), facility, "")
{
}

ConsoleLogger::ConsoleLogger(const ConsoleLogger& parent, const std::string& subFacility)
    : Logger(parent.m_configuration, parent.m_facility, subFacility)
{
    // The base constructor used here receives the configuration but no level, so the level is
    // copied separately. Without this a sub-facility logger of a parent made with a fixed level
    // would not keep that level.
    m_level = parent.m_level;
}

// enabled is worked out by the caller, so a disabled level costs no formatting.
void ConsoleLogger::log(LogLevel level, bool enabled, const std::string& text) const
{
    if (enabled) {
        // The line is built whole, newline included, and passed on in one write, not piece by
        // piece.
        std::ostringstream line;
        createLogString(line, level, text) << '\n';
        write(line.str());
    }
}

// Through the library's one writer of the standard output: a reader that
// stalls costs lines, counted, and never holds a caller past the bound.
void ConsoleLogger::write(const std::string& text) const { writeLines(standardOutput(), text); }

void ConsoleLogger::trace(const std::string& text) { log(Trace, isTrace(), text); }
void ConsoleLogger::debug(const std::string& text) { log(Debug, isDebug(), text); }
void ConsoleLogger::info(const std::string& text) { log(Info, isInfo(), text); }
void ConsoleLogger::warning(const std::string& text) { log(Warning, isWarning(), text); }
void ConsoleLogger::error(const std::string& text) { log(Error, isError(), text); }
void ConsoleLogger::system(const std::string& text) { log(System, isSystem(), text); }

std::shared_ptr<ILogger> ConsoleLogger::getSubFacilityLogger(const std::string& subFacility) const
{
    return std::shared_ptr<ConsoleLogger>(new ConsoleLogger(*this, subFacility));
}

ConsoleLoggerFactory::ConsoleLoggerFactory(ILogger::LogLevel level) : m_level(level) {}

// m_level only gets a defined value here; createLogger takes the configuration branch unless the
// pointer given was empty, in which case the default level applies.
ConsoleLoggerFactory::ConsoleLoggerFactory(std::shared_ptr<LoggerConfiguration> configuration)
    : m_level(ILogger::DEFAULT_LOG_LEVEL), m_configuration(std::move(configuration))
{
}

std::unique_ptr<ILogger> ConsoleLoggerFactory::createLogger(const std::string& facility)
{
    // Loggers made on this branch share the factory's configuration object; the others each get a
    // copy of the level.
    if (m_configuration) {
        return std::make_unique<ConsoleLogger>(m_configuration, facility);
    }
    return std::make_unique<ConsoleLogger>(m_level, facility);
}

SystemLogger::SystemLogger(LogLevel level, const std::string& facility) : Logger(level, facility, "") {}

SystemLogger::SystemLogger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility)
    : Logger(std::move(configuration), facility, "")
{
}

SystemLogger::SystemLogger(const SystemLogger& parent, const std::string& subFacility)
    : Logger(parent.m_configuration, parent.m_facility, subFacility)
{
    // As for the console logger, the level must be copied by hand, or the level queries of the
    // sub-facility logger could differ from its parent's.
    m_level = parent.m_level;
}

void SystemLogger::trace(const std::string&) {}
void SystemLogger::debug(const std::string&) {}
void SystemLogger::info(const std::string&) {}
void SystemLogger::warning(const std::string&) {}
void SystemLogger::error(const std::string&) {}
void SystemLogger::system(const std::string&) {}

std::shared_ptr<ILogger> SystemLogger::getSubFacilityLogger(const std::string& subFacility) const
{
    // Plain new is needed because the constructor is private and std::make_shared could not call
    // it.
    return std::shared_ptr<SystemLogger>(new SystemLogger(*this, subFacility));
}

SystemLoggerFactory::SystemLoggerFactory(ILogger::LogLevel level) : m_level(level) {}

SystemLoggerFactory::SystemLoggerFactory(std::shared_ptr<LoggerConfiguration> configuration)
    : m_level(ILogger::DEFAULT_LOG_LEVEL), m_configuration(std::move(configuration))
{
}

std::unique_ptr<ILogger> SystemLoggerFactory::createLogger(const std::string& facility)
{
    if (m_configuration) {
        return std::make_unique<SystemLogger>(m_configuration, facility);
    }
    return std::make_unique<SystemLogger>(m_level, facility);
}

}  // namespace tolmutil
