/*
 * Passes an answer's body, as JSON, text or raw bytes, to the base HTTPCacheHandler, which decides
 * whether the client's copy is still current. The command overload picks the body and forwards to
 * the matching overload; only the JSON one changes its input, and only for the length of the base
 * call.
 */
#include "Ornal/Net/OrnalHttpCacheHandler.h"

#include "Logging/Log.h"
#include "Ornal/Net/HTTPCacheHandler.h"

namespace Ornal {
namespace Net {

namespace {

const std::string kTimestamp = "timestamp";

}  // namespace

bool OrnalHttpCacheHandler::handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                                          const Ornal::Command::HttpResponse& command) {
    // JSON wins when a command holds both kinds of content; the text is then not looked at.
    if (command.hasJsonContent()) {
        return handleRequest(request, response, command.getJson());
    }
    if (command.hasTextContent()) {
        return handleRequest(request, response, command.getText());
    }
    ORNAL_LOG_WARNING("Missing data for ETag creation.");
    return false;
}

bool OrnalHttpCacheHandler::handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                                          Poco::SharedPtr<Poco::JSON::Object> object) {
    if (!object) {
        ORNAL_LOG_WARNING("Missing data for ETag creation.");
        return false;
    }
    if (!object->has(kTimestamp)) {
        return HTTPCacheHandler::handleRequest(request, response, object);
    }
    // The tag covers the answer without its time stamp; the answer keeps it.
    const Poco::Int64 timestamp = object->get(kTimestamp).convert<Poco::Int64>();
    // The object is shared with the caller, so both ways out below must put the member back. A
    // value that does not convert throws above, before anything is removed. With
    // {"a":1,"timestamp":5} the base sees {"a":1}.
    object->remove(kTimestamp);
    bool notModified = false;
    try {
        notModified = HTTPCacheHandler::handleRequest(request, response, object);
    } catch (...) {
        object->set(kTimestamp, timestamp);
        throw;
    }
    object->set(kTimestamp, timestamp);
    return notModified;
}

bool OrnalHttpCacheHandler::handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                                          const std::string& text) {
    return HTTPCacheHandler::handleRequest(request, response, text);
}

bool OrnalHttpCacheHandler::handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                                          const char* data, unsigned length) {
    return HTTPCacheHandler::handleRequest(request, response, data, length);
}

}  // namespace Net
}  // namespace Ornal
