/*
 * Turns JSON text into an object for callers that need at least one member.
 */
#include "JsonText.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

namespace Ornal {
namespace Command {

Poco::JSON::Object::Ptr parseObjectWithMembers(const std::string& text) {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    const Poco::Dynamic::Var parsed = parser.parse(text);
    // The held type has to be tested first: extract() throws on a mismatch, which a text such as
    // [1] would cause.
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
        return Poco::JSON::Object::Ptr();
    }
    Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
    if (object.isNull() || object->size() == 0) {
        return Poco::JSON::Object::Ptr();
    }
    return object;
}

}  // namespace Command
}  // namespace Ornal
