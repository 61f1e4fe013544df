#include "lumo_logging/LUMOLogging.h"

#include "lumo_logging/LUMOLoggingApi.h"

#include <atomic>
#include <cstdint>

namespace lumo_logging {

namespace {

constexpr std::uint8_t kHighestLevel = static_cast<std::uint8_t>(ELUMOLogLevel::kVerbose);

// The highest level the back end accepted at the last registration (0: none).
// Constant-initialised, so it is valid before any static constructor runs;
// it lives beside the facade functions, so wherever the process binds them
// it binds this threshold too.
std::atomic<std::uint8_t> gEnabledUpTo{0};

// Levels above verbose count as info, as in the back end.
std::uint8_t Normalised(ELUMOLogLevel level) {
    const auto value = static_cast<std::uint8_t>(level);
    return value > kHighestLevel ? static_cast<std::uint8_t>(ELUMOLogLevel::kInfo) : value;
}

// Asks the back end once per level after every change the facade makes to
// the registration; the platform's levels are thresholds, so the first
// enabled level from the top is the threshold.
void RefreshThreshold(LUMOLoggingIf& logging) {
    std::uint8_t highest = 0;
    for (std::uint8_t value = kHighestLevel; value > 0; --value) {
        if (logging.IsLoggingEnabled(static_cast<ELUMOLogLevel>(value))) {
            highest = value;
            break;
        }
    }
    gEnabledUpTo.store(highest, std::memory_order_relaxed);
}

// A level above the threshold costs one comparison; below it the back end's
// own test still decides, so a level the platform switched off since is
// dropped there.
template <typename Emit>
void LogAt(ELUMOLogLevel level, Emit emit) {
    if (!LUMOLogging::IsLoggingEnabled(level)) {
        return;
    }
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
    LUMOLoggingIf& logging = ProcessLogging();
    logging.InitLogging(context, level);
    RefreshThreshold(logging);
}

void LUMOLogging::CreateLogger(const std::string& context) {
    LUMOLoggingIf& logging = ProcessLogging();
    logging.CreateLogger(context);
    RefreshThreshold(logging);
}

bool LUMOLogging::IsLoggingEnabled(ELUMOLogLevel level) {
    // Off (0) wraps to 255 and is never enabled.
    return static_cast<std::uint8_t>(Normalised(level) - 1) <
           gEnabledUpTo.load(std::memory_order_relaxed);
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
