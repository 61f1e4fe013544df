/*
 * Turns a WebSocket message into typed fields and keeps the matching JSON object beside them. A
 * request is built from text, from a JSON object or from separate values; both JSON routes meet in
 * initFromJsonObject, while the value constructor fills fields and JSON side by side. m_valid
 * carries the verdict on the input, so it has to be checked before the fields are relied on. Times
 * are held in milliseconds and multiplied by 1000 in the time span getters.
 */
#include "Ornal/Command/WebSocketRequestObject.h"

#include "JsonText.h"

#include <Poco/Exception.h>

#include <limits>

namespace Ornal {

// Both defaults are mutable globals read on each getter call, so a change also reaches existing
// requests that carry no value of their own.
std::int64_t DEFAULT_INTERVAL_MS = 0;
std::int64_t DEFAULT_UPDATELIMT_MS = 30;

namespace Command {

const std::string WebSocketRequestObject::FIELD_TYPE = "type";
const std::string WebSocketRequestObject::FIELD_EVENT = "event";
const std::string WebSocketRequestObject::FIELD_SUBSCRIPTION_INTERVAL = "interval";
const std::string WebSocketRequestObject::FIELD_SUBSCRIPTION_UPDATE_LIMIT = "updatelimit";
const std::string WebSocketRequestObject::FIELD_AUTHORIZATION = "Authorization";
const std::string WebSocketRequestObject::FIELD_AUTOSUBSCRIBE = "autosubscribe";
const std::string WebSocketRequestObject::FIELD_ERROR = "error";
const std::string WebSocketRequestObject::TYPE_SUBSCRIBE = "subscribe";
const std::string WebSocketRequestObject::TYPE_UNSUBSCRIBE = "unsubscribe";
const std::string WebSocketRequestObject::TYPE_DATA = "data";

// Largest value the time span getters can still multiply by 1000: 9223372036854775807 / 1000 gives
// 9223372036854775, and 1000 times that is 9223372036854775000, which fits 64 bits.
const long WebSocketRequestObject::MAX_MILLISECONDS = std::numeric_limits<std::int64_t>::max() / 1000;

namespace {

// A member's value; a missing member and JSON null are both empty.
Poco::Dynamic::Var requestMemberOf(const Poco::JSON::Object& json, const std::string& name) {
    return json.has(name) ? json.get(name) : Poco::Dynamic::Var();
}

std::string requestTextOf(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) {
        // Type and event are mandatory: if one is absent, this exception stops initFromJsonObject
        // before it sets m_valid.
        throw Poco::InvalidAccessException("Can not convert empty value.");
    }
    return value.type() == typeid(std::string) ? value.extract<std::string>() : value.convert<std::string>();
}

}  // namespace

bool WebSocketRequestObject::inRange(long milliseconds) {
    return milliseconds >= 0 && milliseconds <= MAX_MILLISECONDS;
}

WebSocketRequestObject::WebSocketRequestObject() = default;

// Poco exceptions end here, so malformed text shows only in m_valid. Empty text is not parsed at
// all.
WebSocketRequestObject::WebSocketRequestObject(const std::string& text) {
    if (text.empty()) {
        return;
    }
    try {
        const Poco::JSON::Object::Ptr json = parseObjectWithMembers(text);
        if (!json.isNull()) {
            initFromJsonObject(json);
        }
    } catch (const Poco::Exception&) {
        // Client text: the request stays invalid with what was read.
    }
}

// Unlike the text constructor, this one lets exceptions through: a null object, a missing type or
// event, or a malformed event URI reaches the caller.
WebSocketRequestObject::WebSocketRequestObject(const Poco::SharedPtr<Poco::JSON::Object>& json) {
    initFromJsonObject(json);
}

WebSocketRequestObject::WebSocketRequestObject(const std::string& type, const std::string& event,
                                               const Poco::Optional<long>& interval,
                                               const Poco::Optional<long>& updateLimit,
                                               const std::string* authorization, bool autoSubscribe)
    : m_jsonObject(new Poco::JSON::Object), m_interval(interval), m_updateLimit(updateLimit) {
    // An empty type or event, or a time out of range, only makes m_valid false. The values are
    // stored all the same: with interval -1 the request is invalid, yet m_interval and the JSON
    // hold -1.
    m_valid = !type.empty() && !event.empty() && (!interval.isSpecified() || inRange(interval.value())) &&
              (!updateLimit.isSpecified() || inRange(updateLimit.value()));
    m_event = Poco::URI(event);
    m_type = type;
    m_jsonObject->set(FIELD_TYPE, type);
    m_jsonObject->set(FIELD_EVENT, event);
    if (interval.isSpecified()) {
        m_jsonObject->set(FIELD_SUBSCRIPTION_INTERVAL, static_cast<Poco::Int64>(interval.value()));
    }
    if (updateLimit.isSpecified()) {
        m_jsonObject->set(FIELD_SUBSCRIPTION_UPDATE_LIMIT, static_cast<Poco::Int64>(updateLimit.value()));
    }
    if (authorization != nullptr) {
        m_authorization = *authorization;
        m_jsonObject->set(FIELD_AUTHORIZATION, *authorization);
    }
    if (autoSubscribe) {
        m_autoSubscribe = true;
        m_jsonObject->set(FIELD_AUTOSUBSCRIBE, true);
    }
    initializeFromUri(m_event);
}

void WebSocketRequestObject::initFromJsonObject(const Poco::SharedPtr<Poco::JSON::Object>& json) {
    // The object is shared, not copied, so a later setEvent also changes the caller's object.
    // copyAndInitFromJsonObject avoids that by passing in its own copy.
    m_jsonObject = json;
    if (json.isNull()) {
        throw Poco::NullPointerException();
    }
    const Poco::Dynamic::Var type = requestMemberOf(*json, FIELD_TYPE);
    const Poco::Dynamic::Var event = requestMemberOf(*json, FIELD_EVENT);
    const Poco::Dynamic::Var interval = requestMemberOf(*json, FIELD_SUBSCRIPTION_INTERVAL);
    const Poco::Dynamic::Var updateLimit = requestMemberOf(*json, FIELD_SUBSCRIPTION_UPDATE_LIMIT);
    const Poco::Dynamic::Var authorization = requestMemberOf(*json, FIELD_AUTHORIZATION);
    const Poco::Dynamic::Var autoSubscribe = requestMemberOf(*json, FIELD_AUTOSUBSCRIBE);

    m_type = requestTextOf(type);
    m_event = Poco::URI(requestTextOf(event));
    initializeFromUri(m_event);

    // A bad time is remembered instead of thrown, so the remaining members are still read. An
    // interval of -5 leaves m_interval untouched and withholds m_valid, while a good updatelimit
    // beside it is stored.
    bool malformed = false;
    // Only integers in range count; a negative or too large value would make
    // a negative or overflowing time span.
    const auto readMilliseconds = [&malformed](const Poco::Dynamic::Var& value, Poco::Optional<long>& target) {
        if (value.isEmpty()) {
            return;
        }
        if (!value.isInteger()) {
            malformed = true;
            return;
        }
        long milliseconds = 0;
        try {
            // isInteger does not check the size, so an integer too large for long throws here and
            // counts as malformed.
            milliseconds = value.convert<long>();
        } catch (const Poco::RangeException&) {
            malformed = true;
            return;
        }
        if (!inRange(milliseconds)) {
            malformed = true;
            return;
        }
        target = milliseconds;
    };
    readMilliseconds(interval, m_interval);
    readMilliseconds(updateLimit, m_updateLimit);
    if (!authorization.isEmpty()) {
        m_authorization = requestTextOf(authorization);
    }
    if (!autoSubscribe.isEmpty()) {
        if (!autoSubscribe.isBoolean()) {
            // Returns before m_valid is set, so an autosubscribe of "yes" leaves the request
            // without the valid mark.
            return;
        }
        m_autoSubscribe = autoSubscribe.convert<bool>();
    }
    if (!malformed) {
        m_valid = true;
    }
}

void WebSocketRequestObject::copyAndInitFromJsonObject(const Poco::JSON::Object& json) {
    initFromJsonObject(Poco::SharedPtr<Poco::JSON::Object>(new Poco::JSON::Object(json)));
}

void WebSocketRequestObject::setEvent(const Poco::URI& event) {
    m_event = event;
    if (m_jsonObject.isNull()) {
        throw Poco::NullPointerException();
    }
    m_jsonObject->set(FIELD_EVENT, event.toString());
    initializeFromUri(m_event);
}

bool WebSocketRequestObject::hasInterval() const {
    // Zero counts as no interval, so an explicit 0 yields the default. For the update limit, 0 is
    // a value in its own right and is returned as such.
    return m_interval.isSpecified() && m_interval.value() != 0;
}

long WebSocketRequestObject::getInterval() const {
    return hasInterval() ? m_interval.value() : static_cast<long>(DEFAULT_INTERVAL_MS);
}

std::int64_t WebSocketRequestObject::getIntervalTimeSpan() const {
    return static_cast<std::int64_t>(getInterval()) * 1000;
}

bool WebSocketRequestObject::hasUpdateLimit() const {
    return m_updateLimit.isSpecified();
}

long WebSocketRequestObject::getUpdateLimit() const {
    return hasUpdateLimit() ? m_updateLimit.value() : static_cast<long>(DEFAULT_UPDATELIMT_MS);
}

std::int64_t WebSocketRequestObject::getUpdateLimitTimeSpan() const {
    return static_cast<std::int64_t>(getUpdateLimit()) * 1000;
}

}  // namespace Command
}  // namespace Ornal
