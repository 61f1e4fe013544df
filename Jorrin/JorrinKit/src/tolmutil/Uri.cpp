#include "tolmutil/Uri.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <tuple>

namespace tolmutil {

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
    uri.path = parsed.getPath();
    const bool complete = !uri.host.empty() && uri.port != 0 && !uri.scheme.empty();
    if (complete && uri.host.find(':') != std::string::npos) {
        uri.host = "[" + uri.host + "]";
    }
    return complete;
}

}  // namespace tolmutil
