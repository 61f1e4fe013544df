#ifndef LUMO_LOGGING_LOGESCAPE_H
#define LUMO_LOGGING_LOGESCAPE_H

#include <cstddef>
#include <string>

namespace lumo_logging {

// Bytes of outside text that one log line shows at most.
constexpr std::size_t kLogTextLimit = 256;

// Text that a client or peer chose, made fit for one log line: every byte
// outside printable ASCII, and the backslash (so that an escape is never
// ambiguous), is written as "\xNN"; text longer than maxBytes is cut there
// and "..." marks the cut. A client can then neither break a line nor send
// terminal controls nor flood the log. Header-only, so that code which does
// not carry the logging facade (the web framework) can use it too.
inline std::string EscapeForLog(const std::string& text, std::size_t maxBytes = kLogTextLimit) {
    static const char kDigits[] = "0123456789abcdef";
    const bool cut = text.size() > maxBytes;
    const std::size_t kept = cut ? maxBytes : text.size();
    std::string escaped;
    escaped.reserve(kept + 3);
    for (std::size_t i = 0; i < kept; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte > 0x7e || byte == '\\') {
            escaped += "\\x";
            escaped += kDigits[byte >> 4];
            escaped += kDigits[byte & 0x0f];
        } else {
            escaped += static_cast<char>(byte);
        }
    }
    if (cut) {
        escaped += "...";
    }
    return escaped;
}

}  // namespace lumo_logging

#endif
