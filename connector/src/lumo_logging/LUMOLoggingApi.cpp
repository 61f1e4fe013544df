/*
 * Passes each logging call unchanged to the one implementation object it creates and owns. Levels
 * are not tested here, so callers check IsLoggingEnabled themselves or leave it to the
 * implementation.
 */
#include "lumo_logging/LUMOLoggingApi.h"

namespace lumo_logging {

LUMOLoggingApi::LUMOLoggingApi() : mImpl(std::make_unique<LUMOLoggingAralogImpl>()) {}

void LUMOLoggingApi::InitLogging(const std::string& context, ELUMOLogLevel level) {
    mImpl->InitLogging(context, level);
}

bool LUMOLoggingApi::IsLoggingEnabled(ELUMOLogLevel level) {
    return mImpl->IsLoggingEnabled(level);
}

void LUMOLoggingApi::LogFatal(const std::string& text) {
    mImpl->LogFatal(text);
}

void LUMOLoggingApi::LogError(const std::string& text) {
    mImpl->LogError(text);
}

void LUMOLoggingApi::LogWarning(const std::string& text) {
    mImpl->LogWarning(text);
}

void LUMOLoggingApi::LogInfo(const std::string& text) {
    mImpl->LogInfo(text);
}

void LUMOLoggingApi::LogDebug(const std::string& text) {
    mImpl->LogDebug(text);
}

void LUMOLoggingApi::LogVerbose(const std::string& text) {
    mImpl->LogVerbose(text);
}

void LUMOLoggingApi::CreateLogger(const std::string& context) {
    mImpl->CreateLogger(context);
}

// The instance is built on the first call, which the language makes thread-safe, so code running
// in another static's constructor can already log through it.
LUMOLoggingIf& ProcessLogging() {
    static LUMOLoggingApi instance;
    return instance;
}

}  // namespace lumo_logging
