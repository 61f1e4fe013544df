// Server addresses, URL encoding, Base64 decoding and the jitter generator:
// the texts the client puts on the wire and the keys of its session cache.

#include "tolmutil/Base64Decoder.h"
#include "tolmutil/SimpleRand.h"
#include "tolmutil/URLEncoder.h"
#include "tolmutil/Uri.h"

#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tolmutil {
namespace {

struct UriCase {
    const char* text;
    bool result;
    const char* scheme;
    const char* host;
    unsigned port;
    const char* path;
};

TEST(UriParser, ParsesSchemeHostPortAndPathOrTellsWhatIsMissing) {
    const std::vector<UriCase> cases = {
        {"http://127.0.0.1:8080/tolm/v1", true, "http", "127.0.0.1", 8080, "/tolm/v1"},
        {"http://[::1]:29777/", true, "http", "[::1]", 29777, "/"},
        {"http://[::1]/x", true, "http", "[::1]", 80, "/x"},
        {"http://localhost", true, "http", "localhost", 80, ""},
        {"HTTP://Example.org:81", true, "http", "example.org", 81, ""},
        {"https://host", true, "https", "host", 443, ""},
        {"foo://host/p", false, "foo", "host", 0, "/p"},
        {"foo://host:7/p", true, "foo", "host", 7, "/p"},
        {"/only/a/path", false, "", "", 0, "/only/a/path"},
        {"http:///nohost", false, "http", "", 80, "/nohost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Uri uri;
        EXPECT_EQ(UriParser::parseUri(c.text, uri), c.result);
        EXPECT_EQ(uri.scheme, c.scheme);
        EXPECT_EQ(uri.host, c.host);
        EXPECT_EQ(uri.port, c.port);
        EXPECT_EQ(uri.path, c.path);
    }
}

// The path is kept as the text writes it, ready for a request line:
// decoded, "%3F" would start a query, "%23" a fragment, "%2F" would add a
// separator and "%C3%A4" would be raw 8-bit bytes. It decodes to the path
// Poco reads.
TEST(UriParser, ThePathKeepsItsPercentEncoding) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"http://10.0.0.1:80/a%3Fb/q/", "/a%3Fb/q/"},
        {"http://10.0.0.1:80/a%23b/", "/a%23b/"},
        {"http://10.0.0.1:80/a%2Fb/", "/a%2Fb/"},
        {"http://10.0.0.1:80/%C3%A4/", "/%C3%A4/"},
        {"http://10.0.0.1:80/p%0d%0aX/?q=%3F#f/g", "/p%0d%0aX/"},
        {"http://user@10.0.0.1:80/x?y#z", "/x"},
        {"http://[::1]:1?only/a/query", ""},
        {"http://10.0.0.1:80#a/fragment", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Uri uri;
        EXPECT_TRUE(UriParser::parseUri(c.first, uri));
        EXPECT_EQ(uri.path, c.second);
        std::string decoded;
        Poco::URI::decode(uri.path, decoded);
        EXPECT_EQ(decoded, Poco::URI(c.first).getPath());
    }
}

TEST(UriParser, ASyntaxErrorLeavesTheUriAsItWas) {
    Uri uri;
    uri.scheme = "keep";
    uri.host = "me";
    uri.port = 1;
    uri.path = "/p";
    for (const char* text : {"http://host:99999999/", "http://[::1/", "http://host:port/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(UriParser::parseUri(text, uri));
        EXPECT_EQ(uri.scheme, "keep");
        EXPECT_EQ(uri.host, "me");
        EXPECT_EQ(uri.port, 1);
        EXPECT_EQ(uri.path, "/p");
    }
}

TEST(Uri, ValuesDifferingInAnyFieldAreUnequalAndStrictlyOrdered) {
    Uri base{"http", "h", 80, "/a"};
    std::vector<Uri> others = {{"http", "h", 80, "/b"},
                               {"http", "h", 81, "/a"},
                               {"http", "i", 80, "/a"},
                               {"https", "h", 80, "/a"},
                               {"http", "h", 80, "/a/"}};
    for (const auto& other : others) {
        SCOPED_TRACE(other.scheme + "://" + other.host + ":" + std::to_string(other.port) + other.path);
        EXPECT_FALSE(base == other);
        EXPECT_NE(base < other, other < base);
        EXPECT_EQ(base > other, other < base);
    }
    Uri copy = base;
    EXPECT_TRUE(copy == base);
    EXPECT_FALSE(copy < base);
    EXPECT_FALSE(base < copy);
    // The port compares as a number, not as text.
    EXPECT_TRUE((Uri{"http", "h", 9, ""} < Uri{"http", "h", 10, ""}));
}

TEST(URLEncoder, EscapesEveryUnsafeByteWithTwoUpperCaseDigits) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" ", "%20"}, {"/", "%2F"}, {"?", "%3F"}, {"=", "%3D"}, {"&", "%26"}, {"~", "%7E"},
        {"\n", "%0A"}, {"\xC3\xA4", "%C3%A4"}, {"\xE4", "%E4"}, {"{}", "%7B%7D"}, {"", ""},
        {"aZ09-._*()'", "aZ09-._*()'"}, {"name eq 'x'", "name%20eq%20'x'"}, {std::string(1, '\0'), "%00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(URLEncoder::encode(c.first), c.second) << c.first;
    }
}

TEST(URLEncoder, PassesExactlyTheUnreservedSubset) {
    ASSERT_EQ(URLEncoder::unsafeString.size(), 25u);
    std::string passed;
    for (int byte = 0; byte < 256; ++byte) {
        if (!URLEncoder::isUnsafe(static_cast<char>(byte))) {
            passed += static_cast<char>(byte);
        }
    }
    EXPECT_EQ(passed, "'()*-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
}

TEST(Base64Decoder, FillsAtMostTheBufferAndZeroesTheRest) {
    std::array<unsigned char, 10> big;
    big.fill(0xFF);
    EXPECT_EQ(Base64Decoder::decodeBase64("YWJj", big.data(), big.size()), 3u);
    EXPECT_EQ(std::string(big.begin(), big.begin() + 3), "abc");
    for (size_t i = 3; i < big.size(); ++i) {
        EXPECT_EQ(big[i], 0) << i;
    }
    std::array<unsigned char, 2> small{};
    EXPECT_EQ(Base64Decoder::decodeBase64("YWJj", small.data(), small.size()), 2u);
    EXPECT_EQ(small[0], 'a');
    EXPECT_EQ(small[1], 'b');
}

TEST(Base64Decoder, EdgesAndErrors) {
    std::array<unsigned char, 8> buffer;
    buffer.fill(0xFF);
    EXPECT_EQ(Base64Decoder::decodeBase64("YWJj", buffer.data(), 0), 0u);
    EXPECT_EQ(buffer[0], 0xFF) << "a zero length leaves the buffer alone";
    EXPECT_EQ(Base64Decoder::decodeBase64("", buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(buffer[0], 0);
    // Padding and line breaks as the decoder takes them.
    EXPECT_EQ(Base64Decoder::decodeBase64("YQ==", buffer.data(), buffer.size()), 1u);
    EXPECT_EQ(Base64Decoder::decodeBase64("YWJj\nZGVm", buffer.data(), buffer.size()), 6u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "abcdef");
    // An invalid character ends the decoding; what came before it counts.
    EXPECT_EQ(Base64Decoder::decodeBase64("YWJj!!!!", buffer.data(), buffer.size()), 3u);
    EXPECT_EQ(buffer[3], 0);
}

TEST(SimpleRand, SeedZeroIsTheUnseededSequenceAndBoundsHold) {
    // This test runs first in its process for the unseeded draw only when run
    // alone; seeding with 0 restores that state in every case.
    simple_rand_init(0);
    std::vector<uint32_t> first;
    for (int i = 0; i < 5; ++i) {
        first.push_back(simple_rand(0));
    }
    simple_rand_init(0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(simple_rand(0), first[i]);
    }
    // The first value from state 0xA5A5A5A5 by hand: the step, then the mix
    // that applies only to bounds up to 0xFFFF (0 is one).
    const uint32_t state = (0xA5A5A5A5u * 1103515245u + 12345u) & 0x7FFFFFFFu;
    EXPECT_EQ(first[0], state ^ (state << 16));
    simple_rand_init(0);
    EXPECT_EQ(simple_rand(0x10000), state % 0x10000) << "no mixing above 0xFFFF";
    simple_rand_init(1234);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_LT(simple_rand(100), 100u);
    }
}

}  // namespace
}  // namespace tolmutil
