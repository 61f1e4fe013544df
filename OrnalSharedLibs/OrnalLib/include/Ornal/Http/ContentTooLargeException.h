#ifndef ORNAL_HTTP_CONTENTTOOLARGEEXCEPTION_H
#define ORNAL_HTTP_CONTENTTOOLARGEEXCEPTION_H

// A request body, raw or decoded, beyond its cap. Request handlers answer it
// with 413 (Request Entity Too Large).

#include <Poco/Exception.h>

namespace Ornal {
namespace Net {

POCO_DECLARE_EXCEPTION(, ContentTooLargeException, Poco::DataException)

}  // namespace Net
}  // namespace Ornal

#endif
