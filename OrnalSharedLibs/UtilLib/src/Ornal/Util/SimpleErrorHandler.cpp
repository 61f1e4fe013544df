/*
 * Logs a connection that was reset or refused at debug level and stops there, while every other
 * exception is logged as an error and also passed on to Poco's default handler.
 */
#include "Ornal/Util/SimpleErrorHandler.h"

#include "Logging/Log.h"

#include <Poco/Net/NetException.h>

namespace Ornal {
namespace Util {

void SimpleErrorHandler::exception(Poco::Exception const& exc) {
    if (dynamic_cast<const Poco::Net::ConnectionResetException*>(&exc) != nullptr) {
        ORNAL_LOG_DEBUG("ConnectionResetException: " << exc.displayText());
        return;
    }
    if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&exc) != nullptr) {
        ORNAL_LOG_DEBUG("ConnectionRefusedException: " << exc.displayText());
        return;
    }
    ORNAL_LOG_ERROR("SimpleErrorHandler caught " << exc.displayText());
    Poco::ErrorHandler::exception(exc);
}

}  // namespace Util
}  // namespace Ornal
