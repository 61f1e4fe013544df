#ifndef ORNAL_COMMAND_WEBSOCKETREQUESTOBJECT_H
#define ORNAL_COMMAND_WEBSOCKETREQUESTOBJECT_H

// One WebSocket request of the web interface: a type ("subscribe",
// "unsubscribe", "data"), an event URI (path and query criteria, read into
// the request base) and the optional subscription settings "interval" and
// "updatelimit" (milliseconds), "Authorization" and "autosubscribe".
//
// The interval and the update limit must be integers from 0 to
// MAX_MILLISECONDS (so that their time spans in microseconds fit); any other
// value leaves the request invalid. No locks: one thread at a time.

#include "Ornal/Command/RequestBase.h"

#include <Poco/JSON/Object.h>
#include <Poco/Optional.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <cstdint>
#include <string>

namespace Ornal {

extern std::int64_t DEFAULT_INTERVAL_MS;
extern std::int64_t DEFAULT_UPDATELIMT_MS;

namespace Command {

class WebSocketRequestObject : public RequestBase {
public:
    static const std::string FIELD_TYPE;
    static const std::string FIELD_EVENT;
    static const std::string FIELD_SUBSCRIPTION_INTERVAL;
    static const std::string FIELD_SUBSCRIPTION_UPDATE_LIMIT;
    static const std::string FIELD_AUTHORIZATION;
    static const std::string FIELD_AUTOSUBSCRIBE;
    static const std::string FIELD_ERROR;
    static const std::string TYPE_SUBSCRIBE;
    static const std::string TYPE_UNSUBSCRIBE;
    static const std::string TYPE_DATA;

    // The largest interval or update limit accepted, in milliseconds.
    static const long MAX_MILLISECONDS;

    // Invalid, without JSON form.
    WebSocketRequestObject();
    // Parses and reads the text; never throws for bad input (the request is
    // then invalid).
    explicit WebSocketRequestObject(const std::string& text);
    // Throws as initFromJsonObject.
    explicit WebSocketRequestObject(const Poco::SharedPtr<Poco::JSON::Object>& json);
    // From its parts, JSON form included; valid when type and event are not
    // empty (and interval and update limit are in range). Throws the URI
    // library's exception for an event that is no URI.
    WebSocketRequestObject(const std::string& type, const std::string& event, const Poco::Optional<long>& interval,
                           const Poco::Optional<long>& updateLimit, const std::string* authorization,
                           bool autoSubscribe);

    // Reads the object into the request and holds it. Throws
    // Poco::NullPointerException for an empty pointer,
    // Poco::InvalidAccessException "Can not convert empty value." without
    // "type" or "event", the URI library's exception for a bad event.
    void initFromJsonObject(const Poco::SharedPtr<Poco::JSON::Object>& json);
    void copyAndInitFromJsonObject(const Poco::JSON::Object& json);
    // Changes event, URL path and criteria (not the validity);
    // Poco::NullPointerException without JSON form, after storing the URI.
    void setEvent(const Poco::URI& event);

    bool hasInterval() const;
    long getInterval() const;
    std::int64_t getIntervalTimeSpan() const;
    bool hasUpdateLimit() const;
    long getUpdateLimit() const;
    std::int64_t getUpdateLimitTimeSpan() const;

    bool isValid() const { return m_valid; }
    const std::string& getType() const { return m_type; }
    const Poco::URI& getEvent() const { return m_event; }
    const std::string& getAuthorization() const { return m_authorization; }
    bool isAutoSubscribe() const { return m_autoSubscribe; }
    Poco::SharedPtr<Poco::JSON::Object> getJsonObject() const { return m_jsonObject; }

private:
    static bool inRange(long milliseconds);

    bool m_valid = false;
    Poco::SharedPtr<Poco::JSON::Object> m_jsonObject;
    std::string m_type;
    Poco::URI m_event;
    Poco::Optional<long> m_interval;
    Poco::Optional<long> m_updateLimit;
    std::string m_authorization;
    bool m_autoSubscribe = false;
};

}  // namespace Command
}  // namespace Ornal

#endif
