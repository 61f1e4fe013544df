#ifndef SARVIND_SVNDANSWERS_H
#define SARVIND_SVNDANSWERS_H

// The answer shapes that the served services' resource handlers share:
// errors {"code", "message", "status": "error"} and data answers
// {"data": [element], "status": "ok"}. Members are kept in key order.

#include "Ornal/Command/HttpResponse.h"

#include <Poco/JSON/Object.h>

#include <string>

namespace sarvind {
namespace answers {

// Writes the three error members into the object (Poco::NullPointerException
// for an empty pointer).
void SetErrorMembers(Poco::JSON::Object::Ptr object, const std::string& message, int code);
// Makes the error object the response's data and sets the status.
void SetErrorResponse(Ornal::Command::HttpResponse& response, int status, const std::string& message);
// "data": an array holding the element as its only entry; "status": "ok".
void SetDataAnswer(Poco::JSON::Object::Ptr outer, const Poco::JSON::Object::Ptr& element);

}  // namespace answers
}  // namespace sarvind

#endif
