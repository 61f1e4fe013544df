/*
 * Keeps one process-wide moment by which the program must stop, as an atomic count of steady clock
 * ticks, so waiting loops in different threads can poll it without a lock.
 */
#include "mirrowd/StopDeadline.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace mirrowd {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
std::atomic<std::int64_t> gDeadline{kNone};
}  // namespace

void StopDeadline::Begin(std::chrono::milliseconds grace) {
    const std::int64_t at = (Clock::now() + grace).time_since_epoch().count();
    std::int64_t expected = kNone;
    // The exchange succeeds only while kNone is stored, so a second Begin cannot push the end
    // back.
    gDeadline.compare_exchange_strong(expected, at);
}

bool StopDeadline::Passed() {
    const std::int64_t at = gDeadline.load();
    return at != kNone && Clock::now().time_since_epoch().count() >= at;
}

Clock::time_point StopDeadline::Get() {
    const std::int64_t at = gDeadline.load();
    return at == kNone ? Clock::time_point::max() : Clock::time_point(Clock::duration(at));
}

void StopDeadline::Reset() {
    gDeadline.store(kNone);
}

}  // namespace mirrowd
