#ifndef SARVIND_SVNDLOGWRAPPER_H
#define SARVIND_SVNDLOGWRAPPER_H

#include "lumo_logging/LUMOLogEntry.h"

#include <string>

namespace sarvind {

// Static forwarders of the token service's classes onto the logging facade:
// each passes its argument unchanged at error (LogE), info (LogI) or debug
// (LogD) level. Any thread.
class SVNDLogWrapper {
public:
    SVNDLogWrapper() = delete;

    static void LogE(const std::string& text);
    static void LogE(const lumo_logging::LUMOLogEntry& entry);
    static void LogI(const std::string& text);
    static void LogI(const lumo_logging::LUMOLogEntry& entry);
    static void LogD(const std::string& text);
    static void LogD(const lumo_logging::LUMOLogEntry& entry);
};

}  // namespace sarvind

#endif
