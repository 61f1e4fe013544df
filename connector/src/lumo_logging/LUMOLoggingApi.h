#ifndef LUMO_LOGGING_LUMOLOGGINGAPI_H
#define LUMO_LOGGING_LUMOLOGGINGAPI_H

#include "lumo_logging/LUMOLoggingAralogImpl.h"
#include "lumo_logging/LUMOLoggingExport.h"

#include <memory>

namespace lumo_logging {

// The process-wide object; forwards every operation to its back end.
class LUMOLoggingApi : public LUMOLoggingIf {
public:
    LUMOLoggingApi();
    void InitLogging(const std::string& context, ELUMOLogLevel level) override;
    bool IsLoggingEnabled(ELUMOLogLevel level) override;
    void LogFatal(const std::string& text) override;
    void LogError(const std::string& text) override;
    void LogWarning(const std::string& text) override;
    void LogInfo(const std::string& text) override;
    void LogDebug(const std::string& text) override;
    void LogVerbose(const std::string& text) override;
    void CreateLogger(const std::string& context) override;

private:
    std::unique_ptr<LUMOLoggingAralogImpl> mImpl;
};

// The one accessor of the process-wide object. Exported like the facade, so
// that a process has one object whichever deliverable asks first.
LUMO_LOGGING_EXPORT LUMOLoggingIf& ProcessLogging();

}  // namespace lumo_logging

#endif
