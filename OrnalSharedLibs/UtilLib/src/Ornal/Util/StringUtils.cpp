#include "Ornal/Util/StringUtils.h"

#include <cstddef>

namespace Ornal {
namespace Util {

void replaceStringInString(std::string& text, std::string const& search, std::string const& replacement,
                           unsigned int start, unsigned int end) {
    if (search.empty()) {
        return;  // would match everywhere, and never advance with an empty replacement
    }
    // Signed: a shrinking replacement at end 0 must not wrap the bound.
    long long bound = end;
    const long long growth = static_cast<long long>(replacement.size()) - static_cast<long long>(search.size());
    std::string::size_type pos = text.find(search, start);
    while (pos != std::string::npos && static_cast<long long>(pos) <= bound) {
        text.replace(pos, search.size(), replacement);
        bound += growth;
        pos = text.find(search, pos + replacement.size());
    }
}

namespace {

// Length of the well-formed UTF-8 sequence at text[at], 0 when there is none;
// for an ill-formed one, bad tells how many bytes make its maximal ill-formed
// part (at least 1).
std::size_t utf8SequenceAt(std::string const& text, std::size_t at, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) {
            return 0;
        }
        const unsigned char next = byte(at + i);
        if (next < low || next > high) {
            return 0;
        }
        low = 0x80;
        high = 0xBF;
        bad = i + 1;
    }
    return length;
}

}  // namespace

std::string toValidUtf8(std::string const& text) {
    std::string result;
    std::size_t copied = 0;  // text before this is in result, or result is not used
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = utf8SequenceAt(text, at, bad);
        if (length != 0) {
            at += length;
            continue;
        }
        if (result.empty()) {
            result.reserve(text.size() + 8);
        }
        result.append(text, copied, at - copied);
        result += "\xEF\xBF\xBD";
        at += bad;
        copied = at;
    }
    if (copied == 0) {
        return text;
    }
    result.append(text, copied, std::string::npos);
    return result;
}

}  // namespace Util
}  // namespace Ornal
