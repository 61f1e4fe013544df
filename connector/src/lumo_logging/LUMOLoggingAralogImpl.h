#ifndef LUMO_LOGGING_LUMOLOGGINGARALOGIMPL_H
#define LUMO_LOGGING_LUMOLOGGINGARALOGIMPL_H

#include "lumo_logging/LUMOLogger.h"
#include "lumo_logging/LUMOLoggingIf.h"

#include <memory>

namespace lumo_logging {

// The back end on the platform log. The logger is set once, by the first
// InitLogging or CreateLogger, and never replaced; without it every message is
// dropped.
class LUMOLoggingAralogImpl : public LUMOLoggingIf {
public:
    void InitLogging(const std::string& context, ELUMOLogLevel level) override;
    bool IsLoggingEnabled(ELUMOLogLevel level) override;
    void LogFatal(const std::string& text) override;
    void LogError(const std::string& text) override;
    void LogWarning(const std::string& text) override;
    void LogInfo(const std::string& text) override;
    void LogDebug(const std::string& text) override;
    void LogVerbose(const std::string& text) override;
    void CreateLogger(const std::string& context) override;

    // 0 to 6 pass unchanged; anything else is info.
    static ara::log::LogLevel ConvertLogLevel(ELUMOLogLevel level);

private:
    void Emit(ara::log::LogLevel level, const std::string& text);

    std::unique_ptr<LUMOLogger> mLogger;
};

}  // namespace lumo_logging

#endif
