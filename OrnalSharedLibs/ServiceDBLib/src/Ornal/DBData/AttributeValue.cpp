/*
 * Stores the value of one attribute for one parent and keeps it in the form the attribute
 * prescribes. A checked setValue converts into a copy and takes it over on success; arrays pass
 * through convertArraySource and checkAndConvert, element by element, and end up in a shared list.
 * Comparisons start in compareValues, which turns the attribute type into a C++ type for the
 * compare template. An unchecked setValue bypasses the conversion, so extraction and comparison
 * have to cope with content of another type.
 */
#include "Ornal/DBData/AttributeValue.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/URI.h>

#include <string>
#include <typeinfo>
#include <utility>

namespace Ornal {
namespace DBData {

namespace {

using Poco::Dynamic::Var;
using ListPtr = AttributeValue::ListPtr;

// The stored list of an array value, made when the value is empty. A value
// stored unchecked with other content throws Poco::BadCastException, a null
// list Poco::NullPointerException.
ListPtr storedList(Var& stored) {
    if (stored.isEmpty()) {
        stored = ListPtr(new AttributeValue::List);
    }
    // Copies the pointer and not the list, so changes made through the result show in the stored
    // value.
    ListPtr list = stored.extract<ListPtr>();
    if (list.isNull()) {
        throw Poco::NullPointerException("Invalid array value");
    }
    return list;
}

// The converted elements of an array source, or false.
bool convertArraySource(const Var& value, AttributeValue::List& result, const AttributeValue& target) {
    // JSON arrays and plain lists are accepted, each by pointer or by value. A null pointer
    // arrives in checkAndConvert as nullptr and throws there, while an unknown type gives false.
    if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
        return checkAndConvert(value.extract<Poco::JSON::Array::Ptr>().get(), result, target);
    }
    if (value.type() == typeid(Poco::JSON::Array)) {
        return checkAndConvert(&value.extract<Poco::JSON::Array>(), result, target);
    }
    if (value.type() == typeid(ListPtr)) {
        return checkAndConvert(value.extract<ListPtr>().get(), result, target);
    }
    if (value.type() == typeid(AttributeValue::List)) {
        return checkAndConvert(&value.extract<AttributeValue::List>(), result, target);
    }
    ORNAL_LOG_ERROR("Trying to set value with invalid type for array attribute");
    return false;
}

}  // namespace

AttributeValue::AttributeValue(long parent, const Poco::SharedPtr<Attribute>& attribute, long dbId)
    : m_attribute(attribute), m_parent(parent) {
    // Refused at construction, because name, type and conversion come from the attribute.
    if (m_attribute.isNull()) {
        ORNAL_LOG_ERROR("AttributeValue needs a Attribute!");
        throw Poco::NullPointerException("unset Attribute in AttributeValue");
    }
    m_dbId = dbId;
}

// Single access point to the definition: the accessors and conversions below rely on its null
// check and throw instead of dereferencing null.
const Attribute& AttributeValue::attribute() const {
    if (m_attribute.isNull()) {
        throw Poco::NullPointerException("unset Attribute in AttributeValue");
    }
    return *m_attribute;
}

const std::string& AttributeValue::getName() const {
    return attribute().getName();
}

AttributeType AttributeValue::getType() const {
    return attribute().getType();
}

bool AttributeValue::isArray() const {
    return attribute().isArray();
}

void AttributeValue::convertValue(Poco::Dynamic::Var& value) const {
    attribute().convertValue(value);
}

// Handles one single value, which for an array attribute means one element. Null is not allowed
// here; setValue deals with a null value before it gets this far.
bool AttributeValue::convertAndCheckValue(Poco::Dynamic::Var& value) const {
    return attribute().checkAttributeValueContent(value, false);
}

bool AttributeValue::setValue(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) {
        // For an array this lets go of the list without emptying it, so other holders of the list
        // keep the old elements.
        m_value.clear();
        return true;
    }
    const Attribute& definition = attribute();
    if (!definition.isArray()) {
        // Converting a copy keeps the old value when the new one is rejected.
        Var converted(value);
        if (convertAndCheckValue(converted)) {
            m_value.swap(converted);
            return true;
        }
    } else {
        // Filled apart from the stored list, so a bad element leaves the old elements in place,
        // and the source may even be the stored list itself.
        List converted;
        if (convertArraySource(value, converted, *this)) {
            // The stored list object stays the same, so that every holder of
            // it sees the new elements.
            storedList(m_value)->swap(converted);
            return true;
        }
    }
    ORNAL_LOG_ERROR("Failed to set invalid value for attribute " << definition.getName() << " ("
                                                                 << static_cast<std::uint32_t>(definition.getType())
                                                                 << ")");
    return false;
}

// Without the check the value is stored as it comes, with no conversion; a list pointer then
// shares its list with the caller. With the check, a rejected value raises an exception instead of
// returning false.
void AttributeValue::setValue(const Poco::Dynamic::Var& value, bool check) {
    if (!check) {
        m_value = value;
        return;
    }
    if (!setValue(value)) {
        throw Poco::RuntimeException("AttributeValue::setValue: operation failed.");
    }
}

bool AttributeValue::appendArrayValue(const Poco::Dynamic::Var& value, bool check) {
    const Attribute& definition = attribute();
    if (!definition.isArray()) {
        ORNAL_LOG_ERROR("Trying to append value to non-array value " << static_cast<std::uint32_t>(definition.getType())
                                                                     << ".");
        return false;
    }
    ListPtr list = storedList(m_value);
    // The element is appended first because the conversion works in place, on the copy in the
    // list. If the check fails, that copy is taken out again. Without the check it stays
    // unconverted.
    list->push_back(value);
    if (check && !convertAndCheckValue(list->back())) {
        list->pop_back();
        return false;
    }
    return true;
}

Util::CompareResult AttributeValue::compareValue(const Poco::Dynamic::Var& other) const {
    return compareValues(getType(), m_value, other);
}

// The type named in each case has to be the one Attribute::convertValue produces for it, since
// compare extracts exactly that type. A type value outside the cases gives Incomparable and does
// not throw.
Util::CompareResult AttributeValue::compareValues(AttributeType type, const Poco::Dynamic::Var& a,
                                                  const Poco::Dynamic::Var& b) {
    switch (type) {
    case String:
        return compare<std::string>(type, a, b);
    case Integer:
        return compare<long>(type, a, b);
    case Number:
        return compare<double>(type, a, b);
    case Boolean:
        return compare<bool>(type, a, b);
    case ObjectRef:
        return compare<Poco::URI>(type, a, b);
    case IntegerUnsigned:
        return compare<unsigned long>(type, a, b);
    }
    return Util::Incomparable;
}

// Parent and database ID are not compared. Sharing one attribute object saves comparing the
// definitions, and two empty values of equal attributes are equal.
bool AttributeValue::operator==(const AttributeValue& other) const {
    if (m_attribute.get() != other.m_attribute.get() && !(attribute() == other.attribute())) {
        return false;
    }
    return compareValue(other.m_value) == Util::Equal;
}

void AttributeValue::printLogWarn(const std::string& text) {
    ORNAL_LOG_WARNING(text);
}

template <class T>
bool AttributeValue::extractArray(std::vector<T>& out) const {
    out.clear();
    const Attribute& definition = attribute();
    if (!definition.isArray()) {
        printLogWarn("Failed to extract std::vector from non-array attribute value");
        return false;
    }
    // Null reads as an empty array, and out has already been cleared.
    if (m_value.isEmpty()) {
        return true;
    }
    // Stands before the try, so a value stored unchecked with content other than a list throws to
    // the caller instead of returning false.
    const ListPtr& list = m_value.extract<ListPtr>();
    if (list.isNull()) {
        throw Poco::NullPointerException("array attribute value without list");
    }
    out.reserve(list->size());
    // Entries must hold exactly T; nothing is converted. A wrong type or an empty entry ends the
    // loop with false, and out then keeps the elements read so far.
    try {
        for (const Poco::Dynamic::Var& entry : *list) {
            out.push_back(entry.extract<T>());
        }
    } catch (const Poco::BadCastException& e) {
        printLogWarn("Bad cast on array extraction: " + e.message());
        return false;
    } catch (const Poco::InvalidAccessException& e) {
        printLogWarn("Invalid access on array extraction: " + e.message());
        return false;
    }
    return true;
}

template bool AttributeValue::extractArray<std::string>(std::vector<std::string>& out) const;

}  // namespace DBData

namespace {

// The order of two values of the comparison type.
template <class T>
Util::CompareResult order(const T& a, const T& b) {
    // Needs nothing but the less-than operator of T, tried in both directions.
    if (a < b) {
        return Util::Less;
    }
    if (b < a) {
        return Util::Greater;
    }
    // Also two NaNs, or a NaN and a number: neither orders before the other.
    return Util::Equal;
}

// Object references order by their paths alone.
Util::CompareResult order(const Poco::URI& a, const Poco::URI& b) {
    // The paths are strings, so this calls the template above. Two references that differ in host
    // or query but share a path are equal.
    return order(a.getPath(), b.getPath());
}

}  // namespace

// Compares two single values or two lists, with T as the type that the attribute type converts to.
// Conversion errors are not caught here and reach the caller.
template <class T>
Util::CompareResult compare(DBData::AttributeType type, const Poco::Dynamic::Var& a, const Poco::Dynamic::Var& b) {
    using DBData::AttributeValue;
    // Null sorts after any value, and two nulls are equal.
    if (a.isEmpty()) {
        return b.isEmpty() ? Util::Equal : Util::Greater;
    }
    if (b.isEmpty()) {
        return Util::Less;
    }
    if (&a == &b) {
        return Util::Equal;
    }
    const bool aIsList = a.type() == typeid(AttributeValue::ListPtr);
    const bool bIsList = b.type() == typeid(AttributeValue::ListPtr);
    if (!aIsList && !bIsList) {
        // Values already in the right type are ordered without a copy.
        if (a.type() == typeid(T) && b.type() == typeid(T)) {
            return order(a.extract<T>(), b.extract<T>());
        }
        // The operands are const and convertValue works in place, so copies are converted. For
        // Integer, the text "10" against the number 9 gives Greater, whereas as texts "10" would
        // come before "9".
        Poco::Dynamic::Var convertedA(a);
        Poco::Dynamic::Var convertedB(b);
        DBData::Attribute::convertValue(type, convertedA);
        DBData::Attribute::convertValue(type, convertedB);
        // A conversion that leaves another type (a text that is not a
        // std::string) cannot be ordered: extract throws Poco::BadCastException.
        return order(convertedA.extract<T>(), convertedB.extract<T>());
    }
    if (aIsList && bIsList) {
        const AttributeValue::ListPtr& listA = a.extract<AttributeValue::ListPtr>();
        const AttributeValue::ListPtr& listB = b.extract<AttributeValue::ListPtr>();
        // Also covers two null lists, so below this point at most one of them is null.
        if (listA.get() == listB.get()) {
            return Util::Equal;
        }
        if (listB.isNull()) {
            return Util::Less;
        }
        if (listA.isNull()) {
            return Util::Greater;
        }
        if (listA->size() != listB->size()) {
            return Util::Incomparable;
        }
        // The first pair that is not equal decides: [1, 5] against [1, 3] is equal at 1 and
        // Greater at 5 against 3. An Incomparable pair ends the loop in the same way.
        for (std::size_t i = 0; i < listA->size(); ++i) {
            const Util::CompareResult result = compare<T>(type, (*listA)[i], (*listB)[i]);
            if (result != Util::Equal) {
                return result;
            }
        }
        return Util::Equal;
    }
    ORNAL_LOG_WARNING("DBData::AttributeValue: Can not compare single value with array of values");
    return Util::Incomparable;
}

// One instantiation for each type used in compareValues; a new case there needs its line here.
template Util::CompareResult compare<std::string>(DBData::AttributeType, const Poco::Dynamic::Var&,
                                                  const Poco::Dynamic::Var&);
template Util::CompareResult compare<long>(DBData::AttributeType, const Poco::Dynamic::Var&, const Poco::Dynamic::Var&);
template Util::CompareResult compare<double>(DBData::AttributeType, const Poco::Dynamic::Var&,
                                             const Poco::Dynamic::Var&);
template Util::CompareResult compare<bool>(DBData::AttributeType, const Poco::Dynamic::Var&, const Poco::Dynamic::Var&);
template Util::CompareResult compare<Poco::URI>(DBData::AttributeType, const Poco::Dynamic::Var&,
                                                const Poco::Dynamic::Var&);
template Util::CompareResult compare<unsigned long>(DBData::AttributeType, const Poco::Dynamic::Var&,
                                                    const Poco::Dynamic::Var&);

// Copies and converts the elements of the source into result. On false, result holds a partial
// list that the caller must discard. The source must not be the same list as result, which is
// cleared before reading starts.
template <class T>
bool checkAndConvert(const T* source, std::vector<Poco::Dynamic::Var>& result, const DBData::AttributeValue& value) {
    if (source == nullptr) {
        throw Poco::NullPointerException("Invalid array value");
    }
    result.clear();
    result.reserve(source->size());
    for (const Poco::Dynamic::Var& element : *source) {
        // Null elements are dropped with a warning and do not fail the array: [1, null, 3] becomes
        // [1, 3].
        if (element.isEmpty()) {
            ORNAL_LOG_WARNING("Array must not contain null values!");
            continue;
        }
        // The copy in result is converted in place, so the source stays unchanged.
        result.push_back(element);
        if (!value.convertAndCheckValue(result.back())) {
            return false;
        }
    }
    return true;
}

// The two source types that convertArraySource passes in.
template bool checkAndConvert<Poco::JSON::Array>(const Poco::JSON::Array*, std::vector<Poco::Dynamic::Var>&,
                                                 const DBData::AttributeValue&);
template bool checkAndConvert<std::vector<Poco::Dynamic::Var>>(const std::vector<Poco::Dynamic::Var>*,
                                                               std::vector<Poco::Dynamic::Var>&,
                                                               const DBData::AttributeValue&);

}  // namespace Ornal
