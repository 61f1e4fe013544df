// Encodes arbitrary bytes for a query string: the result holds only the
// passing characters and escapes of two upper-case hexadecimal digits, every
// unsafe byte is escaped and every safe one is not, and undoing the escapes
// gives the input back.

#include "tolmutil/URLEncoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string encoded = tolmutil::URLEncoder::encode(text);
    std::size_t unsafe = 0;
    for (char c : text) {
        unsafe += tolmutil::URLEncoder::isUnsafe(c) ? 1 : 0;
    }
    check(encoded.size() == text.size() + 2 * unsafe);

    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            check(i + 2 < encoded.size());
            const int high = hexValue(encoded[i + 1]);
            const int low = hexValue(encoded[i + 2]);
            check(high >= 0 && low >= 0);
            const char byte = static_cast<char>(high * 16 + low);
            check(tolmutil::URLEncoder::isUnsafe(byte));
            decoded += byte;
            i += 2;
        } else {
            check(!tolmutil::URLEncoder::isUnsafe(c));
            decoded += c;
        }
    }
    check(decoded == text);
    return 0;
}
