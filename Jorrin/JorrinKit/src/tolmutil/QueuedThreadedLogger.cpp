/*
 * Puts a task executor in front of another logger: each message becomes a task that writes it to
 * the wrapped logger. The level is tested in the calling thread, so a message of a disabled level
 * costs no task. Level queries go directly to the wrapped logger.
 */
#include "tolmutil/QueuedThreadedLogger.h"

#include <utility>

#include "tolmutil/Task.h"

namespace tolmutil {

QueuedThreadedLogger::QueuedThreadedLogger(std::shared_ptr<ILogger> logger, std::shared_ptr<ITaskExecutor> executor)
    : m_logger(std::move(logger)), m_executor(std::move(executor))
{
}

void QueuedThreadedLogger::enqueue(bool enabled, void (ILogger::*write)(const std::string&), const std::string& text)
{
    if (!enabled) {
        return;
    }
    // The task holds its own reference to the logger and its own copy of the text, because it may
    // run after the caller's string or this object is gone.
    m_executor->add(Task([logger = m_logger, write, text]() { ((*logger).*write)(text); }, nullptr));
}

void QueuedThreadedLogger::trace(const std::string& text) { enqueue(m_logger->isTrace(), &ILogger::trace, text); }
void QueuedThreadedLogger::debug(const std::string& text) { enqueue(m_logger->isDebug(), &ILogger::debug, text); }
void QueuedThreadedLogger::info(const std::string& text) { enqueue(m_logger->isInfo(), &ILogger::info, text); }
void QueuedThreadedLogger::warning(const std::string& text) { enqueue(m_logger->isWarning(), &ILogger::warning, text); }
void QueuedThreadedLogger::error(const std::string& text) { enqueue(m_logger->isError(), &ILogger::error, text); }
void QueuedThreadedLogger::system(const std::string& text) { enqueue(m_logger->isSystem(), &ILogger::system, text); }

bool QueuedThreadedLogger::isTrace() const { return m_logger->isTrace(); }
bool QueuedThreadedLogger::isDebug() const { return m_logger->isDebug(); }
bool QueuedThreadedLogger::isInfo() const { return m_logger->isInfo(); }
bool QueuedThreadedLogger::isWarning() const { return m_logger->isWarning(); }
bool QueuedThreadedLogger::isError() const { return m_logger->isError(); }
bool QueuedThreadedLogger::isSystem() const { return m_logger->isSystem(); }

// The new logger shares this executor, so messages of the sub-facility pass through the same one.
std::shared_ptr<ILogger> QueuedThreadedLogger::getSubFacilityLogger(const std::string& subFacility) const
{
    return std::make_shared<QueuedThreadedLogger>(m_logger->getSubFacilityLogger(subFacility), m_executor);
}

}  // namespace tolmutil
