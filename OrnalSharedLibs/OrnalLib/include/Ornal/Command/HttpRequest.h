#ifndef ORNAL_COMMAND_HTTPREQUEST_H
#define ORNAL_COMMAND_HTTPREQUEST_H

// A REST request of the web framework: the request base (path and query
// criteria) of the Poco server request, its method and its body, read at
// construction (decoded through the content coder when one is given).
//
// The body is capped at MAX_CONTENT_LENGTH bytes as sent and (through the
// coder) at HTTPEncoderDecoder::MAX_DECODED_CONTENT_LENGTH bytes decoded: a
// larger body throws Ornal::Net::ContentTooLargeException out of the
// constructor, which the request handler answers with 413; a body that
// ends before its end throws Ornal::Net::IncompleteBodyException (400). Other read and
// decode errors and a URI that does not parse throw their Poco exceptions.
// Lives for one request; one thread at a time.

#include "Ornal/Command/RequestBase.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/SharedPtr.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ornal {
namespace Net {
class HTTPEncoderDecoder;
}  // namespace Net

namespace Command {

class HttpRequest : public RequestBase {
public:
    enum RequestType : std::int32_t {
        REQUEST_UNDEFINED = 0,
        REQUEST_GET = 1,
        REQUEST_HEAD = 2,
        REQUEST_POST = 3,
        REQUEST_PUT = 4,
        REQUEST_DELETE = 5,
    };

    static const std::size_t MAX_CONTENT_LENGTH;

    explicit HttpRequest(Poco::Net::HTTPServerRequest& request);
    HttpRequest(Poco::Net::HTTPServerRequest& request, Net::HTTPEncoderDecoder& coder);
    // With the body as sent, read before (readRawBody); decoded here.
    HttpRequest(Poco::Net::HTTPServerRequest& request, Net::HTTPEncoderDecoder& coder, const std::string& rawBody);

    // The body as sent, read to its end (a body with neither length nor
    // chunks to the end of the stream): empty when the request announces
    // none; Net::ContentTooLargeException beyond MAX_CONTENT_LENGTH;
    // Net::IncompleteBodyException for a body shorter than its length or a
    // chunked one without its last chunk.
    static std::string readRawBody(Poco::Net::HTTPServerRequest& request);

    void initRequestType();
    // Reads the body when the request announces a length above 0 or none.
    void readHttpServerRequestContent(Net::HTTPEncoderDecoder* coder);

    RequestType getType() const { return m_type; }
    const std::string& getUrl() const { return m_request.getURI(); }
    Poco::Net::HTTPServerRequest& getHttpRequest() const { return m_request; }
    bool hasMessage() const { return !m_body.empty(); }
    const std::string& getMessage() const { return m_body; }
    bool hasContentLength() const;
    std::streamsize getContentLength() const { return m_request.getContentLength(); }

    // The body as a JSON object; null for an empty body or a syntax error
    // (logged with the body's length only: bodies carry tokens). A valid
    // document that is not an object also gives null.
    Poco::SharedPtr<Poco::JSON::Object> asJson() const;

private:
    void decodeBody(const std::string& rawBody, Net::HTTPEncoderDecoder* coder);

    std::string m_body;
    RequestType m_type = REQUEST_UNDEFINED;
    Poco::Net::HTTPServerRequest& m_request;
};

}  // namespace Command
}  // namespace Ornal

#endif
