/*
 * Starts log entries with a stored prefix, which SetContext can replace for entries made
 * afterwards.
 */
#include "lumo_logging/LUMOSubLogger.h"

namespace lumo_logging {

LUMOSubLogger::LUMOSubLogger(const std::string& context) : mPrefix(context + ": ") {}

LUMOSubLogger::LUMOSubLogger(const std::string& first, const std::string& second)
    : mPrefix(first + second) {}

void LUMOSubLogger::SetContext(const std::string& context) {
    // Unlike the one-argument constructor this adds no colon: "Net" gives "Net ", not "Net: ".
    mPrefix = context + " ";
}

LUMOLogEntry LUMOSubLogger::SubEntry() const {
    return LUMOLogEntry(mPrefix);
}

LUMOLogEntry LUMOSubLogger::SubLog(const std::string& text) const {
    return LUMOLogEntry(mPrefix + text);
}

}  // namespace lumo_logging
