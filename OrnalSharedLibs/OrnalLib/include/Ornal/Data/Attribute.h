#ifndef ORNAL_DATA_ATTRIBUTE_H
#define ORNAL_DATA_ATTRIBUTE_H

// A named attribute of a generic data object: the owner id (the id of the
// data object it belongs to, -1 for none), the name and an exclusively owned
// typed value, which may be absent. Attributes are shared between containers
// and their users through Poco::SharedPtr<AttributeBase>; one thread at a
// time.

#include "Ornal/Data/AttributeValue.h"

#include <Poco/Exception.h>

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Ornal {
namespace Data {

class AttributeBase {
public:
    virtual ~AttributeBase() = default;

    // The held type of the value class; answered also without a value.
    virtual const std::type_info& type() const = 0;
    virtual const std::string& getName() const = 0;
    // Null when no value is held.
    virtual const AttributeValueBase* getValueBase() const = 0;
    virtual AttributeValueBase* getValueBase() = 0;
    virtual bool isXObjReference() const = 0;
    virtual bool isArray() const = 0;
    // A new attribute, owned by the caller, with the owner id, the same name
    // and a (deep) copy of the value. Throws Poco::InvalidAccessException
    // "attribute <name> is not set" when no value is held.
    virtual AttributeBase* copy(long ownerId) const = 0;
    virtual long getOwnerId() const = 0;
};

// Constants of a value class, known without an instance.
template <class V>
struct ValueClassTraits {
    static constexpr bool isArray = std::is_base_of<AttributeValueArrayBase, V>::value;
    static constexpr bool isXObjReference = IsObjectValue<V>::value;
};

template <class X>
struct ValueClassTraits<AttributeValueArray<X>> {
    static constexpr bool isArray = true;
    static constexpr bool isXObjReference = IsObjectValue<X>::value;
};

template <class V>
class Attribute final : public AttributeBase {
    static_assert(std::is_base_of<AttributeValueBase, V>::value, "attributes hold value classes");

public:
    using ValueClass = V;

    Attribute(long ownerId, std::string name, std::unique_ptr<V> value)
        : m_ownerId(ownerId), m_name(std::move(name)), m_value(std::move(value)) {}
    Attribute(long ownerId, std::string name, V value)
        : Attribute(ownerId, std::move(name), std::make_unique<V>(std::move(value))) {}

    const std::type_info& type() const override { return typeid(typename V::ValueType); }
    const std::string& getName() const override { return m_name; }
    const AttributeValueBase* getValueBase() const override { return m_value.get(); }
    AttributeValueBase* getValueBase() override { return m_value.get(); }
    bool isXObjReference() const override { return ValueClassTraits<V>::isXObjReference; }
    bool isArray() const override { return ValueClassTraits<V>::isArray; }
    long getOwnerId() const override { return m_ownerId; }

    AttributeBase* copy(long ownerId) const override {
        if (!m_value) {
            throw Poco::InvalidAccessException("attribute " + m_name + " is not set");
        }
        return new Attribute(ownerId, m_name, std::make_unique<V>(*m_value));
    }

    const V* getValue() const { return m_value.get(); }
    V* getValue() { return m_value.get(); }
    void replaceValue(std::unique_ptr<V> value) { m_value = std::move(value); }

    // Object attributes only: the held object becomes a deep copy of object;
    // without a value, a new value holding a deep copy is made.
    template <class U = V, class = std::enable_if_t<IsObjectValue<U>::value>>
    void setValue(const typename U::ValueType& object) {
        if (m_value) {
            m_value->assign(object);
        } else {
            m_value = std::make_unique<V>(object);
        }
    }

private:
    long m_ownerId;
    std::string m_name;
    std::unique_ptr<V> m_value;
};

}  // namespace Data
}  // namespace Ornal

#endif
