/*
 * Forwards log calls to a wrapped ILogger and lets a line be assembled piece by piece in a
 * LogEntry, whose write() hands the gathered text to the logger as one call at the entry's level.
 * The wrapped pointer may be empty: text calls then do nothing, level queries answer false, and
 * sub-facility loggers wrap an empty pointer too.
 */
#include "tolmutil/StreamingLogger.h"

#include <utility>

namespace tolmutil {

// The text gathered so far moves along with the logger, so the new entry carries the line on.
StreamingLogger::LogEntry::LogEntry(LogEntry&& other) noexcept
    : m_logger(std::move(other.m_logger)),
      m_level(other.m_level),
      m_stream(std::move(other.m_stream)),
      m_separator(std::move(other.m_separator))
{
}

void StreamingLogger::LogEntry::write() noexcept
{
    // Runs in a destructor, which must not throw: a logger that fails loses
    // the line.
    try {
        // Neither pointer is checked in here, so an entry needs both its stream and its logger
        // when this is called.
        const std::string text = m_stream->str();
        switch (m_level) {
        case Trace: m_logger->trace(text); break;
        case Debug: m_logger->debug(text); break;
        case Info: m_logger->info(text); break;
        case Warning: m_logger->warning(text); break;
        case Error: m_logger->error(text); break;
        case System: m_logger->system(text); break;
        }
    } catch (...) {
    }
}

StreamingLogger::LogEntry& StreamingLogger::LogEntry::operator<<(const std::vector<std::string>& values)
{
    // The separator goes between elements only: "a", "b", "c" with ", " gives "a, b, c". An empty
    // vector, or an entry without a stream, adds nothing.
    if (m_stream && !values.empty()) {
        *m_stream << values.front();
        for (std::size_t i = 1; i < values.size(); ++i) {
            *m_stream << m_separator << values[i];
        }
    }
    return *this;
}

StreamingLogger::LogEntry& StreamingLogger::LogEntry::withSeparator(const std::string& separator)
{
    // Read when a vector is streamed, so it must be set before the vector it is meant for.
    m_separator = separator;
    return *this;
}

StreamingLogger::StreamingLogger(std::shared_ptr<ILogger> logger) : m_logger(std::move(logger)) {}

// Built over an empty pointer, the logger stays silent rather than crashing.
void StreamingLogger::trace(const std::string& text) { if (m_logger) m_logger->trace(text); }
void StreamingLogger::debug(const std::string& text) { if (m_logger) m_logger->debug(text); }
void StreamingLogger::info(const std::string& text) { if (m_logger) m_logger->info(text); }
void StreamingLogger::warning(const std::string& text) { if (m_logger) m_logger->warning(text); }
void StreamingLogger::error(const std::string& text) { if (m_logger) m_logger->error(text); }
void StreamingLogger::system(const std::string& text) { if (m_logger) m_logger->system(text); }

bool StreamingLogger::isTrace() const { return m_logger && m_logger->isTrace(); }
bool StreamingLogger::isDebug() const { return m_logger && m_logger->isDebug(); }
bool StreamingLogger::isInfo() const { return m_logger && m_logger->isInfo(); }
bool StreamingLogger::isWarning() const { return m_logger && m_logger->isWarning(); }
bool StreamingLogger::isError() const { return m_logger && m_logger->isError(); }
bool StreamingLogger::isSystem() const { return m_logger && m_logger->isSystem(); }

std::shared_ptr<ILogger> StreamingLogger::getSubFacilityLogger(const std::string& subFacility) const
{
    // The same streaming wrapper, seen through the base interface.
    return getSubFacilityStreamingLogger(subFacility);
}

std::shared_ptr<StreamingLogger> StreamingLogger::getSubFacilityStreamingLogger(const std::string& subFacility) const
{
    return std::make_shared<StreamingLogger>(m_logger ? m_logger->getSubFacilityLogger(subFacility) : nullptr);
}

}  // namespace tolmutil
