/*
 * Decides whether a string may serve as an MQTT topic name or filter, and renders topics for logs.
 * Both checks first decode the text as UTF-8 and refuse bad code points, and only then look for
 * wildcards; searching for single ASCII bytes is sound because UTF-8 never uses them inside a
 * longer sequence. The log rendering works on raw bytes and does not need a topic that passed.
 */
#include "corvane/mqtt_protocol/MqttTopic.h"

#include <cstddef>
#include <cstdint>

namespace corvane {
namespace mqtt_protocol {

namespace {

constexpr std::size_t kMaxTopicLength = 0xFFFF;

bool IsRefusedCodePoint(std::uint32_t codePoint) {
    const bool control = codePoint <= 0x1F || (codePoint >= 0x7F && codePoint <= 0x9F);
    // The mask catches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as
    // for U+FFFE and U+FFFF.
    const bool nonCharacter =
        (codePoint >= 0xFDD0 && codePoint <= 0xFDEF) || (codePoint & 0xFFFE) == 0xFFFE;
    return control || nonCharacter;
}

// Well-formed UTF-8 (RFC 3629: shortest form, no surrogates, at most
// U+10FFFF) holding no refused code point.
bool IsAcceptedText(const std::string& text) {
    if (text.empty() || text.size() > kMaxTopicLength) {
        return false;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        std::uint32_t smallest = 0;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
            smallest = 0x10000;
        } else {
            return false;  // a continuation byte without a lead, or 0xF8 and up
        }
        // A sequence cut off by the end of the string; without this test the loop below would read
        // past it.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // The smallest value per length rejects overlong forms: C0 80 decodes to 0, below 0x80.
        if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF) ||
            IsRefusedCodePoint(codePoint)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

bool IsValidTopicName(const std::string& topic) {
    return IsAcceptedText(topic) && topic.find_first_of("+#") == std::string::npos;
}

bool IsValidTopicFilter(const std::string& filter) {
    if (!IsAcceptedText(filter)) {
        return false;
    }
    std::size_t levelStart = 0;
    for (;;) {
        const std::size_t levelEnd = filter.find('/', levelStart);
        const std::size_t end = levelEnd == std::string::npos ? filter.size() : levelEnd;
        const std::string level = filter.substr(levelStart, end - levelStart);
        // "a/+/b" and "a/#" pass, while "a+/b" and "a/#/b" fail. Empty levels, as in "a//b", hold
        // no wildcard and are accepted.
        if (level.find_first_of("+#") != std::string::npos) {
            const bool last = levelEnd == std::string::npos;
            if (level != "+" && !(level == "#" && last)) {
                return false;
            }
        }
        if (levelEnd == std::string::npos) {
            return true;
        }
        // After a trailing slash this equals the filter's size, which find and substr both accept,
        // giving one last empty level.
        levelStart = levelEnd + 1;
    }
}

std::string LoggableTopic(const std::string& topic) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::size_t shown = topic.size() < kLoggedTopicBytes ? topic.size() : kLoggedTopicBytes;
    std::string text;
    text.reserve(shown + 32);
    for (std::size_t i = 0; i < shown; ++i) {
        // Unsigned, so that bytes from 0x80 up give valid indexes into kHex.
        const auto byte = static_cast<unsigned char>(topic[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0x0F];
        }
    }
    // The cut counts topic bytes, not output characters: 200 escaped bytes already fill 800
    // characters.
    if (shown < topic.size()) {
        text += "... (" + std::to_string(topic.size()) + " bytes)";
    }
    return text;
}

}  // namespace mqtt_protocol
}  // namespace corvane
