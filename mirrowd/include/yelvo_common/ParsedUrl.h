#ifndef YELVO_COMMON_PARSEDURL_H
#define YELVO_COMMON_PARSEDURL_H

#include <cstdint>
#include <string>

namespace yelvo_common {

// The parts of an invocation URL. Empty texts and port 0 when the URL did
// not parse.
struct ParsedUrl {
    std::string scheme;  // up to and including "://"
    std::string host;
    std::uint16_t port = 0;
    std::string path;  // at least "/"
};

}  // namespace yelvo_common

#endif
