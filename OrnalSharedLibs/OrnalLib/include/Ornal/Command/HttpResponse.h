#ifndef ORNAL_COMMAND_HTTPRESPONSE_H
#define ORNAL_COMMAND_HTTPRESPONSE_H

// The answer to a REST request: status, content type, the location of a
// created element and a body (a JSON object, shared and never copied, or a
// text; setting one clears the other), written once into the Poco server
// response through the content coder. One thread at a time.

#include "Ornal/Command/ResponseObject.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/SharedPtr.h>

#include <string>

namespace Ornal {
namespace Net {
class HTTPEncoderDecoder;
}  // namespace Net

// "ok", "invalid request", "access forbidden", "element not found", ... or
// Poco's reason phrase in lower case.
std::string getDefaultMessage(Poco::Net::HTTPResponse::HTTPStatus status);

namespace Command {

class HttpResponse {
public:
    HttpResponse();
    explicit HttpResponse(Poco::Net::HTTPResponse::HTTPStatus status);
    HttpResponse(Poco::Net::HTTPResponse::HTTPStatus status, const ResponseObject& object);

    void setStatus(Poco::Net::HTTPResponse::HTTPStatus status) { m_status = status; }
    Poco::Net::HTTPResponse::HTTPStatus getStatus() const { return m_status; }
    // 200, 201 and 202.
    static bool isSuccess(Poco::Net::HTTPResponse::HTTPStatus status);
    bool isSuccess() const { return isSuccess(m_status); }

    bool hasContent() const { return hasJsonContent() || hasTextContent(); }
    bool hasJsonContent() const { return !m_json.isNull(); }
    bool hasTextContent() const { return !m_text.empty(); }
    // Poco::InvalidAccessException "Text content is not available" without text.
    const std::string& getText() const;
    // Poco::InvalidAccessException "JSON content is not available" without JSON.
    Poco::SharedPtr<Poco::JSON::Object> getJson() const;

    void setDataFromText(const std::string& text, const std::string& contentType);
    void setDataFromObject(const Poco::SharedPtr<Poco::JSON::Object>& object);
    void setDataFromObject(const ResponseObject& object);
    // Poco::NullPointerException "Invalid response object" for null.
    void setDataFromObject(const ResponseObject* object);
    // An envelope with the array as data, its time stamp and the paging.
    void setDataFromArray(const Poco::SharedPtr<Poco::JSON::Array>& data,
                          const Poco::SharedPtr<Poco::JSON::Object>& paging);
    // Drops the bodies and the content type; status and location stay.
    void clearData();

    // The status with the process-wide {"status":"ok"} envelope, shared by
    // every response made here.
    static HttpResponse createStatusOk(Poco::Net::HTTPResponse::HTTPStatus status);
    // The status with an error envelope; an empty message is the status's
    // default message.
    static HttpResponse createError(Poco::Net::HTTPResponse::HTTPStatus status, int code, const std::string& message);
    static HttpResponse createError(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& message);

    // Writes status, headers and (unless headOnly) the body, coded as the
    // client accepts it, with its exact length. A response that was sent
    // already is left alone with a warning.
    void send(Poco::Net::HTTPServerResponse& response, Net::HTTPEncoderDecoder& coder, bool headOnly) const;
    // The same for a JSON answer already rendered by renderJson (and not
    // changed since), so that one rendering serves its entity tag and its
    // body; a text answer ignores renderedJson.
    void send(Poco::Net::HTTPServerResponse& response, Net::HTTPEncoderDecoder& coder, bool headOnly,
              const std::string& renderedJson) const;
    // The JSON content as send writes it before the UTF-8 repair; empty for
    // a text answer.
    std::string renderJson() const;

private:
    void sendRendered(Poco::Net::HTTPServerResponse& response, Net::HTTPEncoderDecoder& coder, bool headOnly,
                      const std::string* renderedJson) const;

    Poco::Net::HTTPResponse::HTTPStatus m_status;

public:
    // Written as Content-Type; set with the body.
    std::string m_contentType;
    // Written as "Location", only with status 201.
    std::string m_location;

private:
    Poco::SharedPtr<Poco::JSON::Object> m_json;
    std::string m_text;
};

}  // namespace Command
}  // namespace Ornal

#endif
