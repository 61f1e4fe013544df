#ifndef ORNAL_TEST_JSONTESTSUPPORT_H
#define ORNAL_TEST_JSONTESTSUPPORT_H

// JSON values from text and back, for the tests of the query engine.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <sstream>
#include <string>

namespace ornal_test {

// Any JSON value, scalars and null included.
inline Poco::Dynamic::Var jsonValue(const std::string& text) {
    return Poco::JSON::Parser().parse("[" + text + "]").extract<Poco::JSON::Array::Ptr>()->get(0);
}

inline Poco::JSON::Object::Ptr jsonObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

inline Poco::JSON::Array::Ptr jsonArray(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Array::Ptr>();
}

// Compact text of a JSON object or array.
template <class T>
std::string jsonText(const T& json) {
    std::ostringstream out;
    json.stringify(out);
    return out.str();
}

}  // namespace ornal_test

#endif
