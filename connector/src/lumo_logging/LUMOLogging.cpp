#include "lumo_logging/LUMOLogging.h"

#include "lumo_logging/LUMOLoggingApi.h"

namespace lumo_logging {

namespace {

// The level test comes first on every call, so a disabled level costs one
// enabled-test and no platform stream.
template <typename Emit>
void LogAt(ELUMOLogLevel level, Emit emit) {
    LUMOLoggingIf& logging = ProcessLogging();
    if (logging.IsLoggingEnabled(level)) {
        emit(logging);
    }
}

}  // namespace

void LUMOLogging::InitLogging(const std::string& context) {
    InitLogging(context, ELUMOLogLevel::kDebug);
}

void LUMOLogging::InitLogging(const std::string& context, ELUMOLogLevel level) {
    ProcessLogging().InitLogging(context, level);
}

void LUMOLogging::CreateLogger(const std::string& context) {
    ProcessLogging().CreateLogger(context);
}

void LUMOLogging::LogFatal(const std::string& text) {
    LogAt(ELUMOLogLevel::kFatal, [&](LUMOLoggingIf& l) { l.LogFatal(text); });
}

void LUMOLogging::LogError(const std::string& text) {
    LogAt(ELUMOLogLevel::kError, [&](LUMOLoggingIf& l) { l.LogError(text); });
}

void LUMOLogging::LogWarning(const std::string& text) {
    LogAt(ELUMOLogLevel::kWarning, [&](LUMOLoggingIf& l) { l.LogWarning(text); });
}

void LUMOLogging::LogInfo(const std::string& text) {
    LogAt(ELUMOLogLevel::kInfo, [&](LUMOLoggingIf& l) { l.LogInfo(text); });
}

void LUMOLogging::LogDebug(const std::string& text) {
    LogAt(ELUMOLogLevel::kDebug, [&](LUMOLoggingIf& l) { l.LogDebug(text); });
}

void LUMOLogging::LogVerbose(const std::string& text) {
    LogAt(ELUMOLogLevel::kVerbose, [&](LUMOLoggingIf& l) { l.LogVerbose(text); });
}

void LUMOLogging::LogFatal(const LUMOLogEntry& entry) {
    LogFatal(entry.Get());
}

void LUMOLogging::LogError(const LUMOLogEntry& entry) {
    LogError(entry.Get());
}

void LUMOLogging::LogWarning(const LUMOLogEntry& entry) {
    LogWarning(entry.Get());
}

void LUMOLogging::LogInfo(const LUMOLogEntry& entry) {
    LogInfo(entry.Get());
}

void LUMOLogging::LogDebug(const LUMOLogEntry& entry) {
    LogDebug(entry.Get());
}

void LUMOLogging::LogVerbose(const LUMOLogEntry& entry) {
    LogVerbose(entry.Get());
}

}  // namespace lumo_logging
