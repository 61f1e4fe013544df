/*
 * Forwards each call to the LUMOLogging function of the matching level (LogE to error, LogI to
 * info, LogD to debug), with one overload for finished text and one for an entry built by
 * streaming.
 */
#include "sarvind/SVNDLogWrapper.h"

#include "lumo_logging/LUMOLogging.h"

namespace sarvind {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

void SVNDLogWrapper::LogE(const std::string& text) {
    LUMOLogging::LogError(text);
}

void SVNDLogWrapper::LogE(const LUMOLogEntry& entry) {
    LUMOLogging::LogError(entry);
}

void SVNDLogWrapper::LogI(const std::string& text) {
    LUMOLogging::LogInfo(text);
}

void SVNDLogWrapper::LogI(const LUMOLogEntry& entry) {
    LUMOLogging::LogInfo(entry);
}

void SVNDLogWrapper::LogD(const std::string& text) {
    LUMOLogging::LogDebug(text);
}

void SVNDLogWrapper::LogD(const LUMOLogEntry& entry) {
    LUMOLogging::LogDebug(entry);
}

}  // namespace sarvind
