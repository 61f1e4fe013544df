#ifndef TOLMUTIL_AGGREGATELOGGER_H
#define TOLMUTIL_AGGREGATELOGGER_H

#include <memory>
#include <string>
#include <vector>

#include "tolmutil/ILogger.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Fans every message out to its loggers, in order, on the caller's thread;
// each applies its own level. A level is enabled when any logger enables it.
class TOLMUTIL_EXPORT AggregateLogger : public ILogger {
public:
    explicit AggregateLogger(const std::vector<std::shared_ptr<ILogger>>& loggers);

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
    std::vector<std::shared_ptr<ILogger>> m_loggers;
};

}  // namespace tolmutil

#endif
