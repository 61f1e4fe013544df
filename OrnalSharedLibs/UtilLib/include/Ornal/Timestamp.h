#ifndef ORNAL_TIMESTAMP_H
#define ORNAL_TIMESTAMP_H

// The web framework's time stamps: whole milliseconds since a process-wide
// start time, coarsened to a resolution. They follow the wall clock (a clock
// change moves them by the same amount). The start time is taken during
// static initialisation and replaced by initSystemTime, which the service
// bootstrap calls once at set-up.

#include <Poco/Timestamp.h>

#include <cstdint>

namespace Ornal {

class Timestamp {
public:
    // Now, truncated toward zero to a multiple of resolution milliseconds; a
    // resolution of 0 or less counts as 1.
    explicit Timestamp(long resolution);

    int64_t asMilliseconds() const { return m_milliseconds; }

    // Now, with a resolution of 10 ms.
    static Timestamp createTimestamp();
    static Timestamp createTimestamp(long resolution);
    static void initSystemTime(Poco::Timestamp startTime);

private:
    static Poco::Timestamp m_systemStartupTime;

    int64_t m_milliseconds;
    int64_t m_resolution;
};

}  // namespace Ornal

#endif
