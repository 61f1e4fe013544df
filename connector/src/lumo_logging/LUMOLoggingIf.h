/*
 * Sets the operations that the process-wide logging object and its platform back end both
 * implement, so that one can forward to the other call by call. Messages arrive as finished
 * strings, so a caller can ask IsLoggingEnabled before building a costly one.
 */
#ifndef LUMO_LOGGING_LUMOLOGGINGIF_H
#define LUMO_LOGGING_LUMOLOGGINGIF_H

#include "lumo_logging/LUMOLogging.h"

#include <string>

namespace lumo_logging {

// The facade's back end.
class LUMOLoggingIf {
public:
    virtual ~LUMOLoggingIf() = default;
    virtual void InitLogging(const std::string& context, ELUMOLogLevel level) = 0;
    virtual bool IsLoggingEnabled(ELUMOLogLevel level) = 0;
    virtual void LogFatal(const std::string& text) = 0;
    virtual void LogError(const std::string& text) = 0;
    virtual void LogWarning(const std::string& text) = 0;
    virtual void LogInfo(const std::string& text) = 0;
    virtual void LogDebug(const std::string& text) = 0;
    virtual void LogVerbose(const std::string& text) = 0;
    virtual void CreateLogger(const std::string& context) = 0;
};

}  // namespace lumo_logging

#endif
