#ifndef ORNAL_NET_HEADER_H
#define ORNAL_NET_HEADER_H

// Names of the HTTP header fields the framework's servers honour.

#include <string>

namespace Ornal {
namespace Net {
namespace Header {

extern const std::string FIELD_REQUEST_ORIGIN;             // "Origin"
extern const std::string FIELD_REQUEST_METHOD;             // "Access-Control-Request-Method"
extern const std::string FIELD_REQUEST_HEADER;             // "Access-Control-Request-Headers"
extern const std::string FIELD_RESPONSE_ALLOW_ORIGIN;      // "Access-Control-Allow-Origin"
extern const std::string FIELD_RESPONSE_ALLOW_METHODS;     // "Access-Control-Allow-Methods"
extern const std::string FIELD_RESPONSE_ALLOW_HEADERS;     // "Access-Control-Allow-Headers"
extern const std::string FIELD_RESPONSE_EXPOSE_HEADERS;    // "Access-Control-Expose-Headers"
extern const std::string FIELD_RESPONSE_ALLOW_CREDETIALS;  // "Access-Control-Allow-Credentials"
extern const std::string FIELD_RESPONSE_VARY;              // "Vary"
extern const std::string FIELD_REQUEST_IF_NONE_MATCH;      // "If-None-Match"
extern const std::string FIELD_RESPONSE_ETAG;              // "ETag"

}  // namespace Header
}  // namespace Net
}  // namespace Ornal

#endif
