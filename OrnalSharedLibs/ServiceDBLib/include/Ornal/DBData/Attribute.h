#ifndef ORNAL_DBDATA_ATTRIBUTE_H
#define ORNAL_DBDATA_ATTRIBUTE_H

// The definition of one attribute of a resource's elements: name, value
// type, array flag and constraints (only the first constraint is consulted).
// Created by the service collection at start-up and shared, read-only, by the
// element definition, the stored values, the indexes and the endpoints.
//
// The static conversions turn a value of whatever type its source produced
// into the attribute type's value type in place, and throw
// Poco::RuntimeException (after an error log) for a value that cannot be
// converted. checkAttributeValueContent converts and checks against a
// constraint and never throws for a bad value: it logs and returns false.

#include "Ornal/DBData/Constraint.h"
#include "Ornal/DBData/aDBTableEntry.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Ornal {
namespace DBData {

class Element;

// Value types after conversion: String std::string, Integer long, Number
// double, Boolean bool, ObjectRef Poco::URI of one element, IntegerUnsigned
// unsigned long. Any other number is no valid type.
enum AttributeType : std::uint32_t {
    String = 0,
    Integer = 1,
    Number = 2,
    Boolean = 3,
    ObjectRef = 4,
    IntegerUnsigned = 5,
};

class Attribute : public aDBTableEntry {
public:
    Attribute(const std::string& name, const AttributeType& type, bool isArray);
    // The element is accepted and not kept.
    Attribute(const std::string& name, Poco::SharedPtr<Element> element, const AttributeType& type, bool isArray);

    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    AttributeType getType() const { return m_type; }
    void setType(AttributeType type) { m_type = type; }
    bool isArray() const { return m_isArray; }
    void setIsArray(bool isArray) { m_isArray = isArray; }

    const std::vector<Poco::SharedPtr<aConstraint>>& getConstraints() const { return m_constraints; }
    void setConstraints(const std::vector<Poco::SharedPtr<aConstraint>>& constraints);
    void setConstraints(std::vector<Poco::SharedPtr<aConstraint>>&& constraints);

    // Same type, array flag and name; constraints and DB ids do not count.
    bool operator==(const Attribute& other) const;

    // True for "id", "name" and "uri", the attributes that identify an element.
    static bool isDefaultAttribute(const std::string& name);

    // convertValue(getType(), value).
    void convertValue(Poco::Dynamic::Var& value) const;
    // The static check with the definition's type and first constraint.
    bool checkAttributeValueContent(Poco::Dynamic::Var& value, bool allowNull) const;

    static void convertValue(AttributeType type, Poco::Dynamic::Var& value);
    static void convertToString(Poco::Dynamic::Var& value);
    static void convertToInteger(Poco::Dynamic::Var& value);
    static void convertToNumber(Poco::Dynamic::Var& value);
    static void convertToBoolean(Poco::Dynamic::Var& value);
    // Accepts a stored object (its "uri" value), a JSON object (its "uri"
    // member), a Poco::URI or a text; the URI must address one element.
    static void convertToObjectRef(Poco::Dynamic::Var& value);
    static void convertToIntegerUnsigned(Poco::Dynamic::Var& value);

    // Empty value: allowNull decides. Otherwise value is converted in place
    // (an object reference is checked on a converted copy and stays as it
    // is) and tested against constraint (null: none).
    static bool checkAttributeValueContent(AttributeType type, Poco::Dynamic::Var& value,
                                           const aConstraint* constraint, bool allowNull);
    static bool checkAttributeStringValue(const std::string& text, const aConstraint& constraint);
    static bool checkAttributeIntegerValue(long& value, const aConstraint& constraint);
    static bool checkAttributeIntegerValue(unsigned long& value, const aConstraint& constraint);
    static bool checkAttributeNumberValue(double& value, const aConstraint& constraint);
    static bool checkAttributeObjectRefValue(const Poco::URI& uri, const aConstraint& constraint);

private:
    std::string m_name;
    AttributeType m_type;
    std::vector<Poco::SharedPtr<aConstraint>> m_constraints;
    bool m_isArray;
};

}  // namespace DBData

// A number against a ConstraintResolution (kind 3); long, unsigned long and
// double.
template <class T>
bool checkNumericValue(T& value, const DBData::aConstraint& constraint);

}  // namespace Ornal

#endif
