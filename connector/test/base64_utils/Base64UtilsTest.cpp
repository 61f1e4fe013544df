/*
 * Pins down how the Base64 codec encodes, decodes and validates, in the string and the byte-vector
 * forms and in both alphabets. Fixed tables cover the known vectors, the two characters that
 * differ between the alphabets, and the exact stopping point on malformed text. The last test runs
 * a Python script and compares the codec with its output line by line, so the expected values
 * there come from an independent implementation. Decoding is lenient while validation is strict,
 * and the tables for the two differ accordingly.
 */
#include "base64_utils/Base64Utils.h"

#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace base64_utils {
namespace {

using Bytes = std::vector<uint8_t>;

// Converts each char to its value modulo 256, so a char of 0xFB becomes 251 even where char is
// signed.
Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(Base64EncodeTest, ReproducesTheRfc4648TestVectorsInEveryForm) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // One expected text serves both alphabets because none of these encodings contains value 62 or
    // 63, and the URL form keeps its padding too.
    for (const auto& [data, encoded] : vectors) {
        EXPECT_EQ(Base64Utils::Base64Encode(data), encoded) << data;
        EXPECT_EQ(Base64Utils::Base64EncodeFromBinaryVector(ToBytes(data)), encoded) << data;
        EXPECT_EQ(Base64Utils::Base64UrlEncode(data), encoded) << data;
        EXPECT_EQ(Base64Utils::Base64UrlEncodeFromBinaryVector(ToBytes(data)), encoded) << data;
        EXPECT_EQ(Base64Utils::Base64Decode(encoded), data) << encoded;
        EXPECT_EQ(Base64Utils::Base64DecodeToBinaryVector(encoded), ToBytes(data)) << encoded;
    }
}

TEST(Base64EncodeTest, Values62And63DifferByAlphabetAndPaddingStaysTheSame) {
    const Bytes data = {0xFB, 0xFF};  // 111110 111111 1111(00)
    EXPECT_EQ(Base64Utils::Base64EncodeFromBinaryVector(data), "+/8=");
    EXPECT_EQ(Base64Utils::Base64UrlEncodeFromBinaryVector(data), "-_8=");
    // The 24 bits split into 111110 four times, so value 62 fills the whole group.
    const std::string text("\xFB\xEF\xBE", 3);
    EXPECT_EQ(Base64Utils::Base64Encode(text), "++++");
    EXPECT_EQ(Base64Utils::Base64UrlEncode(text), "----");
}

TEST(Base64DecodeTest, EveryDecoderTakesBothAlphabetsAndSkipsWhiteSpace) {
    // The first three bytes give the values 62, 63, 62, 63 and the last two give 62, 63, 60, hence
    // +/+/+/8. Seven characters carry 42 bits, of which 40 make the five bytes and two are
    // dropped.
    const std::string expected("\xFB\xFF\xBF\xFB\xFF", 5);
    for (const std::string text : {"+/+/+/8", "-_-_-_8", "+_-/+_8=", " -/\t+_\r\n-/ 8 = "}) {
        EXPECT_EQ(Base64Utils::Base64Decode(text), expected) << text;
        EXPECT_EQ(Base64Utils::Base64UrlDecode(text), expected) << text;
        EXPECT_EQ(Base64Utils::Base64DecodeToBinaryVector(text), ToBytes(expected)) << text;
        EXPECT_EQ(Base64Utils::Base64UrlDecodeToBinaryVector(text), ToBytes(expected)) << text;
    }
}

// Each case: the text, what the wrappers give, and what the engine returns
// from position 0 with the bytes it leaves in out.
TEST(Base64DecodeTest, LenientDecodingStopsAndFailsAsDefined) {
    struct Case {
        const char* name;
        std::string text;
        std::string wrapped;
        std::int64_t end;
        std::string out;
    };
    // A lone character left in a group holds six bits, too few for a byte, so the engine returns
    // -1; out still keeps the groups before it, while the wrappers give nothing. An invalid
    // character merely ends decoding: the result is its index, as in QUJD*QUJD, which stops at 4.
    // Padding that completes a group is counted in the position, so QQ== ends at 4 and QQ at 2.
    const std::vector<Case> cases = {
        {"two characters unpadded", "QQ", "A", 2, "A"},
        {"two characters padded", "QQ==", "A", 4, "A"},
        {"three characters unpadded", "QUI", "AB", 3, "AB"},
        {"three characters padded", "QUI=", "AB", 4, "AB"},
        {"one character", "Q", "", -1, ""},
        {"one character after a group", "QUJDR", "", -1, "ABC"},
        {"one character padded after a group", "QUJDR===", "", -1, "ABC"},
        {"first character invalid", "*QUJD", "", 0, ""},
        {"empty", "", "", 0, ""},
        {"only padding", "====", "", 0, ""},
        {"only white space", " \n", "", 2, ""},
        {"invalid after a group", "QUJD*QUJD", "ABC", 4, "ABC"},
        {"byte above 127 after a group", "QUJD\xC3QUJD", "ABC", 4, "ABC"},
        {"padding then more", "QQ==QUJD", "A", 4, "A"},
        {"single padding then more", "QUI=QUJD", "AB", 4, "AB"},
        {"white space before padding", "QQ ==", "A", 5, "A"},
        {"vertical tab is not white space", "QUJD\vQUJD", "ABC", 4, "ABC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Utils::Base64Decode(c.text), c.wrapped) << c.name;
        EXPECT_EQ(Base64Utils::Base64DecodeToBinaryVector(c.text), ToBytes(c.wrapped)) << c.name;
        // Starting with old content shows that the engine clears out itself, even when it decodes
        // nothing or fails.
        std::string out = "stale";
        EXPECT_EQ(Base64Utils::Base64Decode(c.text, out, 0), c.end) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST(Base64DecodeTest, TheEngineDecodesConsecutiveItemsFromTheReturnedPosition) {
    const std::string text = "QQ==QUI=QUJD";
    std::string out;
    // The items end at 4, 8 and 12. Each call replaces out rather than appending, so a caller that
    // wants the joined data must collect it between calls.
    std::int64_t position = base64_decode(text, out, 0);
    EXPECT_EQ(out, "A");
    position = base64_decode(text, out, static_cast<unsigned long>(position));
    EXPECT_EQ(out, "AB");
    EXPECT_EQ(position, 8);
    position = base64_decode(text, out, static_cast<unsigned long>(position));
    EXPECT_EQ(out, "ABC");
    EXPECT_EQ(position, 12);
    out = "stale";
    EXPECT_EQ(base64_decode(text, out, 40), 40);  // at or beyond the end: nothing
    EXPECT_EQ(out, "");
}

TEST(Base64ValidateTest, ShapeOfBase64) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Validation is stricter than decoding: white space and anything after the padding are
    // refused. Without padding, the length modulo 4 may be 0, 2 or 3, so ab-_9 with five
    // characters fails and ab-_9Z with six passes. Padding, if present, must fill the last group
    // to exactly four, which rules out QU= and QUJD====.
    const std::vector<Case> cases = {
        {"", true},          {"QUJD", true},     {"QUI=", true},     {"QQ==", true},
        {"QQ", true},        {"QUI", true},      {"-_+/", true},     {"ab-_9", false},
        {"ab-_9Z", true},    {"Q", false},       {"QUJDR", false},   {"QUJDRQ==x", false},
        {"Q=", false},       {"QU=", false},     {"Q===", false},    {"====", false},
        {"QUJD====", false}, {"QU J", false},    {"QUJ\n", false},   {"Q=JD", false},
        {"QUJD\tQ==", false}, {"QU*D", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Utils::Base64Validate(c.text), c.valid) << '"' << c.text << '"';
        EXPECT_EQ(base64_validate(c.text), c.valid) << '"' << c.text << '"';
    }
}

// Python's base64 module encodes random data in the standard and the
// URL-safe alphabet and in MIME lines (a line feed every 76 characters); the
// codec must encode the same and decode every form back.
const char kReferenceScript[] = R"PY(
import base64, random
rng = random.Random(4648)
lengths = list(range(0, 70)) + [rng.randint(70, 4000) for _ in range(40)]
for n in lengths:
    data = bytes(rng.getrandbits(8) for _ in range(n))
    mime = base64.encodebytes(data).decode().replace("\n", "|")
    print("x" + data.hex(), "x" + base64.b64encode(data).decode(),
          "x" + base64.urlsafe_b64encode(data).decode(), "x" + mime)
)PY";

// Reads two digits per byte, so fbff gives 0xFB, 0xFF. The bound i + 1 < size also handles empty
// text and ignores an odd last digit.
Bytes Unhex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(Base64ReferenceTest, AgreesWithPythonsBase64) {
    std::istringstream output(lumo_test::RunPython(kReferenceScript));
    std::string line;
    int checked = 0;
    while (std::getline(output, line)) {
        std::istringstream fields(line);
        std::string hex;
        std::string standard;
        std::string urlSafe;
        std::string mime;
        fields >> hex >> standard >> urlSafe >> mime;
        // The script puts an x before each field because >> skips white space: for zero-length
        // data the fields would otherwise be empty and could not be read. The x is removed from
        // all four before use.
        const Bytes data = Unhex(hex.substr(1));
        standard.erase(0, 1);
        urlSafe.erase(0, 1);
        mime.erase(0, 1);
        // The script writes line feeds as | to keep each record on one line; that character is in
        // neither alphabet, so turning it back is unambiguous.
        for (char& c : mime) {
            c = c == '|' ? '\n' : c;
        }
        const std::string dataText(data.begin(), data.end());
        EXPECT_EQ(Base64Utils::Base64EncodeFromBinaryVector(data), standard);
        EXPECT_EQ(Base64Utils::Base64Encode(dataText), standard);
        EXPECT_EQ(Base64Utils::Base64UrlEncodeFromBinaryVector(data), urlSafe);
        EXPECT_EQ(Base64Utils::Base64UrlEncode(dataText), urlSafe);

        std::string unpadded = urlSafe;
        // For Zg== the last other character is at 1, so erasing starts at 2. For empty text npos +
        // 1 wraps to 0, which erases nothing.
        unpadded.erase(unpadded.find_last_not_of('=') + 1);
        for (const std::string& text : {standard, urlSafe, mime, unpadded}) {
            EXPECT_EQ(Base64Utils::Base64DecodeToBinaryVector(text), data) << text;
            EXPECT_EQ(Base64Utils::Base64UrlDecodeToBinaryVector(text), data) << text;
            EXPECT_EQ(Base64Utils::Base64Decode(text), dataText) << text;
            EXPECT_EQ(Base64Utils::Base64UrlDecode(text), dataText) << text;
        }
        EXPECT_TRUE(Base64Utils::Base64Validate(standard));
        EXPECT_TRUE(Base64Utils::Base64Validate(urlSafe));
        EXPECT_TRUE(Base64Utils::Base64Validate(unpadded));
        // MIME output ends every line with a line feed, which the validator refuses, so only the
        // empty record passes.
        EXPECT_EQ(Base64Utils::Base64Validate(mime), mime.find('\n') == std::string::npos) << mime;
        ++checked;
    }
    // Lengths 0 to 69 give 70 records and the random ones 40 more. Without this count, a script
    // that printed nothing would let the test pass unchecked.
    EXPECT_EQ(checked, 110);
}

}  // namespace
}  // namespace base64_utils
