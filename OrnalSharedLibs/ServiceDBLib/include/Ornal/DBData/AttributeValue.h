#ifndef ORNAL_DBDATA_ATTRIBUTEVALUE_H
#define ORNAL_DBDATA_ATTRIBUTEVALUE_H

// The value of one attribute in one stored object: its definition, the DB id
// of the owning object (parent), its own DB id, and the value itself.
//
// Content after a checked set: empty (JSON null); one value converted to the
// attribute type's value type, except object references, which stay in the
// form they came in; or, for an array attribute, a
// Poco::SharedPtr<std::vector<Poco::Dynamic::Var>> of such values, none
// empty. The list is shared by every copy of the Var and changed in place by
// setValue and appendArrayValue. Unchecked sets store anything, so readers
// accept any content.
//
// No locks: the data cache uses values on the framework's message worker only.

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/aDBTableEntry.h"
#include "Ornal/Util/CompareResult.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

namespace Ornal {
namespace DBData {

class AttributeValue : public aDBTableEntry {
public:
    using List = std::vector<Poco::Dynamic::Var>;
    using ListPtr = Poco::SharedPtr<List>;

    // A null attribute logs "AttributeValue needs a Attribute!" and throws
    // Poco::NullPointerException "unset Attribute in AttributeValue".
    AttributeValue(long parent, const Poco::SharedPtr<Attribute>& attribute, long dbId);

    const Poco::SharedPtr<Attribute>& getAttribute() const { return m_attribute; }
    const std::string& getName() const;
    AttributeType getType() const;
    bool isArray() const;
    long getParent() const { return m_parent; }
    Poco::Dynamic::Var& getValue() { return m_value; }
    const Poco::Dynamic::Var& getValue() const { return m_value; }
    void clear() { m_value.clear(); }

    void convertValue(Poco::Dynamic::Var& value) const;
    // Converts value in place and checks it; an empty value fails.
    bool convertAndCheckValue(Poco::Dynamic::Var& value) const;

    // Stores value converted and checked (an empty value empties the stored
    // one); false leaves the stored value as it was.
    bool setValue(const Poco::Dynamic::Var& value);
    // check false: stores value unchanged; check true: setValue(value), and
    // false becomes Poco::RuntimeException "AttributeValue::setValue:
    // operation failed.".
    void setValue(const Poco::Dynamic::Var& value, bool check);
    // Appends one element to the stored list (made when the value is empty).
    bool appendArrayValue(const Poco::Dynamic::Var& value, bool check);

    // Replaces out by the entries of an array value (instantiated for
    // std::string). An empty value gives true and nothing; a non-array
    // attribute or an entry of another kind (or an empty one) false, with a
    // warning, and out keeps what was read before. Poco::NullPointerException
    // for an array value without list.
    template <class T>
    bool extractArray(std::vector<T>& out) const;

    Util::CompareResult compareValue(const Poco::Dynamic::Var& other) const;
    static Util::CompareResult compareValues(AttributeType type, const Poco::Dynamic::Var& a,
                                             const Poco::Dynamic::Var& b);

    // Same definition (the same object, or equal definitions) and equal values.
    bool operator==(const AttributeValue& other) const;

    static void printLogWarn(const std::string& text);

private:
    const Attribute& attribute() const;

    Poco::SharedPtr<Attribute> m_attribute;
    long m_parent;
    Poco::Dynamic::Var m_value;
};

}  // namespace DBData

// Compares two values of one attribute type, T its comparison type (std::string,
// long, double, bool, Poco::URI, unsigned long). An empty value orders after
// every value; values not yet of T are converted on copies (a value that
// cannot be converted throws the conversion's Poco::RuntimeException);
// arrays compare element by element.
template <class T>
Util::CompareResult compare(DBData::AttributeType type, const Poco::Dynamic::Var& a, const Poco::Dynamic::Var& b);

// Converts and checks the elements of an array (Poco::JSON::Array or
// std::vector<Poco::Dynamic::Var>) into result with value's check; empty
// elements are skipped with a warning. A null source throws
// Poco::NullPointerException "Invalid array value".
template <class T>
bool checkAndConvert(const T* source, std::vector<Poco::Dynamic::Var>& result, const DBData::AttributeValue& value);

}  // namespace Ornal

#endif
