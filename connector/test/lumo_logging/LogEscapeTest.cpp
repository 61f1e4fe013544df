/*
 * Pins down EscapeForLog, which makes text printable for one log line. Control bytes, the
 * backslash and bytes above ASCII become \x and two hex digits, and text beyond a limit is cut and
 * marked with three dots. The cases call it directly and compare whole results.
 */
#include "lumo_logging/LogEscape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo_logging {
namespace {

TEST(LogEscapeTest, ControlBytesBackslashAndNonAsciiBecomeHexEscapes) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain text stays", "oid.a-1_B ~!", "oid.a-1_B ~!"},
        {"empty", "", ""},
        {"line break", "a\r\nb", "a\\x0d\\x0ab"},
        {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"backslash, so that escapes stay unambiguous", "\\x0a", "\\x5cx0a"},
        {"bytes above ASCII", "\xc2\x85\xff", "\\xc2\\x85\\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeForLog(c.text), c.expected) << c.what;
    }
}

TEST(LogEscapeTest, LongTextIsCutAndTheCutIsMarked) {
    EXPECT_EQ(EscapeForLog("abcdef", 4), "abcd...");
    EXPECT_EQ(EscapeForLog("abcd", 4), "abcd");
    // The limit counts input bytes, not output: two line breaks give eight characters before the
    // mark.
    EXPECT_EQ(EscapeForLog("\n\n\n", 2), "\\x0a\\x0a...");
    const std::string flood(100000, 'x');
    // Uses the default limit; the 3 is the mark.
    EXPECT_EQ(EscapeForLog(flood).size(), kLogTextLimit + 3);
}

}  // namespace
}  // namespace lumo_logging
