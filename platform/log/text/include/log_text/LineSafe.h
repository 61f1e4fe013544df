#ifndef LOG_TEXT_LINESAFE_H
#define LOG_TEXT_LINESAFE_H

// The rule every log sink of this system applies to the text of a record, so
// that one log call is one line whatever text it carries: a byte that could
// end the line, start another or drive the terminal that shows the log
// (C0 controls such as CR, LF and ESC, DEL, C1 controls), a character that
// log viewers and editors take as a line break (U+2028, U+2029), a format
// character (Unicode's category Cf: invisible, yet it changes how the line
// displays or reads, such as the direction marks and the other
// bidirectional controls that show the rest of a line reordered, the
// zero-width spaces and joiners that split a number no search then finds,
// the soft hyphen, the byte order mark and the tag characters that hide
// text), and every byte that is not part of well-formed UTF-8 is written as
// "\xNN" (two lower-case hex digits; a character's UTF-8 bytes each).
// Everything else, multi-byte UTF-8 included, passes unchanged; so does TAB,
// which neither ends a line nor drives a terminal (the framework's own lines
// use it as a separator), and so does the backslash, so that text escaped
// once (EscapeForLog) is not escaped again and the rule can be applied at
// every layer a line crosses.
//
// Header-only and free of dependencies: the platform log's writer, the web
// framework's log channel and the Tolm utility library's loggers all use it,
// and none of them may link another of them.
//
// Clean text (the usual case) costs one scan, sixteen bytes a step, and no
// copy.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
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

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

// The format characters (general category Cf) of Unicode 14.0, in order.
inline constexpr CodePointRange kFormatCharacters[] = {
    {0x00ad, 0x00ad},    // soft hyphen
    {0x0600, 0x0605},    // arabic number sign .. arabic number mark above
    {0x061c, 0x061c},    // arabic letter mark
    {0x06dd, 0x06dd},    // arabic end of ayah
    {0x070f, 0x070f},    // syriac abbreviation mark
    {0x0890, 0x0891},    // arabic pound mark above .. arabic piastre mark above
    {0x08e2, 0x08e2},    // arabic disputed end of ayah
    {0x180e, 0x180e},    // mongolian vowel separator
    {0x200b, 0x200f},    // zero width space .. right-to-left mark
    {0x202a, 0x202e},    // left-to-right embedding .. right-to-left override
    {0x2060, 0x2064},    // word joiner .. invisible plus
    {0x2066, 0x206f},    // left-to-right isolate .. nominal digit shapes
    {0xfeff, 0xfeff},    // zero width no-break space (byte order mark)
    {0xfff9, 0xfffb},    // interlinear annotation anchor .. terminator
    {0x110bd, 0x110bd},  // kaithi number sign
    {0x110cd, 0x110cd},  // kaithi number sign above
    {0x13430, 0x13438},  // egyptian hieroglyph vertical joiner .. end segment
    {0x1bca0, 0x1bca3},  // shorthand format letter overlap .. up step
    {0x1d173, 0x1d17a},  // musical symbol begin beam .. end phrase
    {0xe0001, 0xe0001},  // language tag
    {0xe0020, 0xe007f},  // tag space .. cancel tag
};

}  // namespace detail

// True for a format character (the rule escapes it). A binary search: the
// characters of most scripts lie above the first ranges.
inline bool IsFormatCharacter(std::uint32_t codePoint) {
    const auto* range = std::lower_bound(
        std::begin(detail::kFormatCharacters), std::end(detail::kFormatCharacters), codePoint,
        [](const detail::CodePointRange& candidate, std::uint32_t value) { return candidate.last < value; });
    return range != std::end(detail::kFormatCharacters) && range->first <= codePoint;
}

namespace detail {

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
    // The lead's payload bits: 5, 4 or 3 for sequences of 2, 3 or 4 bytes.
    std::uint32_t codePoint = lead & (0x7fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsContinuation(data[i])) {
            return 0;
        }
        codePoint = (codePoint << 6) | (data[i] & 0x3fu);
    }
    const bool lineBreaking = codePoint == 0x2028 || codePoint == 0x2029;
    return lineBreaking || IsFormatCharacter(codePoint) ? 0 : length;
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
