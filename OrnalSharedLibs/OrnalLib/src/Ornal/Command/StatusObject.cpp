/*
 * Keeps a JSON object as the envelope of an answer and manages its status, message and code
 * members. Access goes through envelope(), which throws when there is no object, so the other
 * methods need no null test of their own. A new envelope starts as "ok" or, when built with a
 * code, as an error.
 */
#include "Ornal/Command/StatusObject.h"

#include <Poco/Exception.h>

namespace Ornal {
namespace Command {

const std::string StatusObject::STATUS_OK = "ok";
const std::string StatusObject::STATUS_ERROR = "error";
const std::string StatusObject::STATUS_NONE;
const std::string StatusObject::FIELD_STATUS = "status";
const std::string StatusObject::FIELD_MESSAGE = "message";
const std::string StatusObject::FIELD_ERROR_CODE = "code";

StatusObject::StatusObject() : m_jsonObject(new Poco::JSON::Object) {
    setStatus(STATUS_OK);
}

StatusObject::StatusObject(int code, const std::string& message) : m_jsonObject(new Poco::JSON::Object) {
    setErrorStatus(code, message);
}

Poco::JSON::Object& StatusObject::envelope() {
    if (m_jsonObject.isNull()) {
        throw Poco::NullPointerException();
    }
    return *m_jsonObject;
}

const Poco::JSON::Object& StatusObject::envelope() const {
    if (m_jsonObject.isNull()) {
        throw Poco::NullPointerException();
    }
    return *m_jsonObject;
}

// The call to envelope() serves just as the null test. The returned pointer shares the envelope,
// so changes made through it affect this object.
Poco::SharedPtr<Poco::JSON::Object> StatusObject::getObject() const {
    envelope();
    return m_jsonObject;
}

std::string StatusObject::getStatus() const {
    const Poco::JSON::Object& object = envelope();
    if (!object.has(FIELD_STATUS)) {
        return STATUS_NONE;
    }
    const Poco::Dynamic::Var status = object.get(FIELD_STATUS);
    if (status.isEmpty()) {
        return STATUS_NONE;
    }
    // A status that is present but not a string makes extract() throw instead of being converted.
    return status.extract<std::string>();
}

// An empty text removes the member altogether instead of storing an empty value.
void StatusObject::setStatus(const std::string& status) {
    Poco::JSON::Object& object = envelope();
    if (status.empty()) {
        object.remove(FIELD_STATUS);
    } else {
        object.set(FIELD_STATUS, status);
    }
}

// Message and code are stored beside the status, and a later setStatus() does not remove them.
void StatusObject::setErrorStatus(int code, const std::string& message) {
    setStatus(STATUS_ERROR);
    Poco::JSON::Object& object = envelope();
    object.set(FIELD_MESSAGE, message);
    object.set(FIELD_ERROR_CODE, code);
}

// The enumerator's number becomes the code, so HTTP_NOT_FOUND is stored as 404.
void StatusObject::setErrorStatus(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& message) {
    setErrorStatus(static_cast<int>(status), message);
}

void StatusObject::setErrorStatus(AdditionalJsonErrorCodes code, const std::string& message) {
    setErrorStatus(static_cast<int>(code), message);
}

}  // namespace Command
}  // namespace Ornal
