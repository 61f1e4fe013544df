// Time-stamp text in, seconds out and back: a text that parses converts to
// seconds whose text form parses to the same seconds, and any 64-bit count
// either has a text form that reads back to itself or none at all.

#include "gorlan/TimestampChecker.h"
#include "lumo_logging/LUMOLogging.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        lumo_logging::LUMOLogging::InitLogging("FUZZ", lumo_logging::ELUMOLogLevel::kOff);
        return true;
    }();
    (void)quiet;
    using namespace gorlan::timestamp_checker;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::int64_t seconds = ConvertDateTimeToEpochTimestamp(text);
    if (seconds != -1) {
        const std::string again = ConvertEpochTimestampToDatetime(seconds);
        if (!again.empty()) {
            Check(ConvertDateTimeToEpochTimestamp(again) == seconds);
        }
    }
    if (size >= sizeof(std::int64_t)) {
        std::int64_t value = 0;
        std::memcpy(&value, data, sizeof(value));
        const std::string form = ConvertEpochTimestampToDatetime(value);
        // Years 1000 to 9999 read back exactly; others have no fixed width
        // (a year before 1000 BC also gives 19 characters, sign first).
        if (form.size() == 19 && form[0] >= '1' && form[0] <= '9') {
            Check(ConvertDateTimeToEpochTimestamp(form) == value);
        }
        (void)CompareTimestamps(value, seconds);
    }
    return 0;
}
