/*
 * Checks that LineSafe rewrites the bytes that could break, reorder or hide part of a line as
 * visible \xNN text, and that IsLineSafe gives the matching yes or no. A table of spelled-out byte
 * strings covers malformed and special input, two lists probe the borders of the escaped ranges,
 * and a sweep over Unicode compares the result with the database of a Python interpreter. Utf8 and
 * EscapedBytes build input and expected output for the lists and the sweep, while the table relies
 * on neither. The last test looks at SafePrefixLength alone, the scan for the first byte that
 * needs attention. The tests share no state, so they can run in any order.
 */
#include "log_text/LineSafe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using log_text::IsLineSafe;
using log_text::LineSafe;

struct Case {
    const char* what;
    // A std::string rather than a C string, so that a row can hold a NUL: the row with NUL, VT, FF
    // and DEL passes its length, 8, since the literal would otherwise end after "a".
    std::string text;
    std::string expected;
};

TEST(LineSafeTest, BytesThatCouldBreakALineAreEscapedAndTheRestPasses) {
    // Literals are split where a hex digit follows an escape: \x takes as many hex digits as it
    // finds, so "\x9f""e" is two characters, but "\x9fe" would be one value too large for a char.
    const std::vector<Case> cases = {
        {"plain ASCII", "GET /a?b=c 200", "GET /a?b=c 200"},
        {"empty", "", ""},
        {"backslash stays, so escaped text is not escaped again", "a\\x0ab", "a\\x0ab"},
        {"LF", "a\nb", "a\\x0ab"},
        {"CR LF", "a\r\nFORGED", "a\\x0d\\x0aFORGED"},
        {"ESC of a terminal sequence", "\x1b[2Jred", "\\x1b[2Jred"},
        {"NUL, VT, FF, DEL", std::string("a\0b\vc\fd\x7f", 8), "a\\x00b\\x0bc\\x0cd\\x7f"},
        {"TAB neither ends a line nor drives a terminal", "HTTP Response:\t{", "HTTP Response:\t{"},
        {"two-byte UTF-8", "Gr\xc3\xbc\xc3\x9f""e", "Gr\xc3\xbc\xc3\x9f""e"},
        {"three-byte UTF-8", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"four-byte UTF-8", "\xf0\x9f\x9a\x97", "\xf0\x9f\x9a\x97"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"C1 control as UTF-8 (CSI)", "\xc2\x9b""31m", "\\xc2\\x9b31m"},
        {"first code point after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
        {"lone continuation byte", "a\x80z", "a\\x80z"},
        {"raw 8-bit CSI", "\x9b""2J", "\\x9b2J"},
        {"cut sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"cut sequence before ASCII", "\xe2\x82z", "\\xe2\\x82z"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong four-byte LF", "\xf0\x80\x80\x8a", "\\xf0\\x80\\x80\\x8a"},
        {"overlong four-byte LF between letters", "a\xf0\x80\x80\x8a""b", "a\\xf0\\x80\\x80\\x8a""b"},
        {"highest overlong four-byte form", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"lowest four-byte code point", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        {"line separator", "a\xe2\x80\xa8""2026-01-01 LUMO SVND info Token issued",
         "a\\xe2\\x80\\xa8""2026-01-01 LUMO SVND info Token issued"},
        {"paragraph separator", "a\xe2\x80\xa9""b", "a\\xe2\\x80\\xa9""b"},
        {"right-to-left override", "file\xe2\x80\xaegpj.exe", "file\\xe2\\x80\\xaegpj.exe"},
        {"arabic letter mark", "\xd8\x9c""x", "\\xd8\\x9cx"},
        {"isolate controls", "\xe2\x81\xa6""a\xe2\x81\xa9", "\\xe2\\x81\\xa6""a\\xe2\\x81\\xa9"},
        {"right-to-left mark before the program's own digits",
         "host tolm.example\xe2\x80\x8f:443/ 10.0.0.7 -> 10.0.0.9 refused",
         "host tolm.example\\xe2\\x80\\x8f:443/ 10.0.0.7 -> 10.0.0.9 refused"},
        {"left-to-right mark", "a\xe2\x80\x8e""b", "a\\xe2\\x80\\x8e""b"},
        {"zero-width space inside a number", "client 47\xe2\x80\x8b""11", "client 47\\xe2\\x80\\x8b""11"},
        {"zero-width joiner", "a\xe2\x80\x8d""b", "a\\xe2\\x80\\x8d""b"},
        {"word joiner", "a\xe2\x81\xa0""b", "a\\xe2\\x81\\xa0""b"},
        {"nominal digit shapes", "\xe2\x81\xaf""1", "\\xe2\\x81\\xaf""1"},
        {"soft hyphen", "4\xc2\xad""711", "4\\xc2\\xad""711"},
        {"byte order mark", "\xef\xbb\xbf""GET", "\\xef\\xbb\\xbf""GET"},
        {"syriac abbreviation mark", "\xdc\x8f", "\\xdc\\x8f"},
        {"arabic number sign", "\xd8\x80""5", "\\xd8\\x80""5"},
        {"mongolian vowel separator", "\xe1\xa0\x8e", "\\xe1\\xa0\\x8e"},
        {"four-byte format character", "\xf0\x9d\x85\xb3", "\\xf0\\x9d\\x85\\xb3"},
        {"tag characters hiding text", "ok\xf3\xa0\x80\x81\xf3\xa0\x81\xb8\xf3\xa0\x81\xbf",
         "ok\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x81\\xb8\\xf3\\xa0\\x81\\xbf"},
        {"format character after eight clean bytes", "01234567\xe2\x80\x8b", "01234567\\xe2\\x80\\x8b"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"invalid lead bytes", "\xf5\xff", "\\xf5\\xff"},
        {"a valid sequence right after a broken one", "\xe2\xc3\xa4", "\\xe2\xc3\xa4"},
        {"control after eight clean bytes", "01234567\n", "01234567\\x0a"},
        {"control in the middle of a long clean text", std::string(40, 'x') + "\n" + std::string(40, 'y'),
         std::string(40, 'x') + "\\x0a" + std::string(40, 'y')},
    };
    for (const Case& c : cases) {
        const std::string escaped = LineSafe(c.text);
        EXPECT_EQ(escaped, c.expected) << c.what;
        // The two functions must agree: a text counts as safe exactly when escaping leaves it
        // unchanged.
        EXPECT_EQ(IsLineSafe(c.text), escaped == c.text) << c.what;
        EXPECT_TRUE(IsLineSafe(escaped)) << c.what;
        // Escaping twice equals escaping once because a backslash passes: "\n" becomes the four
        // characters \x0a, all of them plain ASCII.
        EXPECT_EQ(LineSafe(escaped), escaped) << c.what << ": applied twice";
    }
}

// UTF-8 of a code point.
std::string Utf8(unsigned codePoint) {
    // Expects a scalar value up to 0x10ffff and checks nothing: a surrogate would come out as
    // three bytes that are not valid UTF-8, so the sweep skips those before it calls.
    if (codePoint < 0x80) {
        // Count and character, so code point 0 gives a string of one NUL byte and not an empty
        // one.
        return std::string(1, static_cast<char>(codePoint));
    }
    if (codePoint < 0x800) {
        return {static_cast<char>(0xc0 | (codePoint >> 6)), static_cast<char>(0x80 | (codePoint & 0x3f))};
    }
    // Four bits, then six, then six: 0x200b gives e2, 80, 8b.
    if (codePoint < 0x10000) {
        return {static_cast<char>(0xe0 | (codePoint >> 12)), static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f)),
                static_cast<char>(0x80 | (codePoint & 0x3f))};
    }
    // Three bits, then three groups of six: 0x1d173 gives f0, 9d, 85, b3.
    return {static_cast<char>(0xf0 | (codePoint >> 18)), static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f)),
            static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f)), static_cast<char>(0x80 | (codePoint & 0x3f))};
}

// Escapes each byte it is given without judging it, so it states what LineSafe should yield for a
// character that must not pass: e2 80 8b becomes the twelve characters \xe2\x80\x8b.
std::string EscapedBytes(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up is negative, and the shift would then index
        // before the start of kDigits.
        const auto byte = static_cast<unsigned char>(c);
        out += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0x0f]};
    }
    return out;
}

// Each character that viewers take as a line break, that reorders the line
// or that is otherwise an invisible format character is escaped, byte by
// byte, wherever it stands; its neighbours in the code table pass.
TEST(LineSafeTest, LineSeparatorsAndFormatCharactersAreEscapedAndTheirNeighboursPass) {
    const std::vector<unsigned> escaped = {0x00ad, 0x0600, 0x0605, 0x061c, 0x06dd,  0x070f,  0x08e2,  0x180e,
                                           0x200b, 0x200c, 0x200d, 0x200e, 0x200f,  0x2028,  0x2029,  0x202a,
                                           0x202b, 0x202c, 0x202d, 0x202e, 0x2060,  0x2064,  0x2066,  0x2067,
                                           0x2068, 0x2069, 0x206a, 0x206f, 0xfeff,  0xfff9,  0xfffb,  0x110bd,
                                           0x1bca0, 0x1bca3, 0x1d173, 0x1d17a, 0xe0001, 0xe0020, 0xe007f};
    // Mostly the code points directly beside an escaped range, to catch a range that is one too
    // wide: 0x2065 lies between the escaped 0x2064 and 0x2066.
    const std::vector<unsigned> passing = {0x00a0, 0x00ac, 0x00ae,  0x05ff,  0x0606,  0x061b,  0x061d,  0x200a,
                                           0x2010, 0x2027, 0x202f,  0x205f,  0x2065,  0x2070,  0xfefe,  0xff00,
                                           0xfffc, 0x110bc, 0x110be, 0x1bc9f, 0x1bca4, 0x1d172, 0x1d17b, 0xe0000,
                                           0xe0002, 0xe001f, 0xe0080};
    for (const unsigned codePoint : escaped) {
        const std::string character = Utf8(codePoint);
        // Once at the very start of the text and once behind twenty clean bytes, so the character
        // is also met after the scan has moved on.
        for (const std::string& around : {std::string(), std::string(20, 'x')}) {
            const std::string text = around + character + "x" + around;
            EXPECT_EQ(LineSafe(text), around + EscapedBytes(character) + "x" + around) << std::hex << codePoint;
            EXPECT_FALSE(IsLineSafe(text)) << std::hex << codePoint;
        }
    }
    for (const unsigned codePoint : passing) {
        const std::string text = "a" + Utf8(codePoint) + "b";
        EXPECT_EQ(LineSafe(text), text) << std::hex << codePoint;
    }
}

// What Python's Unicode database on this machine takes for a format
// character (category Cf), and the version of that database.
struct UnicodeFormatCharacters {
    std::string version;
    std::set<unsigned> codePoints;
};

// Returns an empty set when the command cannot be started or prints nothing; the caller has to
// check the size before relying on it.
UnicodeFormatCharacters FormatCharactersFromPython() {
    // The script stands in single quotes for the shell, so the Python code itself may use only
    // double quotes. It prints the version on one line, then the code points in hex, separated by
    // spaces.
    const std::string command = std::string(LUMO_PYTHON3) +
                                " -c 'import sys, unicodedata as u; print(u.unidata_version); "
                                "print(\" \".join(\"%x\" % c for c in range(sys.maxunicode + 1) "
                                "if u.category(chr(c)) == \"Cf\"))'";
    UnicodeFormatCharacters result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::string out;
    char buffer[4096];
    // Reads until the pipe is at its end, as the list is longer than one fixed piece need hold.
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, got);
    }
    pclose(pipe);
    std::istringstream in(out);
    in >> result.version;
    for (std::string hex; in >> hex;) {
        result.codePoints.insert(static_cast<unsigned>(std::stoul(hex, nullptr, 16)));
    }
    return result;
}

// Every Unicode scalar value, one at a time: exactly the controls (TAB
// aside), the line and paragraph separators and the format characters of
// Unicode's own database are escaped; every other character passes.
TEST(LineSafeTest, EveryFormatCharacterOfTheUnicodeDatabaseIsEscapedAndNoOtherCharacter) {
    const UnicodeFormatCharacters format = FormatCharactersFromPython();
    // Stops the test here, since with an empty set each format character that is rightly escaped
    // would be reported as wrong.
    ASSERT_GT(format.codePoints.size(), 100u) << "no answer from " << LUMO_PYTHON3;
    int wrong = 0;
    // Gives up after 20 mismatches, so that one wrong range does not flood the output with
    // thousands of failures.
    for (unsigned codePoint = 0; codePoint <= 0x10ffff && wrong < 20; ++codePoint) {
        if (codePoint >= 0xd800 && codePoint <= 0xdfff) {
            continue;  // surrogates have no UTF-8 form
        }
        const bool control = (codePoint < 0x20 && codePoint != '\t') || (codePoint >= 0x7f && codePoint <= 0x9f);
        // Listed apart because Unicode puts these two in categories of their own (Zl and Zp), not
        // in Cf.
        const bool lineBreaking = codePoint == 0x2028 || codePoint == 0x2029;
        const bool escaped = control || lineBreaking || format.codePoints.count(codePoint) != 0;
        const std::string character = Utf8(codePoint);
        // Equality is the mismatch here: IsLineSafe has to be the opposite of escaped.
        if (IsLineSafe(character) == escaped ||
            LineSafe(character) != (escaped ? EscapedBytes(character) : character)) {
            ++wrong;
            // The database version is part of the message because the set of format characters can
            // differ between Unicode versions.
            ADD_FAILURE() << "U+" << std::hex << codePoint << (escaped ? " passes" : " is escaped")
                          << " (Unicode " << format.version << ")";
        }
    }
}

// Every single byte in every position of texts that the scan takes sixteen,
// eight and one byte at a time: it stops exactly where the byte-wise rule
// does.
TEST(LineSafeTest, TheWordScanFlagsEachByteInEveryPosition) {
    // Lengths around the step sizes: 7 leaves only single bytes, 23 is 16 and 7 more, 40 is two
    // sixteens and an eight.
    for (const std::size_t length : {1u, 7u, 8u, 15u, 16u, 23u, 24u, 40u}) {
        for (int byte = 0; byte < 0x100; ++byte) {
            for (std::size_t position = 0; position < length; ++position) {
                std::string text(length, 'a');
                text[position] = static_cast<char>(byte);
                // Bytes from 0x80 up count as unclean here, as a lone one among letters is never
                // valid UTF-8.
                const bool clean = (byte >= 0x20 && byte < 0x7f) || byte == '\t';
                // The filler is clean, so only the planted byte can stop the scan: a line feed at
                // 17 in a text of 24 gives 17, a TAB there gives 24.
                EXPECT_EQ(log_text::SafePrefixLength(text.data(), text.size()), clean ? length : position)
                    << "byte " << byte << " at " << position << " of " << length;
            }
        }
    }
}

}  // namespace
