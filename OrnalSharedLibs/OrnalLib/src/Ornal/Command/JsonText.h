#ifndef ORNAL_COMMAND_JSONTEXT_H
#define ORNAL_COMMAND_JSONTEXT_H

#include <Poco/JSON/Object.h>

#include <string>

namespace Ornal {
namespace Command {

// The top-level object of a WebSocket message text, parsed without member
// order; null when the document is no object or an empty one. Syntax errors
// throw the parser's Poco exception.
Poco::JSON::Object::Ptr parseObjectWithMembers(const std::string& text);

}  // namespace Command
}  // namespace Ornal

#endif
