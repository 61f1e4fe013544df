#ifndef TOLMUTIL_BMETRICSLOGGER_H
#define TOLMUTIL_BMETRICSLOGGER_H

#include <memory>
#include <string>

#include "tolmutil/Logger.h"
#include "tolmutil/LoggerConfiguration.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// The boot-metrics logger; in this system its output operations do nothing.
class TOLMUTIL_EXPORT BMetricsLogger : public Logger {
public:
    BMetricsLogger(LogLevel level, const std::string& facility, const std::string& subFacility);
    BMetricsLogger(std::shared_ptr<LoggerConfiguration> configuration, const std::string& facility,
                   const std::string& subFacility);

    void trace(const std::string& text) override;
    void debug(const std::string& text) override;
    void info(const std::string& text) override;
    void warning(const std::string& text) override;
    void error(const std::string& text) override;
    void system(const std::string& text) override;

    // Always empty: callers test the result before use.
    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& subFacility) const override;

    static void logRawBootmarker(const std::string& marker);
};

}  // namespace tolmutil

#endif
