/*
 * Turns bytes into Base64 text and back, and checks whether text has that form. Encoding is left
 * to Botan, with the two URL characters swapped in afterwards; decoding is a table-driven scan
 * here that gathers four 6-bit values and writes three bytes. The class methods are thin wrappers
 * that convert between strings and byte vectors and, apart from the overload taking a position,
 * turn a failed decode into an empty result. The constant lookup tables are the only shared data,
 * so no call depends on an earlier one.
 */
#include "base64_utils/Base64Utils.h"

#include <botan/base64.h>

#include <array>

namespace base64_utils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kValidationAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-+/";
constexpr char kPadding = '=';

// The three markers lie above 63, the largest 6-bit value, so one table entry can hold either a
// decoded value or an instruction to the scan.
constexpr unsigned char kSkip = 64;
constexpr unsigned char kEnd = 65;
constexpr unsigned char kInvalid = 66;

// Values 0 to 63 for the characters of both alphabets, and what the scan
// does with every other byte.
constexpr std::array<unsigned char, 256> MakeDecodingTable() {
    std::array<unsigned char, 256> table{};
    // Without this fill, untouched entries would be 0, which is the value of 'A', and foreign
    // bytes would decode as data.
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (unsigned char value = 0; value < 64; ++value) {
        table[static_cast<unsigned char>(kAlphabet[value])] = value;
    }
    table['-'] = 62;
    table['_'] = 63;
    table['\t'] = kSkip;
    table['\n'] = kSkip;
    table['\r'] = kSkip;
    table[' '] = kSkip;
    table[static_cast<unsigned char>(kPadding)] = kEnd;
    return table;
}

constexpr std::array<unsigned char, 256> kDecodingTable = MakeDecodingTable();

constexpr std::array<bool, 256> MakeValidationTable() {
    std::array<bool, 256> table{};
    for (std::size_t i = 0; kValidationAlphabet[i] != '\0'; ++i) {
        table[static_cast<unsigned char>(kValidationAlphabet[i])] = true;
    }
    return table;
}

constexpr std::array<bool, 256> kValidationTable = MakeValidationTable();

// Works on its own copy of the text. Padding stays as it is, so the URL form can still end in "=".
std::string ToUrlAlphabet(std::string text) {
    for (char& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return text;
}

bool AllInValidationAlphabet(const std::string& text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // The cast maps every byte to 0 to 255; where char is signed, bytes from 0x80 up would
        // otherwise give negative indexes.
        if (!kValidationTable[static_cast<unsigned char>(text[i])]) {
            return false;
        }
    }
    return true;
}

// Wrapper semantics: nothing consumed, or a character left over, is failure.
bool DecodeWhole(const std::string& text, std::string& out) {
    // Empty text, or text that starts with "=", leaves the position at 0 and so fails. White space
    // alone moves the position and succeeds with an empty out.
    return base64_decode(text, out, 0) > 0;
}

}  // namespace

std::string base64_encode(const unsigned char* data, std::size_t length) {
    // Returns before data is used, so data may be null when length is 0, as data() of an empty
    // vector can be.
    if (length == 0) {
        return std::string();
    }
    return Botan::base64_encode(data, length);
}

std::int64_t base64_decode(const std::string& text, std::string& out, unsigned long pos) {
    // Cleared before text is read, so text and out must be different strings.
    out.clear();
    if (pos >= text.size()) {
        return static_cast<std::int64_t>(pos);
    }
    unsigned char values[4] = {};
    int collected = 0;
    std::size_t position = pos;
    for (; position < text.size(); ++position) {
        const unsigned char value = kDecodingTable[static_cast<unsigned char>(text[position])];
        if (value == kSkip) {
            continue;
        }
        // The position stays on the stopping byte, so that the padding checks below can look at
        // it.
        if (value == kEnd || value == kInvalid) {
            break;
        }
        values[collected++] = value;
        if (collected == 4) {
            // Four 6-bit values make three bytes. "TWFu" is 19, 22, 5, 46: (19 << 2) | 1 = 77, (6
            // << 4) | 1 = 97 and (1 << 6) | 46 = 110, which is "Man".
            out.push_back(static_cast<char>((values[0] << 2) | (values[1] >> 4)));
            out.push_back(static_cast<char>(((values[1] & 15) << 4) | (values[2] >> 2)));
            out.push_back(static_cast<char>(((values[2] & 3) << 6) | values[3]));
            collected = 0;
        }
    }
    switch (collected) {
        case 1:
            // One character carries 6 bits, too few for a byte. Groups decoded earlier remain in
            // out: "TWFuT" returns -1 with "Man" in out.
            return -1;
        case 2:
            // Two characters hold 12 bits: one byte, and the low 4 bits are dropped. "TQ==" gives
            // "M", and the position moves from 2 to 4 over the padding.
            out.push_back(static_cast<char>((values[0] << 2) | (values[1] >> 4)));
            if (position < text.size() && text[position] == kPadding) {
                ++position;
                if (position < text.size() && text[position] == kPadding) {
                    ++position;
                }
            }
            break;
        case 3:
            out.push_back(static_cast<char>((values[0] << 2) | (values[1] >> 4)));
            // Three characters hold 18 bits: two bytes, and the low 2 bits are dropped. "TWE="
            // gives "Ma" and returns 4.
            out.push_back(static_cast<char>(((values[1] & 15) << 4) | (values[2] >> 2)));
            if (position < text.size() && text[position] == kPadding) {
                ++position;
            }
            break;
        default:
            break;
    }
    return static_cast<std::int64_t>(position);
}

bool base64_validate(const std::string& text) {
    const std::size_t length = text.size();
    switch (length % 4) {
        case 1:
            return false;
        case 2:
        case 3:
            return AllInValidationAlphabet(text, length);
        default:
            break;
    }
    std::size_t kept = length;
    // A third "=" stays in the kept part and fails there, since the validation alphabet has no
    // "=": "A===" keeps "A=" and is refused. Empty text keeps length 0 and passes.
    for (int i = 0; i < 2 && kept > 0 && text[kept - 1] == kPadding; ++i) {
        --kept;
    }
    return AllInValidationAlphabet(text, kept);
}

std::string Base64Utils::Base64Encode(const std::string& data) {
    return base64_encode(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string Base64Utils::Base64EncodeFromBinaryVector(const std::vector<uint8_t>& data) {
    return base64_encode(data.data(), data.size());
}

std::string Base64Utils::Base64UrlEncode(const std::string& data) {
    return ToUrlAlphabet(Base64Encode(data));
}

std::string Base64Utils::Base64UrlEncodeFromBinaryVector(const std::vector<uint8_t>& data) {
    return ToUrlAlphabet(Base64EncodeFromBinaryVector(data));
}

std::string Base64Utils::Base64Decode(const std::string& text) {
    std::string out;
    if (!DecodeWhole(text, out)) {
        return std::string();
    }
    return out;
}

std::int64_t Base64Utils::Base64Decode(const std::string& text, std::string& out, unsigned long pos) {
    // Unlike the wrappers that return their result, this one passes on -1 and leaves in out what
    // was decoded before it.
    return base64_decode(text, out, pos);
}

// The decoder reads both alphabets, so the URL-safe forms need no mapping.
std::string Base64Utils::Base64UrlDecode(const std::string& text) {
    return Base64Decode(text);
}

std::vector<uint8_t> Base64Utils::Base64DecodeToBinaryVector(const std::string& text) {
    std::string out;
    if (!DecodeWhole(text, out)) {
        return {};
    }
    return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<uint8_t> Base64Utils::Base64UrlDecodeToBinaryVector(const std::string& text) {
    return Base64DecodeToBinaryVector(text);
}

bool Base64Utils::Base64Validate(const std::string& text) {
    return base64_validate(text);
}

}  // namespace base64_utils
