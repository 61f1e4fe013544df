#include "tolmutil/Uri.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <tuple>

namespace tolmutil {

namespace {

// The path as text writes it, its percent-encoding kept. Poco::URI keeps
// the path only decoded (this Poco has no raw form of it), and decoded,
// "%3F", "%23" and "%2F" would read as a query, a fragment and a separator,
// "%C3%A4" as raw 8-bit bytes. The parts are split as Poco::URI splits
// them: a scheme is what comes before the first ':' ahead of any '/', '?'
// or '#'; "//" after it opens an authority that ends at '/', '?' or '#'; the
// path runs to '?' or '#'.
std::string rawPath(const std::string& text) {
    std::size_t start = 0;
    if (!text.empty() && text.find_first_of("/.?#") != 0) {
        const std::size_t colon = text.find_first_of(":/?#");
        if (colon != std::string::npos && text[colon] == ':') {
            start = colon + 1;
            if (text.compare(start, 2, "//") == 0) {
                start = std::min(text.find_first_of("/?#", start + 2), text.size());
            }
        }
    }
    const std::size_t end = std::min(text.find_first_of("?#", start), text.size());
    return text.substr(start, end - start);
}

}  // namespace

bool Uri::operator==(const Uri& other) const {
    return this == &other ||
           (port == other.port && host == other.host && scheme == other.scheme && path == other.path);
}

bool Uri::operator<(const Uri& other) const {
    return std::tie(scheme, host, port, path) < std::tie(other.scheme, other.host, other.port, other.path);
}

bool Uri::operator>(const Uri& other) const { return other < *this; }

bool UriParser::parseUri(const std::string& text, Uri& uri) {
    Poco::URI parsed;
    try {
        parsed = Poco::URI(text);
    } catch (const Poco::SyntaxException&) {
        return false;
    }
    uri.host = parsed.getHost();
    uri.port = parsed.getPort();
    uri.scheme = parsed.getScheme();
    uri.path = rawPath(text);
    const bool complete = !uri.host.empty() && uri.port != 0 && !uri.scheme.empty();
    if (complete && uri.host.find(':') != std::string::npos) {
        uri.host = "[" + uri.host + "]";
    }
    return complete;
}

}  // namespace tolmutil
