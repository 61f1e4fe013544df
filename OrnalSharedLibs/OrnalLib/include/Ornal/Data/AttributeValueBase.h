#ifndef ORNAL_DATA_ATTRIBUTEVALUEBASE_H
#define ORNAL_DATA_ATTRIBUTEVALUEBASE_H

// The interfaces of one typed attribute value of the generic data model.
// Values are owned by their attribute (or by the array that holds them) and
// are used by one thread at a time: in the token service the framework's
// message worker.

#include <Poco/Dynamic/Var.h>

#include <cstddef>
#include <string>
#include <typeinfo>
#include <vector>

namespace Ornal {
namespace Data {

class XObjectBase;
template <class T>
class GenericObject;

class AttributeValueBase {
public:
    virtual ~AttributeValueBase() = default;

    // The type of the held native value (long, std::string, Poco::UUID, the
    // element vector of an array, ...). Equal types mean the same value class.
    virtual const std::type_info& type() const = 0;
    virtual Poco::Dynamic::Var asGeneric() const = 0;
    // The JSON form; only object values and arrays of them use the level.
    virtual Poco::Dynamic::Var toJSON(int level) const = 0;
    virtual bool isXObjReference() const = 0;
    virtual bool isArray() const = 0;
    // Takes a copy of other's content when other is of the same class; false
    // and unchanged otherwise.
    virtual bool setValue(const AttributeValueBase& other) = 0;
    // -1, 0 or 1. Values of another class are ordered by their generic forms
    // (Poco::Dynamic::Var's operator<, which compares texts); a generic form
    // without a text form makes that comparison throw Poco::BadCastException.
    virtual int compare(const AttributeValueBase& other) const;
};

// Values that are texts or have a text form (text, URI, UUID).
class AttributeValueStringableBase : public AttributeValueBase {
public:
    virtual std::string toString() const = 0;
};

// A value that is a whole data object (an object reference).
class AttributeValueObjectBase : public AttributeValueBase {
public:
    virtual const GenericObject<XObjectBase>& getObject() const = 0;
    // The number of attributes of the held object.
    virtual std::size_t size() const = 0;
};

// A list of values of one class, held by value in one vector.
class AttributeValueArrayBase : public AttributeValueBase {
public:
    // Pointers into the array's own storage, in order; valid until the array
    // is changed or destroyed.
    virtual std::vector<const AttributeValueBase*> getValueArray() const = 0;
    virtual std::vector<AttributeValueBase*> getValueArray() = 0;
    virtual std::size_t size() const = 0;
};

}  // namespace Data
}  // namespace Ornal

#endif
