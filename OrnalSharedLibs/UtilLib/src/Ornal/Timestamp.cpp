#include "Ornal/Timestamp.h"

#include <Poco/Timespan.h>

namespace Ornal {

// Written once by the service bootstrap before its services run; read by the
// threads that make time stamps afterwards.
Poco::Timestamp Timestamp::m_systemStartupTime;

Timestamp::Timestamp(long resolution) : m_resolution(resolution > 0 ? resolution : 1) {
    const Poco::Timespan elapsed = Poco::Timestamp() - m_systemStartupTime;
    const int64_t milliseconds = elapsed.totalMicroseconds() / 1000;
    m_milliseconds = (milliseconds / m_resolution) * m_resolution;
}

Timestamp Timestamp::createTimestamp() {
    return Timestamp(10);
}

Timestamp Timestamp::createTimestamp(long resolution) {
    return Timestamp(resolution);
}

void Timestamp::initSystemTime(Poco::Timestamp startTime) {
    m_systemStartupTime = startTime;
}

}  // namespace Ornal
