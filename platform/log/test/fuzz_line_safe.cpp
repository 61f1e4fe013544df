// The line rule on any bytes: the result is exactly what a small reference
// (a plain UTF-8 decoder, written from the definition of the encoding) makes
// of the text, is one line of well-formed UTF-8 without control characters
// (TAB aside), is left alone by a second pass, and a text that needed no
// escape comes back unchanged.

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

// The characters a line may carry as they are: TAB and the printable ones;
// not the C0 and C1 controls and DEL, not the line and paragraph separators,
// not the format characters (which code points those are is the library's
// table, which the unit test holds against Unicode's database one code point
// at a time; the decoding that finds them is this file's own).
bool Printable(std::uint32_t codePoint) {
    if (codePoint == '\t') {
        return true;
    }
    if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f)) {
        return false;
    }
    return codePoint != 0x2028 && codePoint != 0x2029 && !log_text::IsFormatCharacter(codePoint);
}

// The rule, one code point at a time: a sequence is kept when it is the
// shortest encoding of a Unicode scalar value (no overlong form, no
// surrogate, nothing above U+10FFFF) that is printable; otherwise its first
// byte is written as \xNN and decoding goes on at the next byte.
std::string Reference(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2;
            codePoint = lead & 0x1fu;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            codePoint = lead & 0x0fu;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            codePoint = lead & 0x07u;
        }
        bool keep = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; keep && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            keep = (next & 0xc0) == 0x80;
            codePoint = (codePoint << 6) | (next & 0x3fu);
        }
        keep = keep && codePoint >= kSmallest[length] && codePoint <= 0x10ffff &&
               !(codePoint >= 0xd800 && codePoint <= 0xdfff) && Printable(codePoint);
        if (keep) {
            out.append(text, i, length);
            i += length;
        } else {
            out += {'\\', 'x', kDigits[lead >> 4], kDigits[lead & 0x0f]};
            ++i;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string escaped = log_text::LineSafe(text);
    Check(escaped == Reference(text));
    Check(OneCleanLine(escaped));
    Check(log_text::IsLineSafe(escaped));
    Check(log_text::LineSafe(escaped) == escaped);
    Check(log_text::IsLineSafe(text) == (escaped == text));
    std::string appended = "head ";
    log_text::AppendLineSafe(appended, text.data(), text.size());
    Check(appended == "head " + escaped);
    return 0;
}
