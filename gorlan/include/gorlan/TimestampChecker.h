#ifndef GORLAN_TIMESTAMPCHECKER_H
#define GORLAN_TIMESTAMPCHECKER_H

// Checks of a container's creation time stamp (seconds since the epoch,
// UTC) against the clock and against the installed container, and the
// text form "%Y-%m-%dT%H:%M:%S" used in their log lines. Stateless; called
// on the dispatcher thread.

#include "gorlan/ValidationStatus.h"

#include <cstdint>
#include <string>

namespace gorlan {
namespace timestamp_checker {

// Empty when the time stamp has no calendar form.
std::string ConvertEpochTimestampToDatetime(std::int64_t timestamp);
// -1 when the text does not match the pattern; characters after the
// seconds are not examined.
std::int64_t ConvertDateTimeToEpochTimestamp(const std::string& text);
// FutureTimestamp when more than 24 hours ahead of the system clock.
ValidationStatus CheckTimestampFuture(std::int64_t timestamp);
ValidationStatus CompareTimestamps(std::int64_t installed, std::int64_t received);

}  // namespace timestamp_checker
}  // namespace gorlan

#endif
