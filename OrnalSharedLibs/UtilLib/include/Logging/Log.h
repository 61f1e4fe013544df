#ifndef ORNAL_LOGGING_LOG_H
#define ORNAL_LOGGING_LOG_H

// Framework logging on top of Poco: one process-wide level, a line prefix
// with the UTC time and the Poco thread id, and (after ConfigureLogging) a
// compound channel whose OEMLogOutputChannel hands every line to the host.
//
// A log statement tests the level first, so a disabled statement costs one
// comparison:
//   ORNAL_LOG_ERROR("doQueueSizeLog" << ": Message queue size exceeds max upper threshold: " << n);
// writes "<time> [tid:   7 ]Error: doQueueSizeLog: Message ...".
//
// Any thread may log. Code that runs inside the forwarding to the host (the
// OEM dispatcher's log call) must not log through the framework.

#include <Poco/AutoPtr.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <streambuf>
#include <string>

namespace Logging {

class CompoundLogChannel;

class Log {
public:
    // The framework logger: the one given to SetLogger, else Poco's root.
    static Poco::Logger& Logger();
    static int GetLogLevel();
    // priority <= level of Logger().
    static bool IsLogLevelActive(Poco::Message::Priority priority);
    static void SetLogger(Poco::AutoPtr<Poco::Logger>& logger, bool useRememberedLevel);
    // Sets and remembers the level and writes a fatal line naming it.
    static void SetLogLevel(Poco::Message::Priority priority, std::string const& component);
    // The first call installs the compound channel with the OEM output channel
    // on the root logger; every call writes the current level.
    static void ConfigureLogging(std::string const& component);
    static Poco::AutoPtr<CompoundLogChannel> GetCompoundLogChannel();
    // "Fatal" ... "Trace", "unknown" for any other value.
    static std::string logLevelToString(Poco::Message::Priority priority);
    // The tag a statement writes after the prefix: "Fatal: " ... "Trace: ",
    // empty for any other value.
    static const char* logLevelTag(Poco::Message::Priority priority);

    // Component identifiers of the framework's programs.
    static std::string getComponentIdent_SR();
    static std::string getComponentIdent_CS();
    static std::string getComponentIdent_MockService();
    static std::string getComponentIdent_HmiSimu();
    static std::string getComponentIdent_SystemServiceProv();
};

// A stream whose text becomes one message of its priority on its logger
// when the stream ends: the text up to its last line break (what follows
// that was never ended and is dropped), without the line breaks before and
// after it. Line breaks inside the text stay in the message, and the
// framework's output channel writes them escaped: one stream is one line,
// whatever text a caller puts into it.
class LogStream : public Poco::LogStream {
public:
    LogStream(Poco::Logger& logger, Poco::Message::Priority priority);
    ~LogStream() override;
    // Writes the line prefix: "%H:%M:%S.%i " in UTC, then, on a Poco thread,
    // "tid:" with the Poco thread id right-aligned in 4 columns and a blank.
    // File and line are accepted and not written.
    LogStream& addDefaultOutput(char const* file, int line);

private:
    // The stream's buffer in place of Poco's: it gathers the text a string
    // rather than a character at a time, and makes the message from one kept
    // per thread instead of asking the system for the process and thread ids
    // again. The priority is the one given at construction (the framework
    // never uses the base's priority setters, which act on Poco's buffer
    // only).
    class LineBuffer : public std::streambuf {
    public:
        LineBuffer(Poco::Logger& logger, Poco::Message::Priority priority);
        // Logs the ended text as one message (see LogStream).
        void finish() noexcept;

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(char const* text, std::streamsize count) override;

    private:
        Poco::Logger& m_logger;
        Poco::Message::Priority m_priority;
        std::string m_text;
    };

    LineBuffer m_lineBuffer;
};

// Replaces text with the current time as the line prefix writes it.
void getTimeStampString(std::string& text);

}  // namespace Logging

#define ORNAL_LOG(priority, expression)                                                         \
    do {                                                                                        \
        if (::Logging::Log::IsLogLevelActive(priority)) {                                       \
            ::Logging::LogStream ornalLogStream_(::Logging::Log::Logger(), priority);           \
            ornalLogStream_.addDefaultOutput(__FILE__, __LINE__)                                \
                << ::Logging::Log::logLevelTag(priority) << expression << '\n';                 \
        }                                                                                       \
    } while (false)

#define ORNAL_LOG_FATAL(expression) ORNAL_LOG(::Poco::Message::PRIO_FATAL, expression)
#define ORNAL_LOG_CRITICAL(expression) ORNAL_LOG(::Poco::Message::PRIO_CRITICAL, expression)
#define ORNAL_LOG_ERROR(expression) ORNAL_LOG(::Poco::Message::PRIO_ERROR, expression)
#define ORNAL_LOG_WARNING(expression) ORNAL_LOG(::Poco::Message::PRIO_WARNING, expression)
#define ORNAL_LOG_NOTICE(expression) ORNAL_LOG(::Poco::Message::PRIO_NOTICE, expression)
#define ORNAL_LOG_INFO(expression) ORNAL_LOG(::Poco::Message::PRIO_INFORMATION, expression)
#define ORNAL_LOG_DEBUG(expression) ORNAL_LOG(::Poco::Message::PRIO_DEBUG, expression)
#define ORNAL_LOG_TRACE(expression) ORNAL_LOG(::Poco::Message::PRIO_TRACE, expression)

#endif
