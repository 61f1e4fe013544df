/*
 * Filters log messages by level and formats those that pass as single lines. A logger takes its
 * threshold either from a shared configuration, searched anew on each check, or from a level fixed
 * at construction. The is-methods compare that threshold with the level they are named after, and
 * createLogString builds the text. The numeric order of the levels, from Trace up to System,
 * carries both the comparisons and the tag lookup.
 */
#include "tolmutil/Logger.h"

#include "log_text/LineSafe.h"

#include <chrono>
#include <utility>

namespace tolmutil {

const std::string ILogger::DEFAULT_FACILITY = "notset";
const std::string ILogger::DEFAULT_SUB_FACILITY;
const ILogger::LogLevel ILogger::DEFAULT_LOG_LEVEL = ILogger::Info;
const std::map<std::string, ILogger::LogLevel> ILogger::LOG_LEVEL_FOR_STRING = {
    {"Trace", ILogger::Trace},     {"Debug", ILogger::Debug}, {"Info", ILogger::Info},
    {"Warning", ILogger::Warning}, {"Error", ILogger::Error}, {"System", ILogger::System},
};

ILogger::~ILogger() = default;

// The match is exact and case-sensitive: "Info" is found, while "info" or an empty text gives
// defaultLevel.
ILogger::LogLevel ILogger::logLevelFromString(const std::string& text, const LogLevel& defaultLevel)
{
    const auto found = LOG_LEVEL_FOR_STRING.find(text);
    return found != LOG_LEVEL_FOR_STRING.end() ? found->second : defaultLevel;
}

bool LoggerConfiguration::isFile() const { return type == "file"; }
bool LoggerConfiguration::isConsole() const { return type == "console"; }
bool LoggerConfiguration::isSys() const { return type == "sys"; }
bool LoggerConfiguration::isTolvar() const { return type == "tolvar"; }

ILogger::LogLevel LoggerConfiguration::getLogLevel(const std::string& facility, const std::string& subFacility) const
{
    const ILogger::LogLevel* exact = nullptr;
    const ILogger::LogLevel* anySub = nullptr;
    const ILogger::LogLevel* anyFacility = nullptr;
    const ILogger::LogLevel* anyBoth = nullptr;
    for (const LogLevelEntry& entry : logLevels) {
        const bool facilityEqual = entry.facility == facility;
        const bool subEqual = entry.subFacility == subFacility;
        if (facilityEqual && subEqual) {
            // Later entries overwrite earlier ones of the same kind, so the last duplicate counts.
            // The pointers refer into logLevels, which must not change during the search.
            exact = &entry.level;
        } else if (facilityEqual && entry.subFacility == "*") {
            anySub = &entry.level;
        } else if (entry.facility == "*" && subEqual) {
            anyFacility = &entry.level;
        } else if (entry.facility == "*" && entry.subFacility == "*") {
            anyBoth = &entry.level;
        }
    }
    for (const ILogger::LogLevel* candidate : {exact, anySub, anyFacility, anyBoth}) {
        if (candidate != nullptr) {
            return *candidate;
        }
    }
    return ILogger::DEFAULT_LOG_LEVEL;
}

// Trace in m_level matters only when configuration is null: threshold then falls back to it and
// every level passes.
Logger::Logger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility,
               const std::string& subFacility)
    : m_level(Trace), m_facility(facility), m_subFacility(subFacility), m_configuration(std::move(configuration))
{
}

Logger::Logger(LogLevel level, const std::string& facility, const std::string& subFacility)
    : m_level(level), m_facility(facility), m_subFacility(subFacility)
{
}

ILogger::LogLevel Logger::threshold() const
{
    return m_configuration ? m_configuration->getLogLevel(m_facility, m_subFacility) : m_level;
}

// A level passes when it is at or above the threshold: with Warning set, isInfo is false while
// isWarning and isError are true.
bool Logger::isTrace() const { return threshold() <= Trace; }
bool Logger::isDebug() const { return threshold() <= Debug; }
bool Logger::isInfo() const { return threshold() <= Info; }
bool Logger::isWarning() const { return threshold() <= Warning; }
bool Logger::isError() const { return threshold() <= Error; }
bool Logger::isSystem() const { return threshold() <= System; }

// Info with net, x and hello gives "[INFO] (net.x): hello"; an empty sub-facility drops the dot
// too. No line end is added.
std::ostream& Logger::createLogString(std::ostream& out, LogLevel level, const std::string& text) const
{
    // Indexed by the level's number, so the tags must stay in enumerator order. A level outside
    // the range gets no tag, but its text is still written.
    static const char* const TAGS[] = {"[TRACE] ", "[DEBUG] ", "[INFO] ", "[WARNING] ", "[ERROR] ", "[SYSTEM] "};
    if (level >= Trace && level <= System) {
        out << TAGS[level];
    }
    // Every line of the library's own sinks is made here: whatever a caller
    // passes (a Tolm answer, a registry entry), it stays one line, its
    // breaking bytes escaped.
    const auto put = [&out](const std::string& part) -> std::ostream& {
        return log_text::IsLineSafe(part) ? out << part : out << log_text::LineSafe(part);
    };
    out << '(';
    put(m_facility);
    if (!m_subFacility.empty()) {
        out << '.';
        put(m_subFacility);
    }
    out << "): ";
    put(text);
    return out;
}

std::int64_t Logger::getCurrentSystemTimeUSec()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Integer division drops the remainder: 1999 ns becomes 1 µs.
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1000);
}

}  // namespace tolmutil
