/*
 * Writes log lines to files through Poco, with one channel for each path string, however many
 * loggers use it. A FileLogger tests the level, has the line built and hands it to its
 * implementation object, which sub-facility loggers share with their parent. That object looks its
 * channel up again at each write, so loggers that outlive shutdown() drop their lines until a new
 * logger is constructed for the path. The first Poco file error silences the object for good.
 */
#include "tolmutil/FileLogger.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "StandardStreams.h"

namespace tolmutil {

// The file of one path and the Poco logger of one facility. The channel map
// and the Poco loggers are process-wide; every use of them takes
// channelsMutex(), since a Poco logger's channel is set on each write and
// two threads logging at once would otherwise swap it under each other.
class FileLogger::FileLoggerImpl {
public:
    FileLoggerImpl(const std::string& path, const std::string& loggerName);

    // Takes channelsMutex() itself, so the caller must not hold it.
    void logToFile(LogLevel level, const std::string& line);
    // Relaxed order is enough, as the flag guards no other data: a thread that sees it late only
    // tries one more write.
    bool failed() const { return m_failed.load(std::memory_order_relaxed); }

    static std::map<std::string, Poco::AutoPtr<Poco::Channel>> openChannels;
    static std::mutex& channelsMutex();

private:
    void reportFailure(const char* what, const Poco::Exception& exception);

    // Names the file and is also the key into openChannels.
    std::string m_path;
    std::string m_loggerName;
    // Read by every logging thread, set by the first that fails.
    std::atomic<bool> m_failed;
};

std::map<std::string, Poco::AutoPtr<Poco::Channel>> FileLogger::FileLoggerImpl::openChannels;

std::mutex& FileLogger::FileLoggerImpl::channelsMutex()
{
    static std::mutex mutex;
    return mutex;
}

FileLogger::FileLoggerImpl::FileLoggerImpl(const std::string& path, const std::string& loggerName)
    : m_path(path), m_loggerName(loggerName), m_failed(false)
{
    // Held over both lookup and insertion, so two loggers constructed at once for one path cannot
    // each make a channel for it.
    std::lock_guard<std::mutex> lock(channelsMutex());
    const auto found = openChannels.find(m_path);
    if (found != openChannels.end() && !found->second.isNull()) {
        return;
    }
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
    file->setProperty("path", m_path);
    // The file rolls over at 10 MB and one old file is kept, so a path takes up roughly 20 MB at
    // most.
    file->setProperty("rotation", "10 M");
    // Lines may stay in the buffer until it fills or the channel is closed, so shutdown() has to
    // run for the last ones to be sure of reaching the file.
    file->setProperty("flush", "false");
    file->setProperty("purgeCount", "1");
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter);
    formatter->setProperty("pattern", " %Y-%m-%d %H:%M:%S.%F %s: %t");
    // The formatting channel holds its own references to the formatter and the file channel, so
    // both outlive the local pointers.
    openChannels[m_path] = new Poco::FormattingChannel(formatter, file);
}

void FileLogger::FileLoggerImpl::logToFile(LogLevel level, const std::string& line)
{
    if (failed()) {
        return;
    }
    // Indexed by the level's value, so the entries must keep the enum's order from Trace to
    // System. System shares the error priority.
    static const Poco::Message::Priority PRIORITIES[] = {
        Poco::Message::PRIO_TRACE,   Poco::Message::PRIO_DEBUG, Poco::Message::PRIO_INFORMATION,
        Poco::Message::PRIO_WARNING, Poco::Message::PRIO_ERROR, Poco::Message::PRIO_ERROR,
    };
    // A level outside the table is written as an error instead of reading past its end.
    Poco::Message message("", line, level >= Trace && level <= System ? PRIORITIES[level] : Poco::Message::PRIO_ERROR);
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    message.setThread(thread.str());
    try {
        std::lock_guard<std::mutex> lock(channelsMutex());
        Poco::Logger& logger = Poco::Logger::get(m_loggerName);
        // The level was tested in log() already. Poco gives a new logger the level of its parent,
        // which could filter the line a second time.
        logger.setLevel(Poco::Message::PRIO_TRACE);
        const auto found = openChannels.find(m_path);
        if (found == openChannels.end() || found->second.isNull()) {
            // shutdown() has emptied the map and no logger for this path has been constructed
            // since, so the line is dropped.
            return;
        }
        // Loggers of one facility share this Poco logger even when their paths differ, so it may
        // still point at another file.
        logger.setChannel(found->second);
        logger.log(message);
    } catch (const Poco::FileNotFoundException& e) {
        // The lock ended with the try block, so reporting does not hold up other loggers.
        reportFailure("FileLogging failed: Could not find file (", e);
    } catch (const Poco::OpenFileException& e) {
        reportFailure("FileLogging failed: Could not open file (", e);
    } catch (const Poco::FileAccessDeniedException& e) {
        reportFailure("FileLogging failed: Could not access file (", e);
    } catch (const Poco::FileException& e) {
        // Base class of the three above, so it must come last. Poco exceptions outside this family
        // reach the caller.
        reportFailure("FileLogging failed: file exception (", e);
    }
}

void FileLogger::FileLoggerImpl::reportFailure(const char* what, const Poco::Exception& exception)
{
    // Only the first failing thread reports.
    if (!m_failed.exchange(true)) {
        std::ostringstream line;
        // Closes the parenthesis that the prefix opens: "Could not open file (" with path a.log
        // gives "Could not open file (a.log): " and then Poco's message.
        line << what << m_path << "): " << exception.message() << '\n';
        writeLines(standardOutput(), line.str());
    }
}

FileLogger::FileLogger(LogLevel level, const std::string& facility, const std::string& filePath)
    : Logger(level, facility, ""), m_impl(std::make_shared<FileLoggerImpl>(filePath, facility))
{
}

namespace {
// Called from the initializer list, so a null configuration throws before the base class receives
// it.
std::shared_ptr<LoggerConfiguration> required(std::shared_ptr<LoggerConfiguration> configuration)
{
    if (!configuration) {
        throw std::runtime_error("Trying to construct FileLogger from nullptr LoggerConfiguration");
    }
    return configuration;
}
}  // namespace

FileLogger::FileLogger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility)
    : Logger(required(std::move(configuration)), facility, "")
{
    // Read through the member, as the parameter has been moved from. The path is taken once, here:
    // setting it in the configuration later does not give this logger a file.
    if (m_configuration->filePath.isSet()) {
        m_impl = std::make_shared<FileLoggerImpl>(m_configuration->filePath.getValue(), facility);
    }
}

// Sharing the parent's implementation also shares its failure flag and Poco logger: once either
// fails to write, both fall silent.
FileLogger::FileLogger(const FileLogger& parent, const std::string& subFacility)
    : Logger(parent.m_configuration, parent.m_facility, subFacility), m_impl(parent.m_impl)
{
    m_level = parent.m_level;
}

// Tests for failure before the line is built, to save the formatting; logToFile() tests again
// because another thread may fail in between.
void FileLogger::log(LogLevel level, bool enabled, const std::string& text) const
{
    // A logger from a configuration without a file path has nowhere to write.
    if (!enabled || !m_impl || m_impl->failed()) {
        return;
    }
    std::ostringstream line;
    createLogString(line, level, text);
    m_impl->logToFile(level, line.str());
}

void FileLogger::trace(const std::string& text) { log(Trace, isTrace(), text); }
void FileLogger::debug(const std::string& text) { log(Debug, isDebug(), text); }
void FileLogger::info(const std::string& text) { log(Info, isInfo(), text); }
void FileLogger::warning(const std::string& text) { log(Warning, isWarning(), text); }
void FileLogger::error(const std::string& text) { log(Error, isError(), text); }
void FileLogger::system(const std::string& text) { log(System, isSystem(), text); }

std::shared_ptr<ILogger> FileLogger::getSubFacilityLogger(const std::string& subFacility) const
{
    return std::shared_ptr<FileLogger>(new FileLogger(*this, subFacility));
}

void FileLogger::shutdown()
{
    std::lock_guard<std::mutex> lock(FileLoggerImpl::channelsMutex());
    // The Poco loggers still hold the channels they wrote to last, so
    // dropping our references alone would leave the files open and the
    // unflushed lines unwritten.
    for (auto& entry : FileLoggerImpl::openChannels) {
        if (!entry.second.isNull()) {
            entry.second->close();
        }
    }
    // With the entries gone, a later write finds no channel, where a closed one would open its
    // file again.
    FileLoggerImpl::openChannels.clear();
}

FileLoggerFactory::FileLoggerFactory(const std::string& filePath, ILogger::LogLevel level)
    : m_path(filePath), m_level(level)
{
}

FileLoggerFactory::FileLoggerFactory(std::shared_ptr<LoggerConfiguration> configuration)
    : m_level(ILogger::Trace), m_configuration(std::move(configuration))
{
}

std::unique_ptr<ILogger> FileLoggerFactory::createLogger(const std::string& facility)
{
    // A configuration takes precedence, and m_level and m_path are then not read.
    if (m_configuration) {
        return std::make_unique<FileLogger>(m_configuration, facility);
    }
    return std::make_unique<FileLogger>(m_level, facility, m_path);
}

}  // namespace tolmutil
