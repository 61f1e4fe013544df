/*
 * Sends log text to the ara::log platform under a single logger. InitLogging registers the
 * application and its level with the platform, and it or CreateLogger makes the logger. The six
 * Log methods differ only in the platform level they hand to Emit, which writes the text if a
 * logger exists.
 */
#include "lumo_logging/LUMOLoggingAralogImpl.h"

namespace lumo_logging {

ara::log::LogLevel LUMOLoggingAralogImpl::ConvertLogLevel(ELUMOLogLevel level) {
    const auto value = static_cast<std::uint8_t>(level);
    if (value <= static_cast<std::uint8_t>(ELUMOLogLevel::kVerbose)) {
        // The cast keeps the number, so both enums must number their levels alike.
        return static_cast<ara::log::LogLevel>(value);
    }
    return ara::log::LogLevel::kInfo;
}

void LUMOLoggingAralogImpl::InitLogging(const std::string& context, ELUMOLogLevel level) {
    ara::log::InitLogging("LUMO", "LUMO Component Family", ConvertLogLevel(level),
                          ara::log::LogMode::kRemote, "");
    // Only the logger is kept from an earlier call; the platform call above runs each time. After
    // CreateLogger("A"), InitLogging("B", level) passes on the level but messages still go out
    // under A.
    if (!mLogger) {
        mLogger = std::make_unique<LUMOLogger>(context);
    }
}

void LUMOLoggingAralogImpl::CreateLogger(const std::string& context) {
    if (!mLogger) {
        mLogger = std::make_unique<LUMOLogger>(context);
    }
}

bool LUMOLoggingAralogImpl::IsLoggingEnabled(ELUMOLogLevel level) {
    if (!mLogger) {
        // Agrees with Emit, which drops messages while there is no logger.
        return false;
    }
    return ara::log::IsLogEnabled(ConvertLogLevel(level));
}

void LUMOLoggingAralogImpl::Emit(ara::log::LogLevel level, const std::string& text) {
    if (!mLogger) {
        return;
    }
    // Streamed with its length: a NUL byte inside the text ends nothing (it
    // is written escaped, like every control).
    ara::log::LogStream(level, mLogger->GetLogger()) << text;
}

void LUMOLoggingAralogImpl::LogFatal(const std::string& text) {
    Emit(ara::log::LogLevel::kFatal, text);
}

void LUMOLoggingAralogImpl::LogError(const std::string& text) {
    Emit(ara::log::LogLevel::kError, text);
}

void LUMOLoggingAralogImpl::LogWarning(const std::string& text) {
    Emit(ara::log::LogLevel::kWarn, text);
}

void LUMOLoggingAralogImpl::LogInfo(const std::string& text) {
    Emit(ara::log::LogLevel::kInfo, text);
}

void LUMOLoggingAralogImpl::LogDebug(const std::string& text) {
    Emit(ara::log::LogLevel::kDebug, text);
}

void LUMOLoggingAralogImpl::LogVerbose(const std::string& text) {
    Emit(ara::log::LogLevel::kVerbose, text);
}

}  // namespace lumo_logging
