/*
 * Feeds GetUrlData tables of URLs and checks either the host, port and path it fills in or the
 * error line it logs on refusal. Both tables lean on the edges: default ports, the ends of the
 * port range, colons that do not start a port, bracketed IPv6 hosts, and blanks or control
 * characters. The log is part of the contract here, since the function returns only true or false
 * and the reason for a refusal appears nowhere else.
 */
#include "kelvard/UrlData.h"

#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvard {
namespace {

using ara::log::LogLevel;

class UrlDataTest : public kelvard_test::LoggedTest {};

TEST_F(UrlDataTest, InvocationUrlsSplitIntoHostPortAndPath) {
    struct Case {
        std::string url;
        std::string host;
        std::uint16_t port;
        std::string path;
    };
    // Without a port the scheme decides: 443 for https, 80 for http. Without a path the result is
    // "/". Text after the port's leading digits is ignored, so "8443abc" gives 8443. The brackets
    // of an IPv6 literal are removed from the host, and the colons inside them do not start a
    // port.
    const std::vector<Case> cases = {
        {"https://kms.example/register", "kms.example", 443, "/register"},
        {"https://kms.example:8443/register", "kms.example", 8443, "/register"},
        {"http://kms.example", "kms.example", 80, "/"},
        {"https://kms.example:8443", "kms.example", 8443, "/"},
        {"https://kms.example:8443abc/x", "kms.example", 8443, "/x"},
        {"https://kms.example:65535/x", "kms.example", 65535, "/x"},
        {"https://kms.example:1/x", "kms.example", 1, "/x"},
        // A colon in the path is no port.
        {"https://kms.example/a:b/c", "kms.example", 443, "/a:b/c"},
        {"https://kms.example/a?b=c:d", "kms.example", 443, "/a?b=c:d"},
        // IPv6 literals.
        {"https://[::1]:8443/register", "::1", 8443, "/register"},
        {"http://[fd00::2]/x", "fd00::2", 80, "/x"},
    };
    for (const auto& c : cases) {
        UrlData data;
        ASSERT_TRUE(GetUrlData(c.url, data)) << c.url;
        EXPECT_EQ(data.host, c.host) << c.url;
        EXPECT_EQ(data.port, c.port) << c.url;
        EXPECT_EQ(data.path, c.path) << c.url;
    }
    // The log is not cleared between the cases, so these lines may come from any URL above that
    // has no port.
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Received URL missing port number. Default HTTPS port used: 443"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Received URL missing port number. Default HTTP port used: 80"));
}

// Each refusal with its line; parts that would reach the request line, the
// Host field or the socket request unchecked are refused too.
TEST_F(UrlDataTest, UnusableUrlsAreRefusedWithTheirReason) {
    struct Case {
        std::string url;
        std::string line;
    };
    // Two kinds of bad port are told apart. 0, 70000 and -5 convert to a number but lie outside 1
    // to 65535, so they are invalid; an empty port or 99999999999 does not convert at all. The
    // scheme is compared with case, so "HTTPS" without a port has no default. The length 23 keeps
    // the NUL and the "b" after it in the string. The blank in ": 8443" must be reported as such,
    // although number conversions commonly skip leading blanks.
    const std::vector<Case> cases = {
        {"kms.example/register", "URL parsing failed! Protocol not found!"},
        {"https://:8443/x", "URL parsing failed! Domain not found!"},
        {"https://", "URL parsing failed! Domain not found!"},
        {"https:///x", "URL parsing failed! Domain not found!"},
        {"https://[::1/x", "URL parsing failed! Domain not found!"},
        {"https://[::1]x/y", "URL parsing failed! Domain not found!"},
        {"https://kms.example:0/x", "Invalid port number: '0'"},
        {"https://kms.example:70000/x", "Invalid port number: '70000'"},
        {"https://kms.example:-5/x", "Invalid port number: '-5'"},
        {"https://kms.example:/x", "URL parsing failed! Not able to parse port number: ''"},
        {"https://kms.example:99999999999/x", "URL parsing failed! Not able to parse port number: '99999999999'"},
        {"HTTPS://kms.example/x", "URL parsing failed! Missing port number and invalid protocol!"},
        {"ftp://kms.example/x", "URL parsing failed! Missing port number and invalid protocol!"},
        {"https://kms.example/x HTTP/1.1\r\nX-Injected: 1", "URL parsing failed! Blank or control character in the URL!"},
        {"https://kms.example\r\nX: 1/x", "URL parsing failed! Blank or control character in the URL!"},
        {"https://kms example/x", "URL parsing failed! Blank or control character in the URL!"},
        {"https://kms.example/a\tb", "URL parsing failed! Blank or control character in the URL!"},
        {std::string("https://kms.example/a\0b", 23), "URL parsing failed! Blank or control character in the URL!"},
        {"https://kms.example: 8443/x", "URL parsing failed! Blank or control character in the URL!"},
    };
    for (const auto& c : cases) {
        // Cleared for each URL, because several cases share a line and an earlier one would
        // otherwise satisfy the check.
        ClearLog();
        UrlData data;
        EXPECT_FALSE(GetUrlData(c.url, data)) << c.url;
        EXPECT_TRUE(Logged(LogLevel::kError, c.line)) << c.url;
    }
    // A port with no digits makes the conversion throw. The exception must not leave GetUrlData:
    // it ends in a false result and exactly one log line.
    ClearLog();
    UrlData data;
    EXPECT_FALSE(GetUrlData("https://kms.example:x/", data));
    EXPECT_EQ(CountContaining("GetUrlData: exception:"), 1);
}

}  // namespace
}  // namespace kelvard
