#include "log_text/LineSafe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using log_text::IsLineSafe;
using log_text::LineSafe;

struct Case {
    const char* what;
    std::string text;
    std::string expected;
};

TEST(LineSafeTest, BytesThatCouldBreakALineAreEscapedAndTheRestPasses) {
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
        EXPECT_EQ(IsLineSafe(c.text), escaped == c.text) << c.what;
        EXPECT_TRUE(IsLineSafe(escaped)) << c.what;
        EXPECT_EQ(LineSafe(escaped), escaped) << c.what << ": applied twice";
    }
}

// Every single byte in every position of texts that the scan takes sixteen,
// eight and one byte at a time: it stops exactly where the byte-wise rule
// does.
TEST(LineSafeTest, TheWordScanFlagsEachByteInEveryPosition) {
    for (const std::size_t length : {1u, 7u, 8u, 15u, 16u, 23u, 24u, 40u}) {
        for (int byte = 0; byte < 0x100; ++byte) {
            for (std::size_t position = 0; position < length; ++position) {
                std::string text(length, 'a');
                text[position] = static_cast<char>(byte);
                const bool clean = (byte >= 0x20 && byte < 0x7f) || byte == '\t';
                EXPECT_EQ(log_text::SafePrefixLength(text.data(), text.size()), clean ? length : position)
                    << "byte " << byte << " at " << position << " of " << length;
            }
        }
    }
}

}  // namespace
