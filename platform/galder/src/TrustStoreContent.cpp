/*
 * Checks what a trust-store container carries, and the outer form of its signature.
 * CheckTrustStoreContainer tests the time stamp and id, then passes the payload to
 * CheckTrustStorePayload, which goes from UTF-8 through a strict JSON reader to the ids and
 * finally the certificates. The first failure decides the result code, so the order of the checks
 * is part of the behaviour. The reader builds a small tree of Value objects that the later checks
 * walk; nothing of it is kept after the call.
 */
#include "ContainerFormat.h"

#include <botan/base64.h>
#include <botan/ber_dec.h>
#include <botan/bigint.h>
#include <botan/x509cert.h>

#include <set>

namespace trelk {
namespace sec {
namespace galder {
namespace format {

namespace {

// Counted in octets, not characters, and applied to both the container id and the trust-store ids:
// an id of 60 two-octet letters is 120 octets and is refused.
constexpr std::size_t kMaxIdLength = 100;
// Nesting beyond this is refused as not JSON: the parser recurses, and a
// payload of brackets alone must not exhaust the stack.
constexpr int kMaxDepth = 32;

bool HasControlCharacter(const std::string& text) {
    // The unsigned type matters: with a signed char, octets from 0x80 up would be negative, and
    // every non-ASCII id would seem to hold a control character.
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

bool IsUtf8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++at;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1FU;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0FU;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07U;
        } else {
            return false;
        }
        // Must come before the loop, which reads length - 1 further octets without checking the
        // end of the text.
        if (at + length > text.size()) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation octet adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
            code = (code << 6U) | (next & 0x3FU);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // kSmallest is indexed by sequence length. C0 80 decodes to 0, below the 0x80 that two
        // octets must reach, and is refused; ED A0 80 decodes to 0xD800, a surrogate, and is
        // refused too.
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        at += length;
    }
    return true;
}

// The few JSON values the payload is made of; other values are only
// checked for their syntax.
struct Value {
    // Numbers, true, false and null stay kOther, so a store given as null fails the array test in
    // CheckTrustStorePayload and gives kEmptyTrustStore.
    enum class Kind { kOther, kString, kArray, kObject } kind = Kind::kOther;
    std::string text;                                     // kString, decoded
    std::vector<Value> elements;                          // kArray
    std::vector<std::pair<std::string, Value>> members;  // kObject, in order
};

// A strict reader of one JSON text.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : mText(text) {}

    // kSuccess, kPayloadNotJson or kTrailingData.
    GALDERResultCode Read(Value& value) {
        SkipBlanks();
        if (!ReadValue(value, 0)) {
            return kPayloadNotJson;
        }
        SkipBlanks();
        // A complete value followed by more text is told apart from broken JSON: "{} x" gives
        // kTrailingData, "{" gives kPayloadNotJson.
        return mAt == mText.size() ? kSuccess : kTrailingData;
    }

private:
    void SkipBlanks() {
        while (mAt < mText.size() &&
               (mText[mAt] == ' ' || mText[mAt] == '\t' || mText[mAt] == '\n' || mText[mAt] == '\r')) {
            ++mAt;
        }
    }
    bool Take(char c) {
        if (mAt < mText.size() && mText[mAt] == c) {
            ++mAt;
            return true;
        }
        return false;
    }
    bool TakeWord(const char* word) {
        const std::string expected(word);
        // When less text is left than the word needs, compare sees only the shorter rest and
        // reports a difference, so nothing is read past the end.
        if (mText.compare(mAt, expected.size(), expected) != 0) {
            return false;
        }
        mAt += expected.size();
        return true;
    }
    bool ReadValue(Value& value, int depth) {
        // The outermost value has depth 0, so 33 nested arrays pass, the innermost at depth 32,
        // and a 34th is refused.
        if (depth > kMaxDepth || mAt >= mText.size()) {
            return false;
        }
        switch (mText[mAt]) {
            case '{':
                value.kind = Value::Kind::kObject;
                return ReadObject(value, depth);
            case '[':
                value.kind = Value::Kind::kArray;
                return ReadArray(value, depth);
            case '"':
                value.kind = Value::Kind::kString;
                return ReadString(value.text);
            case 't':
                return TakeWord("true");
            case 'f':
                return TakeWord("false");
            case 'n':
                return TakeWord("null");
            default:
                // Any other character ends here as well; ReadNumber refuses it because it finds no
                // digit.
                return ReadNumber();
        }
    }
    bool ReadObject(Value& value, int depth) {
        // Steps over the opening brace, which the caller has already seen; ReadArray and
        // ReadString rely on the same.
        ++mAt;
        SkipBlanks();
        if (Take('}')) {
            return true;
        }
        for (;;) {
            std::string name;
            Value member;
            SkipBlanks();
            // After a comma a name is required, so {"a":1,} is refused at the closing brace.
            if (mAt >= mText.size() || mText[mAt] != '"' || !ReadString(name)) {
                return false;
            }
            SkipBlanks();
            if (!Take(':')) {
                return false;
            }
            SkipBlanks();
            if (!ReadValue(member, depth + 1)) {
                return false;
            }
            // Repeated names are all kept, in order. A map would drop them silently and
            // CheckTrustStorePayload could no longer report kDuplicateTrustStoreId.
            value.members.emplace_back(std::move(name), std::move(member));
            SkipBlanks();
            if (Take('}')) {
                return true;
            }
            if (!Take(',')) {
                return false;
            }
        }
    }
    bool ReadArray(Value& value, int depth) {
        ++mAt;
        SkipBlanks();
        if (Take(']')) {
            return true;
        }
        for (;;) {
            Value element;
            SkipBlanks();
            // In [1,] the value after the comma starts with the closing bracket, which ReadValue
            // refuses.
            if (!ReadValue(element, depth + 1)) {
                return false;
            }
            value.elements.push_back(std::move(element));
            SkipBlanks();
            if (Take(']')) {
                return true;
            }
            if (!Take(',')) {
                return false;
            }
        }
    }
    // Writes one code point as one to four octets. 0x20AC takes the three-octet branch: 0xE0 | 2,
    // 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. ReadString has already ruled out surrogates.
    static void AppendUtf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6U));
            out += static_cast<char>(0x80 | (code & 0x3FU));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12U));
            out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80 | (code & 0x3FU));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18U));
            out += static_cast<char>(0x80 | ((code >> 12U) & 0x3FU));
            out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80 | (code & 0x3FU));
        }
    }
    bool ReadHex4(std::uint32_t& code) {
        if (mAt + 4 > mText.size()) {
            return false;
        }
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = mText[mAt++];
            code <<= 4U;
            if (c >= '0' && c <= '9') {
                code |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }
    bool ReadString(std::string& out) {
        ++mAt;
        while (mAt < mText.size()) {
            const char c = mText[mAt++];
            if (c == '"') {
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                // Octets are copied unchecked because CheckTrustStorePayload has run IsUtf8 over
                // the whole payload first.
                out += c;
                continue;
            }
            if (mAt >= mText.size()) {
                return false;
            }
            const char escaped = mText[mAt++];
            static const std::string kFrom = "\"\\/bfnrt";
            static const std::string kTo = "\"\\/\b\f\n\r\t";
            // Both tables share their positions: n is at index 5 in kFrom, and kTo holds the line
            // feed there. The letter u is left out so that it falls through to the hex form.
            const std::size_t simple = kFrom.find(escaped);
            if (simple != std::string::npos) {
                out += kTo[simple];
                continue;
            }
            std::uint32_t code = 0;
            if (escaped != 'u' || !ReadHex4(code)) {
                return false;
            }
            // A high surrogate counts only with a low one escaped right after it. D83D and DE00
            // give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low surrogate on its own is refused
            // below.
            if (code >= 0xD800 && code <= 0xDBFF) {
                std::uint32_t low = 0;
                if (!Take('\\') || !Take('u') || !ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) {
                    return false;
                }
                code = 0x10000 + ((code - 0xD800) << 10U) + (low - 0xDC00);
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
                return false;
            }
            AppendUtf8(out, code);
        }
        return false;
    }
    bool Digits() {
        const std::size_t start = mAt;
        while (mAt < mText.size() && mText[mAt] >= '0' && mText[mAt] <= '9') {
            ++mAt;
        }
        return mAt > start;
    }
    bool ReadNumber() {
        Take('-');
        // After a leading zero no further digit is taken, so in [01] the array finds a 1 where it
        // needs a comma or bracket and fails.
        if (Take('0')) {
            // no leading zeros
        } else if (!Digits()) {
            return false;
        }
        if (Take('.') && !Digits()) {
            return false;
        }
        if (Take('e') || Take('E')) {
            if (!Take('+')) {
                Take('-');
            }
            if (!Digits()) {
                return false;
            }
        }
        return true;
    }

    // Held by reference, so the text must outlive the reader.
    const std::string& mText;
    // Never passes mText.size(); TakeWord needs this, since compare throws for a start beyond the
    // end.
    std::size_t mAt = 0;
};

// URL-safe or standard Base64, padded or not; false on any other text.
bool DecodeBase64(const std::string& text, std::vector<std::uint8_t>& bytes) {
    std::string standard;
    standard.reserve(text.size() + 2);
    std::size_t padding = 0;
    for (const char c : text) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/' || c == '-' || c == '_';
        if (c == '=') {
            ++padding;
        } else if (!alphabet || padding > 0) {
            return false;
        }
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    const std::size_t length = standard.size() - padding;
    // One character left over after groups of four holds just six bits, too few for an octet.
    // Padding may be absent, but if present it must complete the last group: "QUI" and "QUI="
    // pass, "QQ=" does not.
    if (length == 0 || length % 4 == 1 || padding > 2 || (padding > 0 && standard.size() % 4 != 0)) {
        return false;
    }
    standard.resize(length);
    // Padding is dropped and rebuilt, so both spellings reach Botan in the same form: "QUI" has
    // length 3 and gets one sign, "QQ" has length 2 and gets two.
    standard.append((4 - length % 4) % 4, '=');
    try {
        const auto decoded = Botan::base64_decode(standard, false);
        bytes.assign(decoded.begin(), decoded.end());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool IsDerCertificate(const std::vector<std::uint8_t>& bytes) {
    // A PEM text would be read as well by the parser; DER starts with a
    // SEQUENCE.
    if (bytes.empty() || bytes.front() != 0x30) {
        return false;
    }
    try {
        // One object and nothing after it.
        Botan::BER_Decoder outer(bytes);
        outer.get_next_object();
        outer.verify_end();
        // Built only for its exception: the constructor throws when the object is not an X.509
        // certificate.
        Botan::X509_Certificate certificate(bytes.data(), bytes.size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

GALDERResultCode CheckTrustStorePayload(const std::string& payload) {
    if (!IsUtf8(payload)) {
        return kPayloadNotUtf8;
    }
    // Tested before parsing, which would report blank text as kPayloadNotJson. The set matches the
    // characters SkipBlanks skips.
    if (payload.find_first_not_of(" \t\r\n") == std::string::npos) {
        return kEmptyPayload;
    }
    Value root;
    const GALDERResultCode read = JsonReader(payload).Read(root);
    if (read != kSuccess) {
        return read;
    }
    if (root.kind != Value::Kind::kObject) {
        return kPayloadNotObject;
    }
    if (root.members.empty()) {
        return kNoTrustStore;
    }
    // All ids are checked before any certificate, so a repeated id is reported even when an
    // earlier store is bad.
    std::set<std::string> names;
    for (const auto& member : root.members) {
        const std::string& id = member.first;
        if (id.empty() || id.size() > kMaxIdLength || HasControlCharacter(id)) {
            return kInvalidTrustStoreId;
        }
        if (!names.insert(id).second) {
            return kDuplicateTrustStoreId;
        }
    }
    for (const auto& member : root.members) {
        const Value& store = member.second;
        if (store.kind != Value::Kind::kArray || store.elements.empty()) {
            return kEmptyTrustStore;
        }
        for (const Value& element : store.elements) {
            std::vector<std::uint8_t> der;
            if (element.kind != Value::Kind::kString || !DecodeBase64(element.text, der)) {
                return kInvalidCertificateText;
            }
            if (!IsDerCertificate(der)) {
                return kInvalidCertificate;
            }
        }
    }
    return kSuccess;
}

GALDERResultCode CheckTrustStoreContainer(const Parsed& parsed) {
    // Zero, the epoch itself, is accepted.
    if (parsed.aux.timestamp < 0) {
        return kInvalidTimestamp;
    }
    if (parsed.aux.containerId.empty()) {
        return kMissingContainerId;
    }
    if (parsed.aux.containerId.size() > kMaxIdLength || HasControlCharacter(parsed.aux.containerId)) {
        return kInvalidContainerId;
    }
    return CheckTrustStorePayload(parsed.payload);
}

GALDERResultCode CheckSignatureEncoding(const std::vector<std::uint8_t>& signature) {
    if (signature.empty()) {
        return kSigningFailed;
    }
    try {
        Botan::BigInt r;
        Botan::BigInt s;
        // Expects one SEQUENCE of exactly two integers: end_cons throws on anything left inside it
        // and verify_end on anything after it. Only the form is tested; whether r and s match the
        // signed text is for the verifier in Verify.
        Botan::BER_Decoder(signature).start_cons(Botan::SEQUENCE).decode(r).decode(s).end_cons().verify_end();
    } catch (const std::exception&) {
        return kMalformedSignature;
    }
    return kSuccess;
}

}  // namespace format
}  // namespace galder
}  // namespace sec
}  // namespace trelk
