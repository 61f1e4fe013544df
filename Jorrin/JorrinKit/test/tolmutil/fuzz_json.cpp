// Parses arbitrary text with the JSON layer. A refused text must be refused
// with the layer's one exception; an accepted one must stringify to a text
// that parses again to the same text, whose deep copy writes the same, and
// whose every member answers its type tests and typed getters consistently.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/JsonTestSupport.h"

namespace {

// Calls abort itself, unlike assert, so the checks also run when NDEBUG is defined.
void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Turns the outcome of a call into text that can be compared: the message of a JsonException,
// "other" for anything else thrown, and an empty string when the call returns.
template <typename Call>
std::string failureOf(Call call)
{
    try {
        call();
    } catch (const tolmutil::JsonException& e) {
        return e.what();
    } catch (...) {
        return "other";
    }
    return "";
}

// Declared ahead because walkMember and these two call each other, down through the nesting of the
// document.
void walkObject(const tolmutil::JsonObject& object);
void walkArray(const tolmutil::JsonArray& array);

// The same questions for a member of an object (Key = std::string) or an
// element of an array (Key = unsigned long).
template <typename Container, typename Key>
void walkMember(const Container& c, const Key& key)
{
    const bool isNull = c.isNull(key);
    const bool isBoolean = c.isBoolean(key);
    const bool isNumber = c.isNumber(key);
    const bool isString = c.isString(key);
    const bool isArray = c.isArray(key);
    const bool isObject = c.isObject(key);
    // Each bool adds 0 or 1, so a string gives 0+0+0+1+0+0 = 1; a member with no type or with two
    // would abort.
    check(isNull + isBoolean + isNumber + isString + isArray + isObject == 1);
    // "Not A or B" reads as "A implies B": the narrower number tests may hold only for a number.
    check(!c.isInt(key) || isNumber);
    check(!c.isUInt(key) || isNumber);
    check(!c.isDouble(key) || isNumber);
    if (isNumber) {
        // Called outside failureOf, so an exception here leaves the fuzz target and ends the run.
        c.getDouble(key);
        // One direction only: getInt must succeed where isInt holds, but may do either where it
        // does not.
        check(failureOf([&] { c.getInt(key); }) == "" || !c.isInt(key));
        check(failureOf([&] { c.getUInt(key); }) == "" || !c.isUInt(key));
    } else {
        check(failureOf([&] { c.getInt(key); }) == "Bad cast");
        check(failureOf([&] { c.getDouble(key); }) == "Bad cast");
    }
    if (isString) {
        check(c.getString(key) == c.getAsString(key));
    } else {
        // Which failure is left open here; even "other" passes.
        check(failureOf([&] { c.getString(key); }) != "");
    }
    if (isBoolean) {
        check(c.getAsString(key) == (c.getBoolean(key) ? "true" : "false"));
    }
    if (isArray) {
        check(failureOf([&] { c.getAsString(key); }) == "Cannot get Array as String");
        walkArray(*c.getArray(key));
    }
    if (isObject) {
        check(failureOf([&] { c.getAsString(key); }) == "Cannot get Object as String");
        walkObject(*c.getObject(key));
    }
    if (isNull) {
        // A null must throw something that is not a JsonException.
        check(failureOf([&] { c.getAsString(key); }) == "other");
    }
}

void walkObject(const tolmutil::JsonObject& object)
{
    const auto keys = object.getKeys();
    check(keys.size() == object.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Strictly ascending, so a repeated key fails too; i == 0 is tested first to keep keys[i -
        // 1] in range.
        check(i == 0 || keys[i - 1] < keys[i]);
        check(object.has(keys[i]));
        walkMember(object, keys[i]);
    }
}

void walkArray(const tolmutil::JsonArray& array)
{
    for (unsigned long i = 0; i < array.size(); ++i) {
        walkMember(array, i);
    }
    // The index one past the end, which is 0 for an empty array; the two getters report it with
    // different messages.
    check(failureOf([&] { array.getString(array.size()); }) == "Out of range");
    check(failureOf([&] { array.getInt(array.size()); }) == "Bad cast");
}

template <typename Value>
std::string stringified(const Value& value)
{
    std::ostringstream out;
    value.stringify(out);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<tolmutil::JsonDocument> document;
    try {
        document = tolmutil::JsonFactory::createJsonParser()->parse(text);
    } catch (const tolmutil::JsonException& e) {
        check(std::string(e.what()) == "Poco Json parser error");
        return 0;
    }
    // Later comparisons use this text and not the input, whose spacing may differ.
    const std::string written = json_test_support::stringifyRoot(*document);
    std::string again;
    check(json_test_support::parseAndStringify(written, again));
    check(again == written);

    std::istringstream stream(text);
    // The same text was accepted above, so the stream overload has no handler: a refusal here ends
    // the run.
    check(json_test_support::stringifyRoot(*tolmutil::JsonFactory::createJsonParser()->parse(stream)) == written);

    if (document->isObject()) {
        const auto object = document->getObject();
        walkObject(*object);
        check(stringified(*object->copy()) == written);
    } else if (document->isArray()) {
        const auto array = document->getArray();
        walkArray(*array);
        check(stringified(*array->copy()) == written);
    }
    return 0;
}
