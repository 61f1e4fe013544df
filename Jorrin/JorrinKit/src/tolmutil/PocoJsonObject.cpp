/*
 * Wraps a shared Poco JSON object and gives typed access to its members by key. Reads go through
 * object(), which rejects a null pointer, then through present() or nonNull(), and the jsonvalue
 * helpers classify or convert the stored value. Setters write straight into the same Poco object,
 * so other holders of that pointer see the change, while copy() gives an independent tree. The
 * set() overloads of the base class, also defined here, forward to the typed setters.
 */
#include "tolmutil/PocoJsonObject.h"

#include <Poco/Exception.h>

#include <utility>

#include "JsonValue.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/PocoJsonArray.h"

namespace tolmutil {

using jsonvalue::Kind;
using jsonvalue::kindOf;

JsonObject::~JsonObject() = default;

void JsonObject::set(const std::string& key, const char* text)
{
    // Building a std::string from a null pointer is undefined behaviour, so null text is stored as
    // a JSON null.
    if (text == nullptr) {
        setNull(key);
    } else {
        setString(key, std::string(text));
    }
}

void JsonObject::set(const std::string& key, std::shared_ptr<JsonArray const> value)
{
    setArray(key, std::move(value));
}

PocoJsonObject::PocoJsonObject() : m_object(new Poco::JSON::Object(0)) {}

// Shares the given object instead of copying it; a null pointer is only noticed once a method
// calls object().
PocoJsonObject::PocoJsonObject(const Poco::SharedPtr<Poco::JSON::Object>& object) : m_object(object) {}

const Poco::JSON::Object& PocoJsonObject::object() const
{
    if (m_object.isNull()) {
        throw Poco::NullPointerException();
    }
    return *m_object;
}

Poco::JSON::Object& PocoJsonObject::object()
{
    if (m_object.isNull()) {
        throw Poco::NullPointerException();
    }
    return *m_object;
}

// Hands out the pointer itself without the null check of object(), so the result may be null.
const Poco::SharedPtr<Poco::JSON::Object>& PocoJsonObject::getPocoObject() const { return m_object; }

namespace {

// The value under key; missing keys fail with the given text, and so do
// null values unless the caller takes them.
Poco::Dynamic::Var present(const Poco::JSON::Object& object, const std::string& key, const char* failure)
{
    // Poco's get() answers an empty Var for a missing key, the same as for a stored null, so has()
    // must run first to tell the two apart.
    if (!object.has(key)) {
        jsonvalue::fail(failure);
    }
    return object.get(key);
}

Poco::Dynamic::Var nonNull(const Poco::JSON::Object& object, const std::string& key, const char* failure)
{
    Poco::Dynamic::Var value = present(object, key, failure);
    // JSON null is held as an empty Var, as setNull() stores it, and is caught here before a
    // conversion sees it.
    if (value.isEmpty()) {
        jsonvalue::fail(failure);
    }
    return value;
}

}  // namespace

bool PocoJsonObject::has(const std::string& key) const { return object().has(key); }

std::vector<std::string> PocoJsonObject::getKeys() const
{
    std::vector<std::string> keys;
    keys.reserve(object().size());
    // Poco keeps the members in a map sorted by key, so the keys come out in that order and not in
    // the order of insertion.
    for (const auto& entry : object()) {
        keys.push_back(entry.first);
    }
    return keys;
}

std::size_t PocoJsonObject::size() const { return object().size(); }
void PocoJsonObject::remove(const std::string& key) { object().remove(key); }
void PocoJsonObject::clear() { object().clear(); }

std::shared_ptr<JsonObject> PocoJsonObject::copy() const
{
    return std::make_shared<PocoJsonObject>(deepCopyObject(m_object));
}

Poco::SharedPtr<Poco::JSON::Object> PocoJsonObject::deepCopyObject(const Poco::SharedPtr<Poco::JSON::Object>& source)
{
    if (source.isNull()) {
        throw Poco::NullPointerException();
    }
    // Poco's copy constructor copies the member table, but nested objects and arrays are held by
    // shared pointer and would still be common to both trees. The loop therefore replaces each
    // nested container with its own deep copy. It walks the source and changes only the copy, so
    // set() cannot disturb the iteration.
    Poco::SharedPtr<Poco::JSON::Object> copy(new Poco::JSON::Object(*source));
    for (const auto& entry : *source) {
        switch (kindOf(entry.second)) {
        case Kind::Object:
            copy->set(entry.first, deepCopyObject(entry.second.extract<Poco::JSON::Object::Ptr>()));
            break;
        case Kind::Array:
            copy->set(entry.first, PocoJsonArray::deepCopyArray(entry.second.extract<Poco::JSON::Array::Ptr>()));
            break;
        default:
            break;
        }
    }
    return copy;
}

bool PocoJsonObject::getBoolean(const std::string& key) const
{
    return jsonvalue::toBoolean(nonNull(object(), key, "Key not found"));
}

// A missing or null member is reported as "Bad cast" by the three numeric getters, while the other
// getters say "Key not found".
long PocoJsonObject::getInt(const std::string& key) const
{
    return jsonvalue::toSigned(nonNull(object(), key, "Bad cast"));
}

unsigned long PocoJsonObject::getUInt(const std::string& key) const
{
    return jsonvalue::toUnsigned(nonNull(object(), key, "Bad cast"));
}

double PocoJsonObject::getDouble(const std::string& key) const
{
    return jsonvalue::toDouble(nonNull(object(), key, "Bad cast"));
}

std::string PocoJsonObject::getString(const std::string& key) const
{
    return jsonvalue::toString(nonNull(object(), key, "Key not found"));
}

std::shared_ptr<JsonArray> PocoJsonObject::getArray(const std::string& key) const
{
    return jsonvalue::toArray(nonNull(object(), key, "Key not found"));
}

std::shared_ptr<JsonObject> PocoJsonObject::getObject(const std::string& key) const
{
    return jsonvalue::toObject(nonNull(object(), key, "Key not found"));
}

void PocoJsonObject::setNull(const std::string& key) { object().set(key, Poco::Dynamic::Var()); }
void PocoJsonObject::setBoolean(const std::string& key, bool value) { object().set(key, value); }
void PocoJsonObject::setInt(const std::string& key, long value) { object().set(key, value); }
void PocoJsonObject::setUInt(const std::string& key, unsigned long value) { object().set(key, value); }
void PocoJsonObject::setDouble(const std::string& key, double value) { object().set(key, value); }
void PocoJsonObject::setString(const std::string& key, const std::string& value) { object().set(key, value); }

void PocoJsonObject::setArray(const std::string& key, std::shared_ptr<JsonArray const> value)
{
    object().set(key, jsonvalue::fromArray(value));
}

void PocoJsonObject::setObject(const std::string& key, std::shared_ptr<JsonObject const> value)
{
    object().set(key, jsonvalue::fromObject(value));
}

// Uses present() and not nonNull(), since null is a valid answer here. As in the other type tests
// below, a missing key fails instead of giving false.
bool PocoJsonObject::isNull(const std::string& key) const
{
    return kindOf(present(object(), key, "Key not found")) == Kind::Null;
}

bool PocoJsonObject::isBoolean(const std::string& key) const
{
    return kindOf(present(object(), key, "Key not found")) == Kind::Boolean;
}

bool PocoJsonObject::isNumber(const std::string& key) const
{
    const Kind kind = kindOf(present(object(), key, "Key not found"));
    return kind == Kind::Signed || kind == Kind::Unsigned || kind == Kind::Double;
}

bool PocoJsonObject::isInt(const std::string& key) const
{
    return jsonvalue::fitsSigned(present(object(), key, "Key not found"));
}

bool PocoJsonObject::isUInt(const std::string& key) const
{
    return jsonvalue::fitsUnsigned(present(object(), key, "Key not found"));
}

bool PocoJsonObject::isDouble(const std::string& key) const
{
    return kindOf(present(object(), key, "Key not found")) == Kind::Double;
}

bool PocoJsonObject::isString(const std::string& key) const
{
    return kindOf(present(object(), key, "Key not found")) == Kind::String;
}

bool PocoJsonObject::isArray(const std::string& key) const
{
    return kindOf(present(object(), key, "Key not found")) == Kind::Array;
}

bool PocoJsonObject::isObject(const std::string& key) const
{
    return kindOf(present(object(), key, "Key not found")) == Kind::Object;
}

// An indent of 0 makes Poco write the object compactly, without line breaks.
void PocoJsonObject::stringify(std::ostream& out) const { object().stringify(out, 0, -1); }

// Also takes null members, which getString() rejects.
std::string PocoJsonObject::getAsString(const std::string& key) const
{
    return jsonvalue::asText(present(object(), key, "Key not found"));
}

}  // namespace tolmutil
