#ifndef TOLMUTIL_URI_H
#define TOLMUTIL_URI_H

// A parsed server address (scheme, host, port, path) with equality and
// ordering, and its parser. No state, no lock: any thread.

#include "tolmutil/TolmUtilExport.h"

#include <cstdint>
#include <string>

namespace tolmutil {

struct TOLMUTIL_EXPORT Uri {
    std::string scheme;
    // An IPv6 address is held with its enclosing brackets.
    std::string host;
    std::uint16_t port = 0;
    // As the text writes it: percent-encoded, ready for a request line.
    std::string path;

    bool operator==(const Uri& other) const;
    bool operator<(const Uri& other) const;
    bool operator>(const Uri& other) const;
};

class TOLMUTIL_EXPORT UriParser {
public:
    UriParser() = delete;
    // Fills uri from text. True when host, port (explicit, else the scheme's
    // well-known one) and scheme are all there. A text that does not parse
    // returns false and leaves uri unchanged; otherwise uri holds what was
    // parsed, also when the result is false.
    static bool parseUri(const std::string& text, Uri& uri);
};

}  // namespace tolmutil

#endif
