#ifndef TOLMUTIL_LOGGERFACTORY_H
#define TOLMUTIL_LOGGERFACTORY_H

#include <memory>
#include <string>

#include "tolmutil/ILogger.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Makes the loggers of the Tolm components. Components built without a
// factory take the process-wide default, a null factory from library load
// on. Any thread may read and replace the default through the two
// operations below (the member itself is for them alone).
class TOLMUTIL_EXPORT LoggerFactory {
public:
    virtual ~LoggerFactory();

    virtual std::unique_ptr<ILogger> createLogger(const std::string& facility) = 0;

    // The default factory; when it was emptied, a new null factory becomes
    // the default first.
    static std::shared_ptr<LoggerFactory> getDefaultLoggerFactory();
    // An empty pointer is accepted.
    static void setDefaultLoggerFactory(std::shared_ptr<LoggerFactory> factory);

    static std::shared_ptr<LoggerFactory> defaultLoggerFactory;
};

}  // namespace tolmutil

#endif
