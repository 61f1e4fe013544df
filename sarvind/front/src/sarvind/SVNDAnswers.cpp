/*
 * Fills the JSON bodies of answers. An error carries a code, a message and the error status; a
 * success carries its element inside a "data" array together with the OK status.
 */
#include "sarvind/SVNDAnswers.h"

#include "sarvind/SVNDxObjectKeys.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

namespace sarvind {
namespace answers {

void SetErrorMembers(Poco::JSON::Object::Ptr object, const std::string& message, int code) {
    if (object.isNull()) {
        throw Poco::NullPointerException("error answer without object");
    }
    object->set(SVNDxObjectKeys::KEY_CODE, code);
    object->set("message", message);
    object->set(SVNDxObjectKeys::KEY_STATUS, SVNDxObjectKeys::VALUE_ERROR);
}

// The number goes out twice: with 403, the body's code is 403 and so is the HTTP status of the
// response.
void SetErrorResponse(Ornal::Command::HttpResponse& response, int status, const std::string& message) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
    SetErrorMembers(object, message, status);
    response.setDataFromObject(object);
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
}

void SetDataAnswer(Poco::JSON::Object::Ptr outer, const Poco::JSON::Object::Ptr& element) {
    Poco::JSON::Array::Ptr data = new Poco::JSON::Array();
    data->add(element);
    outer->set("data", data);
    outer->set(SVNDxObjectKeys::KEY_STATUS, SVNDxObjectKeys::VALUE_OK);
}

}  // namespace answers
}  // namespace sarvind
