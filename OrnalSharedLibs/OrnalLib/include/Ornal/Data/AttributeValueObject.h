#ifndef ORNAL_DATA_ATTRIBUTEVALUEOBJECT_H
#define ORNAL_DATA_ATTRIBUTEVALUEOBJECT_H

// Object values: an attribute value that is a whole data object (an object
// reference), held by value, and arrays of them. Copies are deep (the copy
// registers the object's id once more); object values order like data
// objects (by name, then UUID).

#include "Ornal/Data/Attribute.h"
#include "Ornal/Data/AttributeValue.h"
#include "Ornal/Data/GenericObject.h"

#include <Poco/Dynamic/Var.h>

#include <cstddef>
#include <type_traits>

namespace Ornal {
namespace Data {

template <class O>
class AttributeValueObject final : public AttributeValue<O, AttributeValueObjectBase> {
    static_assert(std::is_same<O, GenericObject<XObjectBase>>::value, "object values hold generic objects");
    using Base = AttributeValue<O, AttributeValueObjectBase>;

public:
    using Base::Base;

    bool isXObjReference() const override { return true; }
    // The held object's attributes rendered at the same level.
    Poco::Dynamic::Var toJSON(int level) const override { return this->m_value.toJSON(level); }
    const GenericObject<XObjectBase>& getObject() const override { return this->m_value; }
    std::size_t size() const override { return this->m_value.size(); }
};

using AttributeValueXObject = AttributeValueObject<GenericObject<XObjectBase>>;
using AttributeValueXObjectArray = AttributeValueArray<AttributeValueXObject>;

}  // namespace Data
}  // namespace Ornal

#endif
