/*
 * Builds and reads the JSON envelope of an answer, adding payload, paging and timestamp to the
 * status kept by StatusObject. All values live in the one JSON object inherited from there, which
 * the setters change in place and the getters read. Setting a payload refreshes the timestamp,
 * whereas paging and custom fields leave it alone. Copying transfers the members into the target's
 * own envelope, so two responses do not share their top level.
 */
#include "Ornal/Command/ResponseObject.h"

#include "Ornal/Timestamp.h"

#include <Poco/Exception.h>

namespace Ornal {
namespace Command {

const std::string ResponseObject::FIELD_DATA = "data";
const std::string ResponseObject::FIELD_PAGING = "paging";
const std::string ResponseObject::FIELD_TIMESTAMP = "timestamp";
const std::string ResponseObject::FIELD_PAGING_OFFSET_ID = "offsetId";
const std::string ResponseObject::FIELD_PAGING_OFFSET = "offset";
const std::string ResponseObject::FIELD_PAGING_LIMIT = "limit";
const std::string ResponseObject::FIELD_PAGING_TOTAL = "total";
const std::string ResponseObject::FIELD_PAGING_TOTAL_PAGES = "totalPages";
const std::string ResponseObject::FIELD_PAGING_PREVIOUS = "previous";
const std::string ResponseObject::FIELD_PAGING_NEXT = "next";

ResponseObject::ResponseObject() = default;

// Produces an error envelope with status, message and code but no timestamp.
ResponseObject::ResponseObject(int code, const std::string& message) : StatusObject(code, message) {}

// The base is default-constructed on purpose: copying it would share the envelope pointer, and a
// change to one response would then show in the other.
ResponseObject::ResponseObject(const ResponseObject& other) : StatusObject() {
    copy(other);
}

ResponseObject::ResponseObject(const Poco::SharedPtr<Poco::JSON::Array>& data) {
    // Set separately because setData() returns early for null data, and the response should carry
    // a timestamp even then.
    setTimeStamp();
    setData(data);
}

ResponseObject::ResponseObject(const Poco::SharedPtr<Poco::JSON::Object>& data) {
    setTimeStamp();
    setData(data);
}

ResponseObject& ResponseObject::operator=(const ResponseObject& other) {
    copy(other);
    return *this;
}

void ResponseObject::setTimeStamp() {
    envelope().set(FIELD_TIMESTAMP, static_cast<Poco::Int64>(Ornal::Timestamp::createTimestamp().asMilliseconds()));
}

// Null data changes nothing, so an earlier payload and its timestamp remain.
void ResponseObject::setData(const Poco::SharedPtr<Poco::JSON::Array>& data) {
    Poco::JSON::Object& object = envelope();
    if (data.isNull()) {
        return;
    }
    object.set(FIELD_DATA, data);
    setTimeStamp();
}

void ResponseObject::setData(const Poco::SharedPtr<Poco::JSON::Object>& data) {
    Poco::JSON::Object& object = envelope();
    if (data.isNull()) {
        return;
    }
    // An object that already has a data member is unwrapped to avoid nesting: {"data": [1, 2],
    // "code": 5} stores [1, 2], and its other members are ignored.
    if (data->has(FIELD_DATA)) {
        // Keep the value before setting: data may be this very envelope.
        const Poco::Dynamic::Var inner = data->get(FIELD_DATA);
        object.set(FIELD_DATA, inner);
    } else {
        object.set(FIELD_DATA, data);
    }
    setTimeStamp();
}

// A null pointer keeps the paging already set; it does not remove it.
void ResponseObject::setPaging(const Poco::SharedPtr<Poco::JSON::Object>& paging) {
    Poco::JSON::Object& object = envelope();
    if (!paging.isNull()) {
        object.set(FIELD_PAGING, paging);
    }
}

// An existing member of that name is replaced, including built-in ones such as "status" or "data".
void ResponseObject::setCustomField(const std::string& name, const Poco::Dynamic::Var& value) {
    envelope().set(name, value);
}

bool ResponseObject::hasData() const {
    return envelope().has(FIELD_DATA);
}

Poco::SharedPtr<Poco::JSON::Array> ResponseObject::getDataAsJsonArray() const {
    const Poco::JSON::Object& object = envelope();
    // A missing member or one of another type gives a null pointer, so callers must test the
    // result before using it.
    if (!object.has(FIELD_DATA) || !object.isArray(FIELD_DATA)) {
        return Poco::SharedPtr<Poco::JSON::Array>();
    }
    return object.getArray(FIELD_DATA);
}

Poco::SharedPtr<Poco::JSON::Object> ResponseObject::getDataAsJsonObject() const {
    const Poco::JSON::Object& object = envelope();
    if (!object.has(FIELD_DATA) || !object.isObject(FIELD_DATA)) {
        return Poco::SharedPtr<Poco::JSON::Object>();
    }
    return object.getObject(FIELD_DATA);
}

Poco::SharedPtr<Poco::JSON::Object> ResponseObject::getPaging() const {
    const Poco::JSON::Object& object = envelope();
    if (!object.has(FIELD_PAGING) || object.get(FIELD_PAGING).isEmpty()) {
        return Poco::SharedPtr<Poco::JSON::Object>();
    }
    return object.getObject(FIELD_PAGING);
}

// Text is returned as it was stored, while a paging object is converted to its JSON text. Missing
// or null paging gives an empty string.
std::string ResponseObject::getPagingString() const {
    const Poco::JSON::Object& object = envelope();
    if (!object.has(FIELD_PAGING)) {
        return std::string();
    }
    const Poco::Dynamic::Var paging = object.get(FIELD_PAGING);
    if (paging.isEmpty()) {
        return std::string();
    }
    if (paging.type() == typeid(std::string)) {
        return paging.extract<std::string>();
    }
    return paging.convert<std::string>();
}

// The source must not be null; the copyObject() overloads check that beforehand. Nested objects
// and arrays held by shared pointers are shared, not duplicated.
void ResponseObject::copy(const Poco::JSON::Object* source) {
    Poco::JSON::Object& object = envelope();
    // Without this test a copy onto itself would clear the members before they were read.
    if (source == &object) {
        return;
    }
    object.clear();
    for (const auto& member : *source) {
        object.set(member.first, member.second);
    }
}

void ResponseObject::copy(const ResponseObject& other) {
    copy(other.getObject().get());
}

void ResponseObject::copyObject(const Poco::JSON::Object* source) {
    if (source == nullptr) {
        throw Poco::NullPointerException("Invalid response object");
    }
    copy(source);
    // The copy is stamped with the current time, but only if the source carried a timestamp;
    // otherwise none is added.
    if (envelope().has(FIELD_TIMESTAMP)) {
        setTimeStamp();
    }
}

void ResponseObject::copyObject(const ResponseObject* other) {
    if (other == nullptr) {
        throw Poco::NullPointerException("Invalid response object");
    }
    copyObject(other->getObject().get());
}

std::ostream& operator<<(std::ostream& stream, const ResponseObject& response) {
    // An indent of 0 writes the JSON compactly on one line.
    response.getObject()->stringify(stream, 0, -1);
    return stream;
}

// Without this overload, streaming a pointer would print its address instead of the response.
std::ostream& operator<<(std::ostream& stream, const ResponseObject* response) {
    if (response == nullptr) {
        throw Poco::NullPointerException("Invalid response object");
    }
    return stream << *response;
}

}  // namespace Command
}  // namespace Ornal
