#ifndef ORNAL_NET_HTTPCACHEHANDLER_H
#define ORNAL_NET_HTTPCACHEHANDLER_H

// Entity tags of REST answers: the Adler-32 checksum of the answer body,
// written as a plain decimal number in "ETag"; a GET or HEAD whose
// "If-None-Match" carries the same number is answered 304 without body.
// Stateless: every operation is static and may be called from any thread.

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SharedPtr.h>

#include <string>

namespace Ornal {
namespace Net {

class HTTPCacheHandler {
public:
    // False for GET and HEAD; otherwise whether "If-None-Match" is present
    // (such a request is refused by the caller).
    static bool checkRequestHeader(const Poco::Net::HTTPRequest& request);
    // True with the tag when "If-None-Match" holds an unsigned decimal number.
    static bool extractIfNoneMatch(const Poco::Net::HTTPRequest& request, unsigned& tag);

    // 0 (after a warning) for missing data.
    static unsigned calculateETag(const char* data, unsigned length);
    static unsigned calculateETag(const std::string& text);
    static unsigned calculateETag(Poco::SharedPtr<Poco::JSON::Object> object);

    static void insertETag(Poco::Net::HTTPResponse& response, unsigned tag);

    // Writes the tag; true when the answer became a 304 (send the header only).
    static bool handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response, unsigned tag);
    static bool handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                              const std::string& text);
    static bool handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                              const char* data, unsigned length);
    static bool handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                              const Poco::SharedPtr<Poco::JSON::Object>& object);
};

}  // namespace Net
}  // namespace Ornal

#endif
