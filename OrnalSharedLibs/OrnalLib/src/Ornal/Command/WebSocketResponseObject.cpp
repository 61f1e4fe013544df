/*
 * Builds the JSON envelope sent back over a WebSocket and reads such envelopes from text. The
 * constructors take the event from the request, so the client can match the answer to what it
 * asked for, and add a status or an error code with a message. All setters and getters work
 * directly on the envelope, so there is no second copy of these fields to keep in step. Setting
 * the data type also stamps the time, and setData relies on that.
 */
#include "Ornal/Command/WebSocketResponseObject.h"

#include "Logging/Log.h"

#include "JsonText.h"
#include "Ornal/Util/StringUtils.h"

#include <Poco/Exception.h>

#include <sstream>

namespace Ornal {
namespace Command {

const std::string WebSocketResponseObject::TYPE_ERROR = "error";
const std::string WebSocketResponseObject::TYPE_DATA = "data";

namespace {

struct ErrorKind {
    const char* message;
    unsigned short code;
};

// Maps an error to the text and code that go to the client. Two of the errors have no mapping and
// throw, which also aborts the response constructor calling this function. A value outside the
// listed cases falls through to "No data" with 400.
ErrorKind errorKindOf(WebSocketResponseObject::RequestError error) {
    switch (error) {
    case WebSocketResponseObject::alreadyConnected:
        throw Poco::NotImplementedException("websocket::sendError alreadyConnected");
    case WebSocketResponseObject::notARootURL:
        throw Poco::NotImplementedException("websocket::sendError notARootURL");
    case WebSocketResponseObject::badSubscription:
        return {"Bad subscription.", 400};
    case WebSocketResponseObject::expandNotAllowed:
        return {"Expand is only allowed on elements with the maximum expand level 3. For service or resource the "
                "expand is restricted to level 0.",
                400};
    case WebSocketResponseObject::noSubscription:
        return {"There was no subscription to unsubscribe.", 404};
    case WebSocketResponseObject::invalidOffset:
        return {"Subscriptions are not allowed with invalid offset.", 404};
    }
    return {"No data", 400};
}

// For optional members: an absent or null one reads as an empty string, so callers cannot tell it
// from a member that holds empty text. requiredMember is the strict counterpart and throws
// instead.
std::string memberText(const Poco::JSON::Object& object, const std::string& name) {
    if (!object.has(name)) {
        return std::string();
    }
    const Poco::Dynamic::Var value = object.get(name);
    return value.isEmpty() ? std::string() : value.convert<std::string>();
}

Poco::Dynamic::Var requiredMember(const Poco::JSON::Object& object, const std::string& name) {
    const Poco::Dynamic::Var value = object.has(name) ? object.get(name) : Poco::Dynamic::Var();
    if (value.isEmpty()) {
        throw Poco::InvalidAccessException("Can not convert empty value.");
    }
    return value;
}

}  // namespace

WebSocketResponseObject::WebSocketResponseObject() = default;

// The type is echoed from the request, so a request of type "data" also gets a timestamp through
// setType.
WebSocketResponseObject::WebSocketResponseObject(const WebSocketRequestObject& request) : m_valid(true) {
    setType(request.getType());
    setEvent(request.getEvent());
    setStatus(STATUS_OK);
}

WebSocketResponseObject::WebSocketResponseObject(const WebSocketRequestObject& request,
                                                 const Poco::SharedPtr<Poco::JSON::Array>& data)
    : ResponseObject(data), m_valid(true) {
    setStatus(STATUS_OK);
    setEvent(request.getEvent());
}

WebSocketResponseObject::WebSocketResponseObject(const WebSocketRequestObject& request, unsigned short code,
                                                 const std::string& message)
    : m_valid(true) {
    setType(TYPE_ERROR);
    envelope().set(FIELD_ERROR_CODE, code);
    setEvent(request.getEvent());
    setMessage(message);
    setStatus(STATUS_NONE);
}

WebSocketResponseObject::WebSocketResponseObject(const WebSocketRequestObject& request, RequestError error,
                                                 const std::string& detail)
    : m_valid(true) {
    // Looked up before anything is written to the envelope, because an unmapped error throws here.
    const ErrorKind kind = errorKindOf(error);
    // The detail goes to the log only; the client receives just the fixed message of the error
    // kind.
    ORNAL_LOG_WARNING(kind.message << detail);
    setType(TYPE_ERROR);
    envelope().set(FIELD_ERROR_CODE, kind.code);
    setEvent(request.getEvent());
    setMessage(kind.message);
    setStatus(STATUS_NONE);
}

void WebSocketResponseObject::setType(const std::string& type) {
    envelope().set(WebSocketRequestObject::FIELD_TYPE, type);
    // Only data messages are stamped here. Calling setType with "data" again renews the timestamp.
    if (type == TYPE_DATA) {
        setTimeStamp();
    }
}

void WebSocketResponseObject::setEvent(Poco::URI event) {
    envelope().set(WebSocketRequestObject::FIELD_EVENT, event.toString());
}

void WebSocketResponseObject::setMessage(const std::string& message) {
    envelope().set(FIELD_MESSAGE, message);
}

// Takes over the payload of another response, as an object if it has one and otherwise as an
// array. A response without data changes nothing, so type and timestamp keep their earlier state.
// One that claims data but offers neither form throws a BugcheckException.
void WebSocketResponseObject::setData(const ResponseObject* response) {
    if (response == nullptr) {
        throw Poco::NullPointerException("Invalid response object");
    }
    if (!response->hasData()) {
        return;
    }
    const Poco::SharedPtr<Poco::JSON::Object> object = response->getDataAsJsonObject();
    if (!object.isNull()) {
        envelope().set(FIELD_DATA, object);
    } else {
        const Poco::SharedPtr<Poco::JSON::Array> array = response->getDataAsJsonArray();
        if (array.isNull()) {
            throw Poco::BugcheckException("Invalid response object");
        }
        envelope().set(FIELD_DATA, array);
    }
    // Comes last, so the envelope is marked and stamped as data only once the payload is in place.
    setType(TYPE_DATA);
}

void WebSocketResponseObject::setError(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& message) {
    setErrorStatus(status, message);
    setType(TYPE_ERROR);
    // Removal must follow setErrorStatus and setType. Dropping the timestamp matters when setData
    // ran earlier: its stamp would otherwise stay in the error message.
    envelope().remove(FIELD_STATUS);
    envelope().remove(FIELD_TIMESTAMP);
}

void WebSocketResponseObject::resetPagingObject() {
    envelope().remove(FIELD_PAGING);
}

std::string WebSocketResponseObject::getType() const {
    return requiredMember(envelope(), WebSocketRequestObject::FIELD_TYPE).convert<std::string>();
}

Poco::URI WebSocketResponseObject::getEvent() const {
    return Poco::URI(requiredMember(envelope(), WebSocketRequestObject::FIELD_EVENT).convert<std::string>());
}

std::string WebSocketResponseObject::getData() const {
    return memberText(envelope(), FIELD_DATA);
}

std::string WebSocketResponseObject::getMessage() const {
    return memberText(envelope(), FIELD_MESSAGE);
}

// Throws when the envelope has no timestamp, as after setError.
std::int64_t WebSocketResponseObject::getTimestamp() const {
    return requiredMember(envelope(), FIELD_TIMESTAMP).convert<Poco::Int64>();
}

std::string WebSocketResponseObject::toJsonString() const {
    std::ostringstream out;
    // Indent 0 writes the JSON in compact form without line breaks.
    envelope().stringify(out, 0, -1);
    // WebSocket text frames must be UTF-8; event URIs and data may hold
    // percent-decoded bytes of any value.
    return Util::toValidUtf8(out.str());
}

// Poco exceptions from parsing or copying do not reach the caller; bad text is logged and yields a
// default response. Empty text yields the same without a log entry.
WebSocketResponseObject WebSocketResponseObject::fromJsonString(const std::string& text) {
    if (text.empty()) {
        return WebSocketResponseObject();
    }
    try {
        const Poco::JSON::Object::Ptr json = parseObjectWithMembers(text);
        if (!json.isNull()) {
            WebSocketResponseObject response;
            response.copy(json.get());
            // Set only after the copy has succeeded, so a failure on the way cannot return a
            // half-filled response marked as valid.
            response.m_valid = true;
            return response;
        }
    } catch (const Poco::Exception&) {
        // Reported below.
    }
    // The text may carry tokens: its length is logged, not its content.
    ORNAL_LOG_ERROR("The data '<" << text.size() << " bytes>' is not valid for json parsing");
    return WebSocketResponseObject();
}

}  // namespace Command
}  // namespace Ornal
