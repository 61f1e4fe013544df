#ifndef KELVARD_URLDATA_H
#define KELVARD_URLDATA_H

#include <cstdint>
#include <string>

namespace kelvard {

// Where the backend request goes: the parts of the invocation URL.
struct UrlData {
    std::string host;  // without port and without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string path;  // always begins with "/"
};

// Splits an invocation URL ("scheme://host[:port][/path]") into its parts.
// The parts go into a request line, a Host header and a socket request as
// they are, so a URL holding a blank or a control character, an empty host
// or a port outside 1 to 65535 is refused. False (logged) on failure; the
// record may then hold parts of the failed attempt.
bool GetUrlData(const std::string& url, UrlData& urlData);

}  // namespace kelvard

#endif
