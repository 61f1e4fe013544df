#ifndef TOLM_PATHSEGMENT_H
#define TOLM_PATHSEGMENT_H

// Service names, resource names and element ids as path segments. REST
// targets and WebSocket subscription keys address the same elements, so
// both are built here: an id must reach the same element either way.

#include "tolmutil/URLEncoder.h"

#include <stdexcept>
#include <string>

namespace tolm {

// A name or id as one path segment: percent-encoded, so "/", "?", "#", "%",
// a blank or CR LF cannot change what it addresses or end a request line.
inline std::string pathSegment(const std::string& text) {
    if (text == "." || text == "..") {
        throw std::invalid_argument("path segment \"" + text + "\" refused");
    }
    return tolmutil::URLEncoder::encode(text);
}

// An element id as a path segment. An empty one would address the whole
// resource instead of an element.
inline std::string idPathSegment(const std::string& id) {
    if (id.empty()) {
        throw std::invalid_argument("element id is empty");
    }
    return pathSegment(id);
}

}  // namespace tolm

#endif
