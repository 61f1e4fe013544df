#ifndef ORNAL_COMMAND_WEBSOCKETRESPONSEOBJECT_H
#define ORNAL_COMMAND_WEBSOCKETRESPONSEOBJECT_H

// A WebSocket answer of the web interface: the response envelope with the
// request's "type" and "event", error answers by kind, and the JSON text.
// No locks: one thread at a time.

#include "Ornal/Command/ResponseObject.h"
#include "Ornal/Command/WebSocketRequestObject.h"

#include <Poco/JSON/Array.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <cstdint>
#include <string>

namespace Ornal {
namespace Command {

class WebSocketResponseObject : public ResponseObject {
public:
    static const std::string TYPE_ERROR;
    static const std::string TYPE_DATA;

    enum RequestError {
        alreadyConnected = 0,
        notARootURL = 1,
        badSubscription = 3,
        expandNotAllowed = 4,
        noSubscription = 5,
        invalidOffset = 6,
    };

    // Status "ok", invalid.
    WebSocketResponseObject();
    // "event", "status" "ok", "type" (and "timestamp" for type "data").
    explicit WebSocketResponseObject(const WebSocketRequestObject& request);
    // "data", "event", "status" "ok", "timestamp"; no "type".
    WebSocketResponseObject(const WebSocketRequestObject& request, const Poco::SharedPtr<Poco::JSON::Array>& data);
    // "code", "event", "message", "type" "error".
    WebSocketResponseObject(const WebSocketRequestObject& request, unsigned short code, const std::string& message);
    // The error answer of the kind; the detail goes only to the warning line.
    // Kinds 0 and 1 throw Poco::NotImplementedException.
    WebSocketResponseObject(const WebSocketRequestObject& request, RequestError error, const std::string& detail);

    void setType(const std::string& type);
    void setEvent(Poco::URI event);
    void setMessage(const std::string& message);
    // Takes the other response's data (shared) and becomes a "data" answer.
    void setData(const ResponseObject* response);
    using ResponseObject::setData;
    void setError(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& message);
    void resetPagingObject();

    bool isValid() const { return m_valid; }
    std::string getType() const;
    Poco::URI getEvent() const;
    std::string getData() const;
    std::string getMessage() const;
    std::int64_t getTimestamp() const;
    std::string toJsonString() const;
    // Invalid default response (and an error line giving the text's length)
    // for text that is not a JSON object with members.
    static WebSocketResponseObject fromJsonString(const std::string& text);

private:
    bool m_valid = false;
};

}  // namespace Command
}  // namespace Ornal

#endif
