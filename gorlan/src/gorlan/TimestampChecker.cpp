/*
 * Converts between epoch seconds and UTC date texts, and judges the timestamp of a received
 * container against the clock and against the installed container. The two checks are independent
 * and keep no state, so a caller that needs both has to call both. They use the text conversion
 * for their log messages, while the decisions rest on the numbers alone.
 */
#include "gorlan/TimestampChecker.h"

#include "lumo_logging/LUMOLogging.h"

#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace gorlan {
namespace timestamp_checker {

using lumo_logging::LUMOLogging;

namespace {
const std::string kPrefix = "TimeStampChecker: ";
const char* const kPattern = "%Y-%m-%dT%H:%M:%S";
// 24 hours in nanoseconds: 86400 seconds times 1000000000.
constexpr std::int64_t kFutureLimitNs = 86400000000000;
}  // namespace

// Takes seconds, not nanoseconds: 86400 gives "1970-01-02T00:00:00". The result is empty when the
// year does not fit the calendar fields.
std::string ConvertEpochTimestampToDatetime(std::int64_t timestamp) {
    const auto seconds = static_cast<std::time_t>(timestamp);
    std::tm fields{};
    if (gmtime_r(&seconds, &fields) == nullptr) {
        LUMOLogging::LogError(kPrefix + "ConvertEpochTimestampToDatetime" + "Error: gmtime returned nullptr");
        return std::string();
    }
    char text[64];
    const auto length = std::strftime(text, sizeof(text), kPattern, &fields);
    return std::string(text, length);
}

std::int64_t ConvertDateTimeToEpochTimestamp(const std::string& text) {
    std::tm fields{};
    // The seconds come last in the pattern: a text that ends before them
    // (get_time then stops without failing) leaves this mark.
    fields.tm_sec = -1;
    std::istringstream stream(text);
    stream >> std::get_time(&fields, kPattern);
    if (stream.fail() || fields.tm_sec < 0) {
        LUMOLogging::LogError(kPrefix + "ConvertDateTimeToEpochTimestamp" + "Error: Unable to parse the timestamp");
        return -1;
    }
    // timegm reads the fields as UTC, which makes this the inverse of the gmtime_r conversion
    // above; mktime would shift the result by the local time zone.
    return static_cast<std::int64_t>(timegm(&fields));
}

ValidationStatus CheckTimestampFuture(std::int64_t timestamp) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The sum is made in nanoseconds and then cut to whole seconds, the unit of the timestamp.
    // With the clock at 1700000000.5 s the limit is 1700086400: that value still passes,
    // 1700086401 is refused.
    const std::int64_t limit = (static_cast<std::int64_t>(now) + kFutureLimitNs) / 1000000000;
    if (timestamp > limit) {
        LUMOLogging::LogError(kPrefix + "CheckTimestampFuture" +
                              " Error: Container timestamp more than 24h in future: " +
                              ConvertEpochTimestampToDatetime(timestamp));
        return FutureTimestamp;
    }
    LUMOLogging::LogInfo(kPrefix + "CheckTimestampFuture" + " Checking the Timestamp passed.");
    return Valid;
}

// The argument order matters: with 100 installed, receiving 100 gives NoUpdateNeeded, 99 gives
// OlderThanInstalled and 101 gives Valid.
ValidationStatus CompareTimestamps(std::int64_t installed, std::int64_t received) {
    LUMOLogging::LogInfo(kPrefix + "CompareTimestamps" + " Timestamp in the installed container: " +
                         ConvertEpochTimestampToDatetime(installed) + " (" + std::to_string(installed) + ")");
    LUMOLogging::LogInfo(kPrefix + "CompareTimestamps" + " Timestamp in the new container: " +
                         ConvertEpochTimestampToDatetime(received) + " (" + std::to_string(received) + ")");
    if (installed == received) {
        LUMOLogging::LogInfo(kPrefix + "CompareTimestamps" +
                             " Timestamps in the installed container and in the new container are the same.");
        return NoUpdateNeeded;
    }
    if (installed > received) {
        LUMOLogging::LogError(
            kPrefix + "CompareTimestamps" +
            " Error: Timestamp in the new container is older than the timestamp in the installed container!");
        return OlderThanInstalled;
    }
    return Valid;
}

}  // namespace timestamp_checker
}  // namespace gorlan
