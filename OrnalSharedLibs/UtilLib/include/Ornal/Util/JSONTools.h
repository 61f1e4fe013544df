#ifndef ORNAL_UTIL_JSONTOOLS_H
#define ORNAL_UTIL_JSONTOOLS_H

// Small helpers on Poco's JSON and dynamic values. All static and stateless;
// any thread.

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

namespace Ornal {
namespace Util {

// Sets a new array of the values, in order, under key of object (replacing
// a member of that key); nothing for a null object.
template <class T>
void addAsJsonArray(Poco::JSON::Object* object, std::string const& key, std::vector<T> const& values) {
    if (object == nullptr) {
        return;
    }
    Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
    for (const T& value : values) {
        array->add(Poco::Dynamic::Var(value));
    }
    object->set(key, array);
}

class JSONTools {
public:
    // The array (object) the value holds by value or through a
    // Poco::SharedPtr; null for any other content, an empty value included.
    // The pointer is valid while the value lives unchanged.
    static Poco::JSON::Array const* extractJsonArray(Poco::Dynamic::Var const& value);
    static bool testJsonArray(Poco::Dynamic::Var const& value, Poco::JSON::Array const** array);
    static Poco::JSON::Object const* extractJsonObject(Poco::Dynamic::Var const& value);
    static bool testJsonObject(Poco::Dynamic::Var const& value, Poco::JSON::Object const** object);

    // True, with the top-level object in object, when text is a JSON object.
    // False, leaving object unchanged, for text that does not parse or whose
    // top level is not an object (a client's "[1]" is refused, not thrown).
    static bool parseJSONString(std::string const& text, Poco::SharedPtr<Poco::JSON::Object>& object);

    // A new object with the string members "id", "name" and "uri".
    static Poco::SharedPtr<Poco::JSON::Object> createOrnalObject(std::string const& id, std::string const& name,
                                                                 std::string const& uri);

    static void addJsonArray(Poco::JSON::Object* object, std::string const& key, std::vector<double> const& values);
    static void addJsonArray(Poco::JSON::Object* object, std::string const& key, std::vector<int> const& values);
    static void addJsonArray(Poco::JSON::Object* object, std::string const& key, std::vector<bool> const& values);
    static void addJsonArray(Poco::JSON::Object* object, std::string const& key,
                             std::vector<std::string> const& values);
    static void addJsonArray(Poco::JSON::Object* object, std::string const& key,
                             std::vector<Poco::SharedPtr<Poco::JSON::Object>> const& values);

    // A PEM text in the value of the member "certificate" may hold line
    // breaks, which a JSON string may not hold raw. Escaping turns each break
    // inside that value ("\r\n" when the text holds one anywhere, else "\n")
    // into "#"; unescaping turns each "#" inside that value back into "\n".
    // Text outside the value is never touched. Without the member, or without
    // the three quotes that close its key and enclose its value, the text
    // stays unchanged.
    static void escapeMultilinesInCertJson(std::string& json);
    static void unescapeMultilinesInCertJson(std::string& json);
};

}  // namespace Util
}  // namespace Ornal

#endif
