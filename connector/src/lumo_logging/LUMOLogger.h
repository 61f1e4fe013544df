#ifndef LUMO_LOGGING_LUMOLOGGER_H
#define LUMO_LOGGING_LUMOLOGGER_H

#include "ara/log/logging.h"

#include <string>

namespace lumo_logging {

// Holds the platform logger of one context. The platform owns that logger;
// destroying this object leaves it alone.
class LUMOLogger {
public:
    explicit LUMOLogger(const std::string& context);
    ara::log::Logger& GetLogger() const;

private:
    ara::log::Logger& mLogger;
};

}  // namespace lumo_logging

#endif
