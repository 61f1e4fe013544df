#ifndef TOLMUTIL_STREAMINGLOGGER_H
#define TOLMUTIL_STREAMINGLOGGER_H

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tolmutil/ILogger.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Stream-style log statements over any logger:
//     logger.logWarning() << "queue full: " << n << " entries for " << key;
// The entry asks the level once; when it is disabled the entry holds no
// stream, each insertion is a null test and no text is built. When enabled,
// the whole text goes to the wrapped logger as the statement ends. Adds no
// lock: thread safety is that of the wrapped logger.
class TOLMUTIL_EXPORT StreamingLogger : public ILogger {
public:
    // One log statement; used by the thread that made it.
    class TOLMUTIL_EXPORT LogEntry {
    public:
        LogEntry(std::shared_ptr<ILogger> logger, LogLevel level)
            : m_logger(std::move(logger)), m_level(level), m_separator(",")
        {
            if (m_logger) {
                m_stream = std::make_unique<std::ostringstream>();
            }
        }
        LogEntry(LogEntry&& other) noexcept;
        LogEntry(const LogEntry&) = delete;
        LogEntry& operator=(const LogEntry&) = delete;
        LogEntry& operator=(LogEntry&&) = delete;
        // Hands the collected text to the logger at the entry's level. Inline,
        // so that a disabled statement costs no call into the library.
        ~LogEntry()
        {
            if (m_stream && m_logger) {
                write();
            }
        }

        template <typename T>
        LogEntry& operator<<(const T& value)
        {
            if (m_stream) {
                *m_stream << value;
            }
            return *this;
        }

        // The elements with the separator between each two.
        LogEntry& operator<<(const std::vector<std::string>& values);

        LogEntry& withSeparator(const std::string& separator);

    private:
        void write() noexcept;

        std::shared_ptr<ILogger> m_logger;
        LogLevel m_level;
        std::unique_ptr<std::ostringstream> m_stream;
        std::string m_separator;
    };

    explicit StreamingLogger(std::shared_ptr<ILogger> logger);

    void trace(const std::string& text) override;
    void debug(const std::string& text) override;
    void info(const std::string& text) override;
    void warning(const std::string& text) override;
    void error(const std::string& text) override;
    void system(const std::string& text) override;

    bool isTrace() const override;
    bool isDebug() const override;
    bool isInfo() const override;
    bool isWarning() const override;
    bool isError() const override;
    bool isSystem() const override;

    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& subFacility) const override;
    std::shared_ptr<StreamingLogger> getSubFacilityStreamingLogger(const std::string& subFacility) const;

    // An entry that writes at the level, or one without a stream when the
    // level is disabled. Inline, like the entry's constructor and destructor:
    // a disabled statement is one level query and a few null tests.
    LogEntry logTrace() const { return entry(m_logger && m_logger->isTrace(), Trace); }
    LogEntry logDebug() const { return entry(m_logger && m_logger->isDebug(), Debug); }
    LogEntry logInfo() const { return entry(m_logger && m_logger->isInfo(), Info); }
    LogEntry logWarning() const { return entry(m_logger && m_logger->isWarning(), Warning); }
    LogEntry logError() const { return entry(m_logger && m_logger->isError(), Error); }
    LogEntry logSystem() const { return entry(m_logger && m_logger->isSystem(), System); }

private:
    LogEntry entry(bool enabled, LogLevel level) const
    {
        return enabled ? LogEntry(m_logger, level) : LogEntry(nullptr, level);
    }

    std::shared_ptr<ILogger> m_logger;
};

}  // namespace tolmutil

#endif
