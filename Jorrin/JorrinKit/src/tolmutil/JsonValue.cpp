/*
 * Sorts a Poco value into a kind by its exact stored type, then converts it only if that kind
 * suits the type asked for. The typed reads start from kindOf() and end a mismatch or a number out
 * of range in fail(), which throws JsonException. The fits functions answer the range question for
 * integers without throwing. Arrays and objects pass in and out through the PocoJsonArray and
 * PocoJsonObject wrappers.
 */
#include "JsonValue.h"

#include <Poco/NumberFormatter.h>

#include <cmath>
#include <limits>
#include <typeinfo>

#include "tolmutil/JsonException.h"
#include "tolmutil/PocoJsonArray.h"
#include "tolmutil/PocoJsonObject.h"

namespace tolmutil {

JsonException::JsonException(const std::string& message) : m_message(message) {}
JsonException::~JsonException() = default;
const char* JsonException::what() const noexcept { return m_message.c_str(); }

namespace jsonvalue {
namespace {

// Both powers are exact as doubles. The largest 64-bit integers are not: they would round up to
// these values, so the range tests use a strict "less than" against the powers.
constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

// Plain char is a type of its own in C++ and stands in neither list, so kindOf() calls it Other.
bool isSignedType(const std::type_info& type)
{
    return type == typeid(long) || type == typeid(int) || type == typeid(long long) || type == typeid(short) ||
           type == typeid(signed char);
}

bool isUnsignedType(const std::type_info& type)
{
    return type == typeid(unsigned long) || type == typeid(unsigned int) || type == typeid(unsigned long long) ||
           type == typeid(unsigned short) || type == typeid(unsigned char);
}

}  // namespace

void fail(const char* message) { throw JsonException(message); }

Kind kindOf(const Poco::Dynamic::Var& value)
{
    // Must come first: an empty Var reports the type void and would otherwise end up as Other.
    if (value.isEmpty()) {
        return Kind::Null;
    }
    const std::type_info& type = value.type();
    if (type == typeid(std::string)) {
        return Kind::String;
    }
    if (type == typeid(long)) {
        return Kind::Signed;
    }
    // Matches only the shared pointer; an object stored by value would be Other.
    if (type == typeid(Poco::JSON::Object::Ptr)) {
        return Kind::Object;
    }
    if (type == typeid(Poco::JSON::Array::Ptr)) {
        return Kind::Array;
    }
    if (type == typeid(bool)) {
        return Kind::Boolean;
    }
    if (type == typeid(double) || type == typeid(float)) {
        return Kind::Double;
    }
    if (isSignedType(type)) {
        return Kind::Signed;
    }
    if (isUnsignedType(type)) {
        return Kind::Unsigned;
    }
    return Kind::Other;
}

long toSigned(const Poco::Dynamic::Var& value)
{
    switch (kindOf(value)) {
    case Kind::Signed:
        return value.convert<long>();
    case Kind::Unsigned: {
        const auto number = value.convert<unsigned long>();
        // Compared as unsigned, since casting first could turn a large number negative. With a
        // 64-bit long, 9223372036854775807 passes and 9223372036854775808 does not.
        if (number > static_cast<unsigned long>(std::numeric_limits<long>::max())) {
            fail("Range error");
        }
        return static_cast<long>(number);
    }
    case Kind::Double: {
        const double number = value.convert<double>();
        // 2^63 itself does not fit; -2^63 does. NaN fails both tests.
        if (!(number < TWO_POW_63 && number >= -TWO_POW_63)) {
            fail("Range error");
        }
        // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2. The range test has to
        // come first, as casting a double that does not fit is undefined.
        return static_cast<long>(number);
    }
    default:
        // fail() is declared noreturn, so this branch needs no return value.
        fail("Bad cast");
    }
}

unsigned long toUnsigned(const Poco::Dynamic::Var& value)
{
    switch (kindOf(value)) {
    case Kind::Unsigned:
        return value.convert<unsigned long>();
    case Kind::Signed: {
        const long number = value.convert<long>();
        // Without this test -1 would wrap round to the largest unsigned long.
        if (number < 0) {
            fail("Range error");
        }
        return static_cast<unsigned long>(number);
    }
    case Kind::Double: {
        const double number = value.convert<double>();
        // Tested before the fraction is dropped, so -0.5 is refused although it would truncate to
        // 0. NaN fails both comparisons.
        if (!(number >= 0.0 && number < TWO_POW_64)) {
            fail("Range error");
        }
        return static_cast<unsigned long>(number);
    }
    default:
        fail("Bad cast");
    }
}

// Integers beyond 2^53 may be rounded without an error: 9007199254740993 comes back as
// 9007199254740992.
double toDouble(const Poco::Dynamic::Var& value)
{
    switch (kindOf(value)) {
    case Kind::Double:
        return value.convert<double>();
    case Kind::Signed:
        return static_cast<double>(value.convert<long>());
    case Kind::Unsigned:
        return static_cast<double>(value.convert<unsigned long>());
    default:
        fail("Bad cast");
    }
}

// Looks at integer kinds only: a stored 3.0 answers false here, though toSigned() would read it as
// 3.
bool fitsSigned(const Poco::Dynamic::Var& value)
{
    switch (kindOf(value)) {
    case Kind::Signed:
        return true;
    case Kind::Unsigned:
        return value.convert<unsigned long>() <= static_cast<unsigned long>(std::numeric_limits<long>::max());
    default:
        return false;
    }
}

bool fitsUnsigned(const Poco::Dynamic::Var& value)
{
    switch (kindOf(value)) {
    case Kind::Unsigned:
        return true;
    case Kind::Signed:
        return value.convert<long>() >= 0;
    default:
        return false;
    }
}

bool toBoolean(const Poco::Dynamic::Var& value)
{
    if (kindOf(value) != Kind::Boolean) {
        fail("Bad cast");
    }
    // extract() needs the exact stored type, which the kind test has just established; a mismatch
    // thus surfaces as JsonException and not as Poco's own exception.
    return value.extract<bool>();
}

std::string toString(const Poco::Dynamic::Var& value)
{
    if (kindOf(value) != Kind::String) {
        fail("Bad cast");
    }
    return value.extract<std::string>();
}

std::shared_ptr<JsonArray> toArray(const Poco::Dynamic::Var& value)
{
    if (kindOf(value) != Kind::Array) {
        fail("Bad cast");
    }
    // Hands on the pointer, so the elements are not copied.
    return std::make_shared<PocoJsonArray>(value.extract<Poco::JSON::Array::Ptr>());
}

std::shared_ptr<JsonObject> toObject(const Poco::Dynamic::Var& value)
{
    if (kindOf(value) != Kind::Object) {
        fail("Bad cast");
    }
    return std::make_shared<PocoJsonObject>(value.extract<Poco::JSON::Object::Ptr>());
}

std::string asText(const Poco::Dynamic::Var& value)
{
    switch (kindOf(value)) {
    case Kind::Array:
        fail("Cannot get Array as String");
    case Kind::Object:
        fail("Cannot get Object as String");
    case Kind::String:
        return value.extract<std::string>();
    case Kind::Boolean:
        return value.extract<bool>() ? "true" : "false";
    case Kind::Double:
        return Poco::NumberFormatter::format(value.convert<double>());
    case Kind::Signed:
        return Poco::NumberFormatter::format(value.convert<long>());
    case Kind::Unsigned:
        return Poco::NumberFormatter::format(value.convert<unsigned long>());
    case Kind::Null:
    case Kind::Other:
        // Left to Poco's conversion below, whose failures are Poco exceptions and not
        // JsonException.
        break;
    }
    // Null: Poco's own "Can not convert empty value." reaches the caller.
    return value.convert<std::string>();
}

Poco::Dynamic::Var fromArray(const std::shared_ptr<JsonArray const>& array)
{
    if (!array) {
        // An empty Var is what kindOf() reports as Null.
        return Poco::Dynamic::Var();
    }
    // Only this implementation has a Poco array to hand over, so others cannot be stored.
    const auto* poco = dynamic_cast<const PocoJsonArray*>(array.get());
    if (poco == nullptr) {
        fail("Bad cast");
    }
    return poco->getPocoArray();
}

Poco::Dynamic::Var fromObject(const std::shared_ptr<JsonObject const>& object)
{
    if (!object) {
        return Poco::Dynamic::Var();
    }
    const auto* poco = dynamic_cast<const PocoJsonObject*>(object.get());
    if (poco == nullptr) {
        fail("Bad cast");
    }
    return poco->getPocoObject();
}

}  // namespace jsonvalue
}  // namespace tolmutil
