/*
 * Presents a Poco JSON array through the JsonArray interface. Reads by index pass through a bounds
 * check in element, after which the typed getters also refuse null and leave conversion to the
 * jsonvalue helpers. The set methods go through replace, which keeps the length, while the push
 * methods and extend append. The Poco array is held by shared pointer, so wrappers built on the
 * same pointer see each other's changes until copy makes a separate one.
 */
#include "tolmutil/PocoJsonArray.h"

#include <Poco/Exception.h>

#include <utility>
#include <vector>

#include "JsonValue.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/PocoJsonObject.h"

namespace tolmutil {

using jsonvalue::Kind;
using jsonvalue::kindOf;

JsonArray::~JsonArray() = default;

PocoJsonArray::PocoJsonArray() : m_array(new Poco::JSON::Array(0)) {}

// Shares the given array instead of copying it. A null pointer is accepted here and only fails
// once a method needs the array.
PocoJsonArray::PocoJsonArray(const Poco::SharedPtr<Poco::JSON::Array>& array) : m_array(array) {}

// Both overloads turn a null pointer into an exception before it can be dereferenced. Since size
// calls this too, a null array is reported ahead of any bad index.
const Poco::JSON::Array& PocoJsonArray::array() const
{
    if (m_array.isNull()) {
        throw Poco::NullPointerException();
    }
    return *m_array;
}

Poco::JSON::Array& PocoJsonArray::array()
{
    if (m_array.isNull()) {
        throw Poco::NullPointerException();
    }
    return *m_array;
}

// Hands out the pointer unchecked, so it may be null, and changes made through it show up in this
// wrapper.
const Poco::SharedPtr<Poco::JSON::Array>& PocoJsonArray::getPocoArray() const { return m_array; }

// The caller picks the failure text, because the numeric getters report a bad index as "Bad cast"
// and the other callers as "Out of range".
Poco::Dynamic::Var PocoJsonArray::element(unsigned long index, const char* beyondFailure) const
{
    // Poco's get returns an empty value past the end, which would look like a stored null.
    // Checking before the narrowing cast also matters where unsigned long has 64 bits: 4294967296
    // would otherwise become index 0.
    if (index >= size()) {
        jsonvalue::fail(beyondFailure);
    }
    return array().get(static_cast<unsigned int>(index));
}

void PocoJsonArray::replace(unsigned long index, const Poco::Dynamic::Var& value)
{
    // Poco's own set would grow the array; ours never appends.
    if (index >= size()) {
        jsonvalue::fail("Out of range");
    }
    array().set(static_cast<unsigned int>(index), value);
}

std::size_t PocoJsonArray::size() const { return array().size(); }
void PocoJsonArray::clear() { array().clear(); }

// Later elements move down by one: after remove(1) on [a, b, c], c is at index 1. A loop that
// removes several elements should therefore run from the end.
void PocoJsonArray::remove(unsigned long index)
{
    if (index >= size()) {
        jsonvalue::fail("Out of range");
    }
    array().remove(static_cast<unsigned int>(index));
}

std::shared_ptr<JsonArray> PocoJsonArray::copy() const
{
    return std::make_shared<PocoJsonArray>(deepCopyArray(m_array));
}

// Recurses together with PocoJsonObject::deepCopyObject, so nested containers at each depth are
// duplicated. A null source throws.
Poco::SharedPtr<Poco::JSON::Array> PocoJsonArray::deepCopyArray(const Poco::SharedPtr<Poco::JSON::Array>& source)
{
    if (source.isNull()) {
        throw Poco::NullPointerException();
    }
    // This first copy is shallow: scalars are done, but nested arrays and objects are still shared
    // with the source. The loop replaces just those, so [1, [2, 3]] keeps its copied 1 and gets a
    // new inner array.
    Poco::SharedPtr<Poco::JSON::Array> copy(new Poco::JSON::Array(*source));
    for (unsigned int i = 0; i < source->size(); ++i) {
        const Poco::Dynamic::Var value = source->get(i);
        switch (kindOf(value)) {
        case Kind::Object:
            copy->set(i, PocoJsonObject::deepCopyObject(value.extract<Poco::JSON::Object::Ptr>()));
            break;
        case Kind::Array:
            copy->set(i, deepCopyArray(value.extract<Poco::JSON::Array::Ptr>()));
            break;
        default:
            break;
        }
    }
    return copy;
}

namespace {
// An empty Var is how pushNull and setNull store a JSON null. The typed getters pass the same text
// here as to element, so a null element and a missing one fail alike.
Poco::Dynamic::Var nonNull(Poco::Dynamic::Var value, const char* failure)
{
    if (value.isEmpty()) {
        jsonvalue::fail(failure);
    }
    return value;
}
}  // namespace

bool PocoJsonArray::getBoolean(unsigned long index) const
{
    return jsonvalue::toBoolean(nonNull(element(index, "Out of range"), "Out of range"));
}

// For [null], getInt(0) and getInt(5) both fail with "Bad cast", whereas getBoolean and getString
// say "Out of range" in both cases.
long PocoJsonArray::getInt(unsigned long index) const
{
    return jsonvalue::toSigned(nonNull(element(index, "Bad cast"), "Bad cast"));
}

unsigned long PocoJsonArray::getUInt(unsigned long index) const
{
    return jsonvalue::toUnsigned(nonNull(element(index, "Bad cast"), "Bad cast"));
}

double PocoJsonArray::getDouble(unsigned long index) const
{
    return jsonvalue::toDouble(nonNull(element(index, "Bad cast"), "Bad cast"));
}

std::string PocoJsonArray::getString(unsigned long index) const
{
    return jsonvalue::toString(nonNull(element(index, "Out of range"), "Out of range"));
}

std::shared_ptr<JsonArray> PocoJsonArray::getArray(unsigned long index) const
{
    return jsonvalue::toArray(nonNull(element(index, "Out of range"), "Out of range"));
}

std::shared_ptr<JsonObject> PocoJsonArray::getObject(unsigned long index) const
{
    return jsonvalue::toObject(nonNull(element(index, "Out of range"), "Out of range"));
}

// Setting null keeps the slot and the array's size; remove is what shortens the array.
void PocoJsonArray::setNull(unsigned long index) { replace(index, Poco::Dynamic::Var()); }
void PocoJsonArray::setBoolean(unsigned long index, bool value) { replace(index, value); }
void PocoJsonArray::setInt(unsigned long index, long value) { replace(index, value); }
void PocoJsonArray::setUInt(unsigned long index, unsigned long value) { replace(index, value); }
void PocoJsonArray::setDouble(unsigned long index, double value) { replace(index, value); }
void PocoJsonArray::setString(unsigned long index, const std::string& value) { replace(index, value); }

// The value is converted before replace checks the index, so a failing conversion is reported
// ahead of a bad index.
void PocoJsonArray::setArray(unsigned long index, std::shared_ptr<JsonArray const> value)
{
    replace(index, jsonvalue::fromArray(value));
}

void PocoJsonArray::setObject(unsigned long index, std::shared_ptr<JsonObject const> value)
{
    replace(index, jsonvalue::fromObject(value));
}

// The push methods need no index check, as add always appends at the end.
void PocoJsonArray::pushNull() { array().add(Poco::Dynamic::Var()); }
void PocoJsonArray::pushBoolean(bool value) { array().add(value); }
void PocoJsonArray::pushInt(long value) { array().add(value); }
void PocoJsonArray::pushUInt(unsigned long value) { array().add(value); }
void PocoJsonArray::pushDouble(double value) { array().add(value); }
void PocoJsonArray::pushString(const std::string& value) { array().add(value); }
void PocoJsonArray::pushArray(std::shared_ptr<JsonArray const> value) { array().add(jsonvalue::fromArray(value)); }
void PocoJsonArray::pushObject(std::shared_ptr<JsonObject const> value)
{
    array().add(jsonvalue::fromObject(value));
}

// A null other is ignored, even when this wrapper has no array of its own. An implementation other
// than PocoJsonArray is refused, since its elements can't be reached as Poco values.
void PocoJsonArray::extend(std::shared_ptr<JsonArray const> other)
{
    if (!other) {
        return;
    }
    const auto* poco = dynamic_cast<const PocoJsonArray*>(other.get());
    if (poco == nullptr) {
        jsonvalue::fail("Bad cast");
    }
    // Taken before appending, so extending an array with itself appends
    // the elements it held once and never reads while it grows.
    const std::vector<Poco::Dynamic::Var> values(poco->array().begin(), poco->array().end());
    Poco::JSON::Array& target = array();
    for (const Poco::Dynamic::Var& value : values) {
        // Copying a Var that holds a nested array or object copies its pointer, so both arrays
        // share that nested value afterwards. Extend with other's copy() where they must stay
        // independent.
        target.add(value);
    }
}

// Like the other is-methods below that take an index, this fails for an index past the end instead
// of answering false.
bool PocoJsonArray::isNull(unsigned long index) const
{
    return kindOf(element(index, "Out of range")) == Kind::Null;
}

bool PocoJsonArray::isBoolean(unsigned long index) const
{
    return kindOf(element(index, "Out of range")) == Kind::Boolean;
}

bool PocoJsonArray::isNumber(unsigned long index) const
{
    const Kind kind = kindOf(element(index, "Out of range"));
    return kind == Kind::Signed || kind == Kind::Unsigned || kind == Kind::Double;
}

// Unlike isDouble, this does not compare the stored kind; fitsSigned decides, as fitsUnsigned does
// for isUInt.
bool PocoJsonArray::isInt(unsigned long index) const
{
    return jsonvalue::fitsSigned(element(index, "Out of range"));
}

bool PocoJsonArray::isUInt(unsigned long index) const
{
    return jsonvalue::fitsUnsigned(element(index, "Out of range"));
}

bool PocoJsonArray::isDouble(unsigned long index) const
{
    return kindOf(element(index, "Out of range")) == Kind::Double;
}

bool PocoJsonArray::isString(unsigned long index) const
{
    return kindOf(element(index, "Out of range")) == Kind::String;
}

bool PocoJsonArray::isArray(unsigned long index) const
{
    return kindOf(element(index, "Out of range")) == Kind::Array;
}

bool PocoJsonArray::isObject(unsigned long index) const
{
    return kindOf(element(index, "Out of range")) == Kind::Object;
}

bool PocoJsonArray::isEmpty() const { return size() == 0; }

// Indent 0 makes Poco write compact text without line breaks, and step -1 tells it to reuse the
// indent.
void PocoJsonArray::stringify(std::ostream& out) const { array().stringify(out, 0, -1); }

// Skips nonNull, so a null element reaches asText, whereas getString would fail on it.
std::string PocoJsonArray::getAsString(unsigned long index) const
{
    return jsonvalue::asText(element(index, "Out of range"));
}

}  // namespace tolmutil
