// The base certificate's dates: any bytes as a certificate, at any time,
// give an answer without fault, and the same answer twice; any time point
// either has no text form or one in the fixed UTC layout.

#include "lumo_logging/LUMOLogging.h"
#include "mirrowd/X509Validator.h"

#include <chrono>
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
    using namespace mirrowd::x509_validator;
    std::int64_t seconds = 1700000000;
    if (size >= sizeof(seconds)) {
        std::memcpy(&seconds, data, sizeof(seconds));
        data += sizeof(seconds);
        size -= sizeof(seconds);
    }
    // Within the clock's range in nanoseconds.
    seconds %= 9000000000LL;
    const std::chrono::system_clock::time_point now{std::chrono::seconds(seconds)};
    const std::string text = TimePointToString(now);
    if (!text.empty()) {
        Check(text.size() >= 23 && text.compare(text.size() - 4, 4, " UTC") == 0);
    }
    const std::string certificate(reinterpret_cast<const char*>(data), size);
    const bool first = IsCertificateValid(certificate, now);
    Check(IsCertificateValid(certificate, now) == first);
    return 0;
}
