/*
 * Holds the answer to one REST request, either a JSON object or a text with its content type, and
 * writes it to Poco's server response. The setters for JSON and text displace each other's
 * content, and the error and status factories fill the JSON side through a ResponseObject. Both
 * send overloads end in sendRendered, which renders the whole body through the request's encoder
 * into memory and sends it with its exact length. Content, status and location must therefore be
 * set before sending; a response that was already sent is left alone.
 */
#include "Ornal/Command/HttpResponse.h"

#include "Ornal/Http/HTTPEncoderDecoder.h"
#include "Ornal/Http/HTTPServerResponseLog.h"
#include "Ornal/Util/AccessibleStringStream.h"
#include "Ornal/Util/StringUtils.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>
#include <Poco/String.h>

#include <sstream>

namespace Ornal {

// Fixed phrases cover the statuses listed; any other gets Poco's reason phrase in lower case, so
// 503 gives "service unavailable". createError falls back on this when it is given no message.
std::string getDefaultMessage(Poco::Net::HTTPResponse::HTTPStatus status) {
    using Poco::Net::HTTPResponse;
    switch (status) {
    case HTTPResponse::HTTP_OK:
    case HTTPResponse::HTTP_CREATED:
    case HTTPResponse::HTTP_ACCEPTED:
        return "ok";
    case HTTPResponse::HTTP_BAD_REQUEST:
        return "invalid request";
    case HTTPResponse::HTTP_FORBIDDEN:
        return "access forbidden";
    case HTTPResponse::HTTP_NOT_FOUND:
        return "element not found";
    case HTTPResponse::HTTP_CONFLICT:
    case HTTPResponse::HTTP_GONE:
        return "element has gone";
    case HTTPResponse::HTTP_INTERNAL_SERVER_ERROR:
        return "internal processing error";
    case HTTPResponse::HTTP_NOT_IMPLEMENTED:
        return "operation not available";
    default:
        break;
    }
    std::string reason = HTTPResponse::getReasonForStatus(status);
    for (char& c : reason) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return reason;
}

namespace Command {

namespace {

const std::string kJsonContentType = "application/json; charset=utf-8";
const std::string kLocation = "Location";

// The search ignores case but is literal: "text/plain; Charset=UTF-8" matches, while a quoted
// charset="utf-8" does not, and such a text is then sent byte for byte.
bool declaresUtf8(const std::string& contentType) {
    return Poco::toLower(contentType).find("charset=utf-8") != std::string::npos;
}

const ResponseObject& statusOkObject() {
    static const ResponseObject kStatusOk;
    return kStatusOk;
}

}  // namespace

HttpResponse::HttpResponse() : HttpResponse(Poco::Net::HTTPResponse::HTTP_OK) {}

HttpResponse::HttpResponse(Poco::Net::HTTPResponse::HTTPStatus status) : m_status(status) {}

HttpResponse::HttpResponse(Poco::Net::HTTPResponse::HTTPStatus status, const ResponseObject& object)
    : m_status(status) {
    setDataFromObject(object);
}

// Exactly 200, 201 and 202 count; other 2xx codes such as 204 give false.
bool HttpResponse::isSuccess(Poco::Net::HTTPResponse::HTTPStatus status) {
    return status == Poco::Net::HTTPResponse::HTTP_OK || status == Poco::Net::HTTPResponse::HTTP_CREATED ||
           status == Poco::Net::HTTPResponse::HTTP_ACCEPTED;
}

// An empty text counts as absent, so this throws even after setDataFromText was called with "".
const std::string& HttpResponse::getText() const {
    if (m_text.empty()) {
        throw Poco::InvalidAccessException("Text content is not available");
    }
    return m_text;
}

// Hands out the shared object, not a copy: what the caller changes in it also changes the body
// sent later.
Poco::SharedPtr<Poco::JSON::Object> HttpResponse::getJson() const {
    if (m_json.isNull()) {
        throw Poco::InvalidAccessException("JSON content is not available");
    }
    return m_json;
}

void HttpResponse::setDataFromText(const std::string& text, const std::string& contentType) {
    m_text = text;
    // sendRendered prefers JSON to text, so an object left here would be sent in place of the new
    // text.
    m_json = nullptr;
    m_contentType = contentType;
}

// Keeps a reference to the object instead of copying it. A null pointer is accepted: the body is
// then empty, still under the JSON content type.
void HttpResponse::setDataFromObject(const Poco::SharedPtr<Poco::JSON::Object>& object) {
    m_json = object;
    m_text.clear();
    m_contentType = kJsonContentType;
}

void HttpResponse::setDataFromObject(const ResponseObject& object) {
    setDataFromObject(object.getObject());
}

void HttpResponse::setDataFromObject(const ResponseObject* object) {
    if (object == nullptr) {
        throw Poco::NullPointerException("Invalid response object");
    }
    setDataFromObject(*object);
}

void HttpResponse::setDataFromArray(const Poco::SharedPtr<Poco::JSON::Array>& data,
                                    const Poco::SharedPtr<Poco::JSON::Object>& paging) {
    ResponseObject envelope(data);
    envelope.setPaging(paging);
    setDataFromObject(envelope);
}

// Status and location stay as they are; only the body and its content type go.
void HttpResponse::clearData() {
    m_json = nullptr;
    m_text.clear();
    m_contentType.clear();
}

HttpResponse HttpResponse::createStatusOk(Poco::Net::HTTPResponse::HTTPStatus status) {
    return HttpResponse(status, statusOkObject());
}

HttpResponse HttpResponse::createError(Poco::Net::HTTPResponse::HTTPStatus status, int code,
                                       const std::string& message) {
    const ResponseObject error(code, message.empty() ? getDefaultMessage(status) : message);
    return HttpResponse(status, error);
}

// Uses the HTTP status number as the error code too: 404 without a message gives code 404 and
// "element not found".
HttpResponse HttpResponse::createError(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& message) {
    return createError(status, static_cast<int>(status), message);
}

void HttpResponse::send(Poco::Net::HTTPServerResponse& response, Net::HTTPEncoderDecoder& coder,
                        bool headOnly) const {
    sendRendered(response, coder, headOnly, nullptr);
}

// Takes JSON text the caller already has, which saves a second rendering. It is ignored when no
// JSON object is set; the text content is sent then.
void HttpResponse::send(Poco::Net::HTTPServerResponse& response, Net::HTTPEncoderDecoder& coder, bool headOnly,
                        const std::string& renderedJson) const {
    sendRendered(response, coder, headOnly, &renderedJson);
}

// Compact output without indentation, empty without JSON. Invalid UTF-8 is still in it, as the
// repair happens in sendRendered.
std::string HttpResponse::renderJson() const {
    if (m_json.isNull()) {
        return std::string();
    }
    std::ostringstream json;
    m_json->stringify(json, 0, -1);
    return json.str();
}

void HttpResponse::sendRendered(Poco::Net::HTTPServerResponse& response, Net::HTTPEncoderDecoder& coder,
                                bool headOnly, const std::string* renderedJson) const {
    if (response.sent()) {
        ORNAL_LOG_WARNING("HTTP response was already send!");
        return;
    }
    response.setStatusAndReason(m_status);
    response.setContentType(m_contentType);
    response.setChunkedTransferEncoding(false);
    if (m_status == Poco::Net::HTTPResponse::HTTP_CREATED && !m_location.empty()) {
        response.set(kLocation, m_location);
    }

    // The whole (possibly compressed) body is rendered first, so that its
    // exact length goes into the header and no chunked coding is needed.
    Util::AccessibleStringStream body;
    {
        // The coding stream writes into body: it is completed before body
        // goes, also when rendering throws.
        struct CloseCoding {
            Net::HTTPEncoderDecoder& coder;
            ~CloseCoding() {
                // An exception leaving a destructor during unwinding would end the process through
                // std::terminate.
                try {
                    coder.closeOutputStream();
                } catch (...) {
                    // Only reached while an exception is on its way out.
                }
            }
        } closeCoding{coder};
        std::ostream& out = coder.getOutputStream(body);
        if (!m_json.isNull()) {
            // The JSON writer passes the bytes of strings through as they are,
            // and query values are percent-decoded into any bytes at all.
            out << Util::toValidUtf8(renderedJson != nullptr ? *renderedJson : renderJson());
        } else if (declaresUtf8(m_contentType)) {
            out << Util::toValidUtf8(m_text);
        } else {
            // No UTF-8 was declared, so the bytes may be binary or in another charset, and a
            // repair would corrupt them.
            out << m_text;
        }
        // Compressed data is complete only after this, so it must precede the reading of body's
        // size. Called here, outside the destructor, a failure still reaches the caller.
        coder.closeOutputStream();
    }

    // The body was rendered and coded for a HEAD request as well, so that the announced length is
    // the one the full answer would have.
    if (headOnly) {
        response.setContentLength(static_cast<std::streamsize>(body.size()));
        response.send();
    } else {
        response.sendBuffer(body.data(), body.size());
    }
    // Runs after sending, so the logged header includes the length set above; the level check
    // spares building the text when tracing is off.
    if (Logging::Log::IsLogLevelActive(Poco::Message::PRIO_TRACE)) {
        std::ostringstream header;
        ::operator<<(header, response);
        ORNAL_LOG_TRACE("HTTP Response:\t" << header.str());
        if (!headOnly) {
            // Bodies carry tokens: only their length is logged.
            ORNAL_LOG_TRACE("HTTP Response-Body:\t<" << body.size() << " bytes>");
        }
    }
}

}  // namespace Command
}  // namespace Ornal
