/*
 * Hands debug and info texts unchanged to LUMOLogging, on the thread that makes the call.
 */
#include "sarvind/SVNDLogging.h"

#include "lumo_logging/LUMOLogging.h"

namespace sarvind {

void SVNDLogging::LogDebugThread(const std::string& text) {
    lumo_logging::LUMOLogging::LogDebug(text);
}

void SVNDLogging::LogInfoThread(const std::string& text) {
    lumo_logging::LUMOLogging::LogInfo(text);
}

}  // namespace sarvind
