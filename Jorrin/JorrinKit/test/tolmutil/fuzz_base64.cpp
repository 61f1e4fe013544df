// Decodes arbitrary text as Base64 into a buffer of a size the input picks.
// The count never exceeds the buffer, the bytes after it are zero, nothing
// beyond the buffer is touched, and the bytes are those of Poco's decoder
// up to its end or its first error.

#include "tolmutil/Base64Decoder.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr unsigned char kGuard = 0xA5;
constexpr std::size_t kGuardLength = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t length = data[0] % 64;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<unsigned char> buffer(length + kGuardLength, kGuard);
    const unsigned long stored = tolmutil::Base64Decoder::decodeBase64(text, buffer.data(), length);
    check(stored <= length);
    for (std::size_t i = length; i < buffer.size(); ++i) {
        check(buffer[i] == kGuard);
    }

    std::string expected;
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    try {
        for (int c = decoder.get(); c != std::char_traits<char>::eof() && decoder; c = decoder.get()) {
            expected += static_cast<char>(c);
        }
    } catch (const Poco::Exception&) {
    }
    if (length == 0) {
        check(stored == 0);
        return 0;
    }
    check(stored == std::min<std::size_t>(expected.size(), length));
    check(std::memcmp(buffer.data(), expected.data(), stored) == 0);
    for (std::size_t i = stored; i < length; ++i) {
        check(buffer[i] == 0);
    }
    return 0;
}
