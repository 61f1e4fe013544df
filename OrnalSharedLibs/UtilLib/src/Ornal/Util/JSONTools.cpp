/*
 * Reads JSON objects and arrays out of Poco's dynamic values, builds small ones, and swaps the
 * line breaks in a certificate value for a mark and back. The lookups return plain pointers into
 * what the value holds and hand over no ownership. The certificate steps search the raw text
 * instead of parsing it, because JSON does not allow bare line breaks inside a string.
 */
#include "Ornal/Util/JSONTools.h"

#include "Ornal/Util/StringUtils.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

namespace Ornal {
namespace Util {

namespace {

// Accepts a T stored directly or through a SharedPtr, and gives null for other types. The pointer
// is good only while the value, or another owner of the shared object, keeps it alive.
template <class T>
T const* extractHeld(Poco::Dynamic::Var const& value) {
    if (value.type() == typeid(T)) {
        return &value.extract<T>();
    }
    if (value.type() == typeid(Poco::SharedPtr<T>)) {
        return value.extract<Poco::SharedPtr<T>>().get();
    }
    return nullptr;
}

template <class T>
bool testHeld(Poco::Dynamic::Var const& value, T const** out) {
    T const* held = extractHeld<T>(value);
    // On a miss the caller's pointer keeps its old value, so only the returned flag tells whether
    // it was set.
    if (held != nullptr && out != nullptr) {
        *out = held;
    }
    return held != nullptr;
}

// The positions of the opening and closing quotes of the "certificate"
// member's value, or false.
bool certificateValue(std::string const& json, std::string::size_type& open, std::string::size_type& close) {
    static const std::string kKey = "certificate";
    const auto word = json.find(kKey);
    if (word == std::string::npos) {
        return false;
    }
    // Starting behind the word finds the key's own closing quote, so the next two quotes enclose
    // the value. In {"certificate":"AB"} the word is at 2, keyEnd is 13, open is 15 and close is
    // 18.
    const auto keyEnd = json.find('"', word + kKey.size());
    if (keyEnd == std::string::npos) {
        return false;
    }
    open = json.find('"', keyEnd + 1);
    if (open == std::string::npos) {
        return false;
    }
    close = json.find('"', open + 1);
    return close != std::string::npos;
}

}  // namespace

Poco::JSON::Array const* JSONTools::extractJsonArray(Poco::Dynamic::Var const& value) {
    return extractHeld<Poco::JSON::Array>(value);
}

bool JSONTools::testJsonArray(Poco::Dynamic::Var const& value, Poco::JSON::Array const** array) {
    return testHeld(value, array);
}

Poco::JSON::Object const* JSONTools::extractJsonObject(Poco::Dynamic::Var const& value) {
    return extractHeld<Poco::JSON::Object>(value);
}

bool JSONTools::testJsonObject(Poco::Dynamic::Var const& value, Poco::JSON::Object const** object) {
    return testHeld(value, object);
}

bool JSONTools::parseJSONString(std::string const& text, Poco::SharedPtr<Poco::JSON::Object>& object) {
    Poco::Dynamic::Var result;
    try {
        Poco::JSON::Parser parser;
        result = parser.parse(text);
    } catch (const Poco::Exception&) {
        // Syntax errors, and anything else the parser refuses in client text.
        return false;
    }
    // Valid JSON whose top level is an array or a plain value is refused too, and the caller's
    // object stays as it was.
    if (result.type() != typeid(Poco::JSON::Object::Ptr)) {
        return false;
    }
    object = result.extract<Poco::JSON::Object::Ptr>();
    return true;
}

Poco::SharedPtr<Poco::JSON::Object> JSONTools::createOrnalObject(std::string const& id, std::string const& name,
                                                                std::string const& uri) {
    Poco::SharedPtr<Poco::JSON::Object> object(new Poco::JSON::Object);
    object->set("id", id);
    object->set("name", name);
    object->set("uri", uri);
    return object;
}

void JSONTools::addJsonArray(Poco::JSON::Object* object, std::string const& key, std::vector<double> const& values) {
    addAsJsonArray(object, key, values);
}

void JSONTools::addJsonArray(Poco::JSON::Object* object, std::string const& key, std::vector<int> const& values) {
    addAsJsonArray(object, key, values);
}

void JSONTools::addJsonArray(Poco::JSON::Object* object, std::string const& key, std::vector<bool> const& values) {
    addAsJsonArray(object, key, values);
}

void JSONTools::addJsonArray(Poco::JSON::Object* object, std::string const& key,
                             std::vector<std::string> const& values) {
    addAsJsonArray(object, key, values);
}

void JSONTools::addJsonArray(Poco::JSON::Object* object, std::string const& key,
                             std::vector<Poco::SharedPtr<Poco::JSON::Object>> const& values) {
    addAsJsonArray(object, key, values);
}

void JSONTools::escapeMultilinesInCertJson(std::string& json) {
    std::string::size_type open = 0;
    std::string::size_type close = 0;
    if (!certificateValue(json, open, close)) {
        return;
    }
    // The pair is looked for first, since replacing only "\n" would leave the "\r" inside the
    // value.
    const std::string lineBreak = json.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    // The replacement moves its end bound along as the text shrinks. With "\r\n" at 17 and the
    // closing quote at 20, one replacement puts both the bound and the quote at 19, so text behind
    // the value stays untouched.
    replaceStringInString(json, lineBreak, "#", static_cast<unsigned int>(open), static_cast<unsigned int>(close));
}

void JSONTools::unescapeMultilinesInCertJson(std::string& json) {
    std::string::size_type open = 0;
    std::string::size_type close = 0;
    if (!certificateValue(json, open, close)) {
        return;
    }
    // Each mark becomes a bare "\n", so a value that had "\r\n" before escaping does not get its
    // "\r" back.
    replaceStringInString(json, "#", "\n", static_cast<unsigned int>(open), static_cast<unsigned int>(close));
}

}  // namespace Util
}  // namespace Ornal
