#ifndef ORNAL_HTTP_INCOMPLETEBODYEXCEPTION_H
#define ORNAL_HTTP_INCOMPLETEBODYEXCEPTION_H

// A request body that ended before its end: shorter than its Content-Length,
// or chunked without its last chunk (or with broken chunk framing). Nothing
// of it is a request; request handlers answer it with 400 (Bad Request) and
// end the connection.

#include <Poco/Exception.h>

namespace Ornal {
namespace Net {

POCO_DECLARE_EXCEPTION(, IncompleteBodyException, Poco::DataException)

}  // namespace Net
}  // namespace Ornal

#endif
