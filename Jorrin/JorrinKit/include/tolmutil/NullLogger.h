#ifndef TOLMUTIL_NULLLOGGER_H
#define TOLMUTIL_NULLLOGGER_H

#include <memory>
#include <string>

#include "tolmutil/Logger.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Discards everything. Trace, debug and info answer false; warning, error
// and system answer from the empty configuration (Info), so true: callers
// that ask first still build those messages, which are then dropped.
class TOLMUTIL_EXPORT NullLogger : public Logger {
public:
    NullLogger();

    void trace(const std::string& text) override;
    void debug(const std::string& text) override;
    void info(const std::string& text) override;
    void warning(const std::string& text) override;
    void error(const std::string& text) override;
    void system(const std::string& text) override;

    bool isTrace() const override;
    bool isDebug() const override;
    bool isInfo() const override;

    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& subFacility) const override;
};

class TOLMUTIL_EXPORT NullLoggerFactory : public LoggerFactory {
public:
    std::unique_ptr<ILogger> createLogger(const std::string& facility) override;
};

}  // namespace tolmutil

#endif
