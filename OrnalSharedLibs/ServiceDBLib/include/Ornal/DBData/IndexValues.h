#ifndef ORNAL_DBDATA_INDEXVALUES_H
#define ORNAL_DBDATA_INDEXVALUES_H

// The pieces an attribute index is built from: the entry that names one
// stored value, and the keys under which values are filed (one value, or a
// whole array). Keys order and equate their values as Poco::Dynamic::Var
// does, which in Poco 1.11 means by text form. Values that have no text form
// (a URI, a stored object, a list) would make that throw; a key must never
// throw while a map orders it, so such values get an order of their own:
// after all values with a text form, by type, and within a type by the URI's
// text or the identity of the shared object.
//
// Keys belong to their index and are used on the framework's message worker.

#include <Poco/Dynamic/Var.h>
#include <Poco/RegularExpression.h>

#include <optional>
#include <string>
#include <vector>

namespace Ornal {
namespace DBData {
namespace Index {

// One stored value: DB id of its owning object, DB id of the value.
class IndexEntry {
public:
    IndexEntry(long objectId, long valueId) : m_objectId(objectId), m_valueId(valueId) {}
    virtual ~IndexEntry() = default;
    IndexEntry(const IndexEntry&) = default;
    IndexEntry& operator=(const IndexEntry&) = default;

    long getXObjId() const { return m_objectId; }
    long getValueId() const { return m_valueId; }
    // By object id, then value id.
    bool operator<(const IndexEntry& other) const;
    bool operator==(const IndexEntry& other) const;

private:
    long m_objectId;
    long m_valueId;
};

// The key of an attribute that holds one value.
class SimpleValue {
public:
    explicit SimpleValue(const Poco::Dynamic::Var& value) : m_value(value) {}

    // An empty value orders after every other, and all empty values are one key.
    bool operator<(const SimpleValue& other) const;
    bool operator==(const SimpleValue& other) const;
    // Poco::Dynamic::Var equality with the key's value.
    bool match(const Poco::Dynamic::Var& value) const;
    // The key's text form (made on first use with Attribute::convertToString,
    // then kept) matches the expression as a whole. A value without a text
    // form throws that conversion's Poco::RuntimeException, the first time
    // and every later time.
    bool match(const Poco::RegularExpression& expression) const;

    const Poco::Dynamic::Var& getValue() const { return m_value; }

private:
    mutable std::optional<std::string> m_text;
    // Set when the conversion to text failed: the message to throw again.
    mutable std::optional<std::string> m_textError;
    Poco::Dynamic::Var m_value;
};

// The key of an array attribute: one SimpleValue per element, in order.
class ArrayValue {
public:
    // An empty value or a null list gives no elements; a value that is not
    // a Poco::SharedPtr<std::vector<Poco::Dynamic::Var>> throws
    // Poco::BadCastException.
    explicit ArrayValue(const Poco::Dynamic::Var& value);

    // Lexicographic over the elements; a proper prefix orders first.
    bool operator<(const ArrayValue& other) const;

    const std::vector<SimpleValue>& getValues() const { return m_values; }

private:
    std::vector<SimpleValue> m_values;
};

// The order and equality keys use (see above); they never throw.
bool keyLess(const Poco::Dynamic::Var& a, const Poco::Dynamic::Var& b);
bool keyEqual(const Poco::Dynamic::Var& a, const Poco::Dynamic::Var& b);

}  // namespace Index
}  // namespace DBData
}  // namespace Ornal

#endif
