/*
 * Judges whether the clock has been set by comparing its local calendar year with that of the
 * epoch: a clock still in the epoch's year counts as not set.
 */
#include "kelvard/SystemTimeImpl.h"

#include "lumo_logging/LUMOLogging.h"

#include <ctime>

namespace kelvard {

std::shared_ptr<SystemTimeIf> SystemTimeIf::Create() {
    return std::make_shared<SystemTimeImpl>();
}

std::int32_t SystemTimeIf::GetYear(const std::chrono::system_clock::time_point& tp) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) {
        lumo_logging::LUMOLogging::LogError("Timeinfo is null!");
        return 0;
    }
    // tm_year counts from 1900, so 125 gives 2025.
    return local.tm_year + 1900;
}

bool SystemTimeImpl::IsSystemTimeSet() const {
    // Converted, not written as 1970: west of UTC the epoch still falls in 1969 local time.
    const std::int32_t epochYear = GetYear(std::chrono::system_clock::time_point());
    const std::int32_t nowYear = GetYear(mNow());
    if (epochYear == 0 && nowYear == 0) {
        return false;
    }
    return epochYear != nowYear;
}

}  // namespace kelvard
