// A challenge text in, its bytes out: 16 bytes exactly for 32 hexadecimal
// digits, whose hexadecimal text is the input in either case, and nothing
// for every other text.

#include "lumo_logging/LUMOLogging.h"
#include "mirrowd/BackendConnection.h"
#include "mirrowd/Mirrowd.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        lumo_logging::LUMOLogging::InitLogging("FUZZ", lumo_logging::ELUMOLogLevel::kOff);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto bytes = mirrowd::ChallengeToByteBufferVector(text);
    const bool hex = text.size() == 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
                         return std::isxdigit(c) != 0;
                     });
    if (hex) {
        Check(bytes.size() == 16);
        Check(mirrowd::BytesToHex(bytes) == Upper(text));
    } else {
        Check(bytes.empty());
    }
    return 0;
}
