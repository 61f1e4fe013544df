/*
 * Decodes Base64 text into a caller's buffer of fixed size and returns how many bytes were stored.
 */
#include "tolmutil/Base64Decoder.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Exception.h>

#include <cstring>
#include <sstream>

namespace tolmutil {

unsigned long Base64Decoder::decodeBase64(const std::string& text, unsigned char* buffer, unsigned long length) {
    if (length == 0) {
        return 0;
    }
    // Bytes past the stored ones stay zero: "TWFu" with length 5 stores 3 bytes and leaves 2
    // zeros, while with length 2 decoding stops after 2 bytes.
    std::memset(buffer, 0, length);
    if (text.empty()) {
        return 0;
    }
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    unsigned long stored = 0;
    try {
        while (stored < length) {
            const int c = decoder.get();
            if (c == std::char_traits<char>::eof() || !decoder) {
                break;
            }
            buffer[stored++] = static_cast<unsigned char>(c);
        }
    } catch (const Poco::Exception&) {
        // An invalid character ends the decoding like the end of the text.
    }
    return stored;
}

}  // namespace tolmutil
