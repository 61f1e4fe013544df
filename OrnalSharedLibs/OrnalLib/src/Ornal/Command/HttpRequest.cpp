#include "Ornal/Command/HttpRequest.h"

#include "Ornal/Http/BoundedInputStream.h"
#include "Ornal/Http/ContentTooLargeException.h"
#include "Ornal/Http/HTTPEncoderDecoder.h"
#include "Ornal/Util/JSONTools.h"

#include "Logging/Log.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/StreamCopier.h>

#include <sstream>

namespace Ornal {
namespace Command {

const std::size_t HttpRequest::MAX_CONTENT_LENGTH = 1024 * 1024;

HttpRequest::HttpRequest(Poco::Net::HTTPServerRequest& request)
    : RequestBase(Poco::URI(request.getURI())), m_request(request) {
    initRequestType();
    readHttpServerRequestContent(nullptr);
}

HttpRequest::HttpRequest(Poco::Net::HTTPServerRequest& request, Net::HTTPEncoderDecoder& coder)
    : RequestBase(Poco::URI(request.getURI())), m_request(request) {
    initRequestType();
    readHttpServerRequestContent(&coder);
}

void HttpRequest::initRequestType() {
    const std::string& method = m_request.getMethod();
    if (method == Poco::Net::HTTPRequest::HTTP_GET) {
        m_type = REQUEST_GET;
    } else if (method == Poco::Net::HTTPRequest::HTTP_HEAD) {
        m_type = REQUEST_HEAD;
    } else if (method == Poco::Net::HTTPRequest::HTTP_POST) {
        m_type = REQUEST_POST;
    } else if (method == Poco::Net::HTTPRequest::HTTP_PUT) {
        m_type = REQUEST_PUT;
    } else if (method == Poco::Net::HTTPRequest::HTTP_DELETE) {
        m_type = REQUEST_DELETE;
    }
}

bool HttpRequest::hasContentLength() const {
    return m_request.has(Poco::Net::HTTPMessage::CONTENT_LENGTH);
}

HttpRequest::HttpRequest(Poco::Net::HTTPServerRequest& request, Net::HTTPEncoderDecoder& coder,
                         const std::string& rawBody)
    : RequestBase(Poco::URI(request.getURI())), m_request(request) {
    initRequestType();
    decodeBody(rawBody, &coder);
}

std::string HttpRequest::readRawBody(Poco::Net::HTTPServerRequest& request) {
    const std::streamsize announced = request.getContentLength();
    if (announced == 0 || (announced < 0 && request.has(Poco::Net::HTTPMessage::CONTENT_LENGTH))) {
        return std::string();
    }
    if (announced > static_cast<std::streamsize>(MAX_CONTENT_LENGTH)) {
        throw Net::ContentTooLargeException("announced " + std::to_string(announced) + " bytes");
    }
    // Unannounced (chunked or unframed) bodies are cut off at the same cap.
    Net::BoundedInputStream raw(request.stream(), MAX_CONTENT_LENGTH);
    std::ostringstream content;
    Poco::StreamCopier::copyStream(raw, content, 8192);
    return content.str();
}

void HttpRequest::decodeBody(const std::string& rawBody, Net::HTTPEncoderDecoder* coder) {
    if (coder == nullptr || rawBody.empty()) {
        m_body = rawBody;
        return;
    }
    std::istringstream raw(rawBody);
    std::ostringstream content;
    Poco::StreamCopier::copyStream(coder->getInputStream(raw), content, 8192);
    m_body = content.str();
}

void HttpRequest::readHttpServerRequestContent(Net::HTTPEncoderDecoder* coder) {
    decodeBody(readRawBody(m_request), coder);
}

Poco::SharedPtr<Poco::JSON::Object> HttpRequest::asJson() const {
    if (m_body.empty()) {
        return Poco::SharedPtr<Poco::JSON::Object>();
    }
    Poco::SharedPtr<Poco::JSON::Object> object;
    if (!Util::JSONTools::parseJSONString(m_body, object)) {
        ORNAL_LOG_ERROR("Parsing JSON obj failed: <" << m_body.size() << " bytes>");
        return Poco::SharedPtr<Poco::JSON::Object>();
    }
    return object;
}

}  // namespace Command
}  // namespace Ornal
