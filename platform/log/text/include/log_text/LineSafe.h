#ifndef LOG_TEXT_LINESAFE_H
#define LOG_TEXT_LINESAFE_H

// The rule every log sink of this system applies to the text of a record, so
// that one log call is one line whatever text it carries: a byte that could
// end the line, start another or drive the terminal that shows the log
// (C0 controls such as CR, LF and ESC, DEL, C1 controls), a character that
// log viewers and editors take as a line break (U+2028, U+2029) or that
// makes the rest of a line display reordered (the bidirectional controls
// U+061C, U+202A to U+202E and U+2066 to U+2069), and every byte that is
// not part of well-formed UTF-8 is written as "\xNN" (two lower-case hex
// digits; a character's UTF-8 bytes each). Everything else, multi-byte
// UTF-8 included, passes unchanged; so does TAB, which neither ends a line
// nor drives a terminal (the framework's own lines use it as a separator),
// and so does the backslash, so that text escaped once (EscapeForLog) is not
// escaped again and the rule can be applied at every layer a line crosses.
//
// Header-only and free of dependencies: the platform log's writer, the web
// framework's log channel and the Tolm utility library's loggers all use it,
// and none of them may link another of them.
//
// Clean text (the usual case) costs one scan, sixteen bytes a step, and no
// copy.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace log_text {

namespace detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Not zero when one of the eight bytes is below 0x20, is 0x7f or has its
// high bit set: a byte that needs a closer look. Exact for "any": a borrow
// or carry between bytes only comes from a byte that is flagged itself.
inline std::uint64_t WordFlags(std::uint64_t word) {
    const std::uint64_t below20 = (word - kOnes * 0x20) & ~word & kHighBits;
    const std::uint64_t highOrDel = (word | (word + kOnes)) & kHighBits;
    return below20 | highOrDel;
}

inline bool ByteNeedsLook(unsigned char byte) {
    return byte < 0x20 || byte >= 0x7f;
}

inline bool IsTab(unsigned char byte) {
    return byte == '\t';
}

inline bool IsContinuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

// True for the three-byte sequence of a line or paragraph separator or of a
// bidirectional control (U+202A to U+202E, U+2066 to U+2069).
inline bool IsLineBreakingOrReordering(unsigned char second, unsigned char third) {
    return (second == 0x80 && third >= 0xa8 && third <= 0xae) || (second == 0x81 && third >= 0xa6 && third <= 0xa9);
}

// The length of the well-formed UTF-8 sequence at data (whose first byte is
// 0x80 or above) that encodes no control character; 0 when there is none.
inline std::size_t PrintableSequenceLength(const unsigned char* data, std::size_t size) {
    const unsigned char lead = data[0];
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        if (lead == 0xc2) {
            low = 0xa0;  // U+0080 to U+009F are the C1 controls
        }
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) {
            low = 0xa0;  // no overlong forms
        } else if (lead == 0xed) {
            high = 0x9f;  // no surrogates
        }
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) {
            low = 0x90;  // no overlong forms
        } else if (lead == 0xf4) {
            high = 0x8f;  // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    if (size < length || data[1] < low || data[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!IsContinuation(data[i])) {
            return 0;
        }
    }
    // U+2028 to U+202E and U+2066 to U+2069 (lead E2), U+061C (D8 9C).
    if ((lead == 0xe2 && IsLineBreakingOrReordering(data[1], data[2])) || (lead == 0xd8 && data[1] == 0x9c)) {
        return 0;
    }
    return length;
}

inline void AppendEscaped(std::string& out, unsigned char byte) {
    static const char kDigits[] = "0123456789abcdef";
    const char escaped[4] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0x0f]};
    out.append(escaped, sizeof escaped);
}

}  // namespace detail

// The length of the leading part of the text that needs no escape; equal to
// size when the whole text may be written as it is.
inline std::size_t SafePrefixLength(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t at = 0;
    while (at < size) {
        // Two words a step while the text is clean: one branch per 16 bytes.
        while (size - at >= 16) {
            std::uint64_t first;
            std::uint64_t second;
            std::memcpy(&first, bytes + at, sizeof first);
            std::memcpy(&second, bytes + at + 8, sizeof second);
            if ((detail::WordFlags(first) | detail::WordFlags(second)) != 0) {
                break;
            }
            at += 16;
        }
        if (size - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + at, sizeof word);
            if (detail::WordFlags(word) == 0) {
                at += 8;
                continue;
            }
        }
        const unsigned char byte = bytes[at];
        if (!detail::ByteNeedsLook(byte) || detail::IsTab(byte)) {
            ++at;
            continue;
        }
        const std::size_t sequence = byte > 0x7f ? detail::PrintableSequenceLength(bytes + at, size - at) : 0;
        if (sequence == 0) {
            return at;
        }
        at += sequence;
    }
    return size;
}

inline bool IsLineSafe(const char* data, std::size_t size) {
    return SafePrefixLength(data, size) == size;
}

inline bool IsLineSafe(const std::string& text) {
    return IsLineSafe(text.data(), text.size());
}

// Appends the text to out with every byte that could break the line escaped.
inline void AppendLineSafe(std::string& out, const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t clean = SafePrefixLength(data + at, size - at);
        out.append(data + at, clean);
        at += clean;
        if (at == size) {
            break;
        }
        // The byte at `at` starts no printable character: escaped alone, so
        // that what follows a broken sequence is judged afresh.
        detail::AppendEscaped(out, bytes[at]);
        ++at;
    }
}

// The text as a log line may carry it.
inline std::string LineSafe(const std::string& text) {
    const std::size_t clean = SafePrefixLength(text.data(), text.size());
    if (clean == text.size()) {
        return text;
    }
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text, 0, clean);
    AppendLineSafe(out, text.data() + clean, text.size() - clean);
    return out;
}

}  // namespace log_text

#endif
