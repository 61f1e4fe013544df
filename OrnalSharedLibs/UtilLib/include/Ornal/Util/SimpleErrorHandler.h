#ifndef ORNAL_UTIL_SIMPLEERRORHANDLER_H
#define ORNAL_UTIL_SIMPLEERRORHANDLER_H

// Process-wide handler for exceptions that escape Poco threads: connection
// reset and connection refused are logged at debug level and otherwise
// ignored; anything else is logged as an error and then handled as Poco's
// default handler does. Installed with Poco::ErrorHandler::set.

#include <Poco/ErrorHandler.h>

namespace Ornal {
namespace Util {

class SimpleErrorHandler : public Poco::ErrorHandler {
public:
    using Poco::ErrorHandler::exception;
    void exception(Poco::Exception const& exc) override;
};

}  // namespace Util
}  // namespace Ornal

#endif
