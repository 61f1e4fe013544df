#ifndef TOLMUTIL_QUEUEDTHREADEDLOGGER_H
#define TOLMUTIL_QUEUEDTHREADEDLOGGER_H

#include <memory>
#include <string>

#include "tolmutil/ILogger.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Moves the writing of each enabled message onto an executor: the caller
// pays for the level query and a copy of the text. Any thread may log; over
// a single-thread executor the wrapped logger is called from its worker
// only, in the order of the calls. A queued message keeps the wrapped logger
// alive until it has run; stopAndClear() on the executor drops it unwritten.
class TOLMUTIL_EXPORT QueuedThreadedLogger : public ILogger {
public:
    QueuedThreadedLogger(std::shared_ptr<ILogger> logger, std::shared_ptr<ITaskExecutor> executor);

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

private:
    void enqueue(bool enabled, void (ILogger::*write)(const std::string&), const std::string& text);

    std::shared_ptr<ILogger> m_logger;
    std::shared_ptr<ITaskExecutor> m_executor;
};

}  // namespace tolmutil

#endif
