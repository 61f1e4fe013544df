/*
 * Declares the system-time implementation, which reads the time through a stored function object,
 * so that whoever constructs it can choose the clock the year check judges.
 */
#ifndef KELVARD_SYSTEMTIMEIMPL_H
#define KELVARD_SYSTEMTIMEIMPL_H

#include "kelvard/SystemTimeIf.h"

#include <functional>

namespace kelvard {

class SystemTimeImpl : public SystemTimeIf {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The clock read by IsSystemTimeSet (tests give another).
    explicit SystemTimeImpl(Clock now = std::chrono::system_clock::now) : mNow(std::move(now)) {}

    void Initialize() override {}
    bool IsSystemTimeSet() const override;

private:
    Clock mNow;
};

}  // namespace kelvard

#endif
