#ifndef ORNAL_DBDATA_XOBJECT_H
#define ORNAL_DBDATA_XOBJECT_H

// One stored object of the data cache: an instance of an element, with one
// attribute value per attribute (in insertion order). The value objects are
// shared by the copy constructor and setAttributeValues; copyFrom makes new
// ones, and with content it also gives every array value a list of its own,
// so that a value changed in place in one copy never changes another.
// No locks: the data cache uses its objects on the framework's message worker.

#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/Element.h"
#include "Ornal/DBData/XObjectBase.h"

#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

namespace Ornal {
namespace DBData {

class XObject : public XObjectBase {
public:
    using ValueList = std::vector<Poco::SharedPtr<AttributeValue>>;

    // A null element definition is allowed. No values yet.
    explicit XObject(const Poco::SharedPtr<Element>& element);
    XObject(const XObject& other) = default;
    XObject& operator=(const XObject& other) = default;

    const Poco::SharedPtr<Element>& getElement() const { return m_element; }
    ValueList& getAttributeValues() { return m_values; }
    const ValueList& getAttributeValues() const { return m_values; }
    void setAttributeValues(const ValueList& values) { m_values = values; }

    // The first value of that attribute name (byte-wise), or a null pointer.
    Poco::SharedPtr<AttributeValue> getValue(const std::string& name) const;
    // Empties every value of that name; the entries stay.
    void removeValue(const std::string& name);

    void swap(XObject& other);
    // Takes the other's DB id (even over one already set), name, UUID and
    // element, and one new value per value of other (same definition and
    // value DB id, this object's DB id as parent): with deep, holding a copy
    // of the content, stored unchecked; without, empty.
    void copyFrom(const XObject& other, bool deep);

private:
    Poco::SharedPtr<Element> m_element;
    ValueList m_values;
};

}  // namespace DBData
}  // namespace Ornal

#endif
