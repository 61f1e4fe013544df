#ifndef KELVARD_SYSTEMTIMEIF_H
#define KELVARD_SYSTEMTIMEIF_H

#include <chrono>
#include <cstdint>
#include <memory>

namespace kelvard {

// Whether the system clock has been set: a clock still in the epoch's year
// has not.
class SystemTimeIf {
public:
    static std::shared_ptr<SystemTimeIf> Create();

    virtual ~SystemTimeIf() = default;
    virtual void Initialize() = 0;
    virtual bool IsSystemTimeSet() const = 0;
    // The local year of the time point; 0 (logged) when it cannot be converted.
    std::int32_t GetYear(const std::chrono::system_clock::time_point& tp) const;
};

}  // namespace kelvard

#endif
