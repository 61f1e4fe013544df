#ifndef LUMO_LOGGING_LUMOSUBLOGGER_H
#define LUMO_LOGGING_LUMOSUBLOGGER_H

#include "lumo_logging/LUMOLogEntry.h"

#include <string>

namespace lumo_logging {

// Composes log entries that begin with a component's fixed prefix, so that
// its lines can be told apart in the process's single log context. The
// caller logs the entries with the facade. Not shared between threads while
// SetContext may run.
class LUMOSubLogger {
public:
    // No prefix.
    LUMOSubLogger() = default;
    // Prefix: context followed by ": ".
    explicit LUMOSubLogger(const std::string& context);
    // Prefix: first immediately followed by second.
    LUMOSubLogger(const std::string& first, const std::string& second);

    // Prefix: context followed by a single blank.
    void SetContext(const std::string& context);

    // An entry holding the prefix, to be appended to.
    LUMOLogEntry SubEntry() const;
    // An entry holding the prefix followed by text.
    LUMOLogEntry SubLog(const std::string& text) const;

private:
    std::string mPrefix;
};

}  // namespace lumo_logging

#endif
