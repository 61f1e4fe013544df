/*
 * Percent-encodes text byte by byte, keeping what isUnsafe() lets through. '%' itself is encoded,
 * so encoding twice turns "%20" into "%2520".
 */
#include "tolmutil/URLEncoder.h"

namespace tolmutil {

const std::string URLEncoder::unsafeString = "\"<>%{}|~^[]`+$,@:;/!#?=&\\";

bool URLEncoder::isUnsafe(char c) {
    // Unsigned, so that bytes from 0x80 up compare as above 0x7A.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x21 || byte > 0x7A || unsafeString.find(c) != std::string::npos;
}

std::string URLEncoder::convert(char c) {
    static const char digits[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    // High four bits first: '/' is 0x2F and becomes "%2F".
    return std::string{'%', digits[byte >> 4], digits[byte & 0x0F]};
}

std::string URLEncoder::encode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isUnsafe(c)) {
            out += convert(c);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace tolmutil
