// The line rule on any bytes: the result is one line of well-formed UTF-8
// without control characters (TAB aside), is left alone by a second pass, and a text
// that needed no escape comes back unchanged.

#include "log_text/LineSafe.h"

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

// Byte-wise and without the library's tables: no control byte, and every
// byte of 0x80 and above sits in a sequence of the length its lead announces.
bool OneCleanLine(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            return false;
        }
        std::size_t length = 1;
        if (byte >= 0xf0) {
            length = 4;
        } else if (byte >= 0xe0) {
            length = 3;
        } else if (byte >= 0xc0) {
            length = 2;
        } else if (byte >= 0x80) {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
                return false;
            }
        }
        if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            return false;  // a C1 control
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string escaped = log_text::LineSafe(text);
    Check(OneCleanLine(escaped));
    Check(log_text::IsLineSafe(escaped));
    Check(log_text::LineSafe(escaped) == escaped);
    Check(log_text::IsLineSafe(text) == (escaped == text));
    std::string appended = "head ";
    log_text::AppendLineSafe(appended, text.data(), text.size());
    Check(appended == "head " + escaped);
    return 0;
}
