#ifndef ORNAL_NET_ORNALHTTPCACHEHANDLER_H
#define ORNAL_NET_ORNALHTTPCACHEHANDLER_H

// Entity tags for the framework's response command: the tag of a JSON
// answer leaves out its top-level "timestamp", so that an unchanged element
// keeps its tag while every answer carries its own time. Stateless. The JSON
// form changes the object while it runs (the time stamp is absent during the
// calculation): call it on the thread that owns the answer.

#include "Ornal/Command/HttpResponse.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SharedPtr.h>

#include <string>

namespace Ornal {
namespace Net {

class OrnalHttpCacheHandler {
public:
    // True when the answer became a 304; false, without tag, for an answer
    // without body.
    static bool handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                              const Ornal::Command::HttpResponse& command);
    static bool handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                              Poco::SharedPtr<Poco::JSON::Object> object);
    static bool handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                              const std::string& text);
    static bool handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                              const char* data, unsigned length);
};

}  // namespace Net
}  // namespace Ornal

#endif
