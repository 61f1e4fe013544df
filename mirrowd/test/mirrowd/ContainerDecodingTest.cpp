// The key container's Base64 as the backend may send it: broken into lines
// it decodes whole; anything else outside the standard alphabet, padding
// before the end or a character left over refuses it, with nothing decoded.

#include "mirrowd/Mirrowd.h"

#include <botan/base64.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mirrowd {
namespace {

std::vector<std::uint8_t> SomeBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// The Base64 of the bytes in lines of `width` characters, each followed by
// `end`.
std::string Lines(const std::vector<std::uint8_t>& bytes, std::size_t width, const std::string& end) {
    const std::string text = Botan::base64_encode(bytes.data(), bytes.size());
    std::string lines;
    for (std::size_t at = 0; at < text.size(); at += width) {
        lines += text.substr(at, width) + end;
    }
    return lines;
}

TEST(ContainerDecodingTest, Base64InLinesDecodesWhole) {
    const auto bytes = SomeBytes(301);  // a last group with padding
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"one line", Lines(bytes, 100000, "")},
        {"76 characters, CR LF", Lines(bytes, 76, "\r\n")},
        {"76 characters, LF", Lines(bytes, 76, "\n")},
        {"64 characters, tab and space", Lines(bytes, 64, "\t ")},
        {"white space before the padding", Lines(bytes, 402, "\r\n")},
        {"a blank line first", "\r\n" + Lines(bytes, 76, "\r\n")},
    };
    ASSERT_NE(Lines(bytes, 100000, "").find('='), std::string::npos);
    for (const auto& c : cases) {
        std::vector<std::uint8_t> decoded{0x55};
        EXPECT_TRUE(DecodeContainer(c.text, decoded)) << c.name;
        EXPECT_EQ(decoded, bytes) << c.name;
    }
}

TEST(ContainerDecodingTest, AnythingElseRefusesTheWholeContainer) {
    const std::string good = Lines(SomeBytes(30), 76, "\r\n");  // no padding
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a stray character", "QUJD*" + good},
        {"a stray character at the end", good + "*"},
        {"URL-safe minus", "QU-D" + good},
        {"URL-safe underscore", "QU_D" + good},
        {"padding in the middle", "QQ==" + good},
        {"padding after a whole group", "QUJD="},
        {"three padding characters", "QQ==="},
        {"one character left over", "QUJDQ"},
        {"a NUL", std::string("QUJD\0QUJD", 9)},
        {"a byte beyond ASCII", "QUJD\xC3\xA4QUJD"},
        {"a vertical tab", "QUJD\vQUJD"},
        {"a form feed", "QUJD\fQUJD"},
        {"a vertical tab at the end", good + "\v"},
        {"a form feed at the end", good + "\f"},
        {"a vertical tab after the padding", "QQ==\v"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> decoded{0x55};
        EXPECT_FALSE(DecodeContainer(c.text, decoded)) << c.name;
        EXPECT_TRUE(decoded.empty()) << c.name;
    }
}

}  // namespace
}  // namespace mirrowd
