/*
 * Defines the HTTP header field names for cross-origin requests and for ETag revalidation, so that
 * code setting or reading these fields shares one spelling. The strings are built during static
 * initialisation, so a static object in another source file must not use them in its own
 * constructor.
 */
#include "Ornal/Net/Header.h"

namespace Ornal {
namespace Net {
namespace Header {

const std::string FIELD_REQUEST_ORIGIN = "Origin";
const std::string FIELD_REQUEST_METHOD = "Access-Control-Request-Method";
const std::string FIELD_REQUEST_HEADER = "Access-Control-Request-Headers";
const std::string FIELD_RESPONSE_ALLOW_ORIGIN = "Access-Control-Allow-Origin";
const std::string FIELD_RESPONSE_ALLOW_METHODS = "Access-Control-Allow-Methods";
const std::string FIELD_RESPONSE_ALLOW_HEADERS = "Access-Control-Allow-Headers";
const std::string FIELD_RESPONSE_EXPOSE_HEADERS = "Access-Control-Expose-Headers";
const std::string FIELD_RESPONSE_ALLOW_CREDETIALS = "Access-Control-Allow-Credentials";
const std::string FIELD_RESPONSE_VARY = "Vary";
const std::string FIELD_REQUEST_IF_NONE_MATCH = "If-None-Match";
const std::string FIELD_RESPONSE_ETAG = "ETag";

}  // namespace Header
}  // namespace Net
}  // namespace Ornal
