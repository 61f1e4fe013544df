#ifndef ORNAL_DATA_ATTRIBUTECONTAINER_H
#define ORNAL_DATA_ATTRIBUTECONTAINER_H

// The attributes of one generic data object, by name (byte order), with the
// owner id that every stored attribute carries. A name keeps the value class
// of its first value: a later typed write of another class is refused.
//
// Attributes are shared: getAttribute hands out the stored pointer, and a
// write to an existing name changes the stored attribute in place, so every
// holder sees it. Copies are explicit (deepCopy). No locks: one thread at a
// time, in the token service the framework's message worker.

#include "Ornal/Data/Attribute.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Ornal {
namespace Data {

class AttributeContainer {
public:
    using AttributeMap = std::map<std::string, Poco::SharedPtr<AttributeBase>>;

    explicit AttributeContainer(long ownerId);
    // Takes the map over, then validateInitialValues: empty entries are
    // dropped, attributes of another owner are replaced by copies for this
    // one (a copy that fails throws out of the constructor).
    AttributeContainer(long ownerId, AttributeMap&& attributes);

    AttributeContainer(AttributeContainer&&) noexcept = default;
    AttributeContainer& operator=(AttributeContainer&&) noexcept = default;
    AttributeContainer(const AttributeContainer&) = delete;
    AttributeContainer& operator=(const AttributeContainer&) = delete;

    long parent() const { return m_parent; }
    std::size_t size() const { return m_attributes.size(); }
    void clear() { m_attributes.clear(); }

    const AttributeMap& getAttributes() const { return m_attributes; }
    AttributeMap::const_iterator begin() const { return m_attributes.begin(); }
    AttributeMap::const_iterator end() const { return m_attributes.end(); }
    AttributeMap::iterator begin() { return m_attributes.begin(); }
    AttributeMap::iterator end() { return m_attributes.end(); }

    bool contains(const std::string& name) const { return m_attributes.count(name) != 0; }
    // The stored pointer itself, or an empty one.
    Poco::SharedPtr<AttributeBase> getAttribute(const std::string& name) const;
    // Null for an absent name or an attribute without value; an entry with an
    // empty pointer throws Poco::NullPointerException.
    const AttributeValueBase* getValue(const std::string& name) const;

    // Typed read. Poco::InvalidAccessException "Attribute <name> is not set"
    // (absent, or no value) or "Invalid type for attribute <name> in
    // AttributeContainer" (a value of another class).
    template <class T>
    const T& getValue(const std::string& name) const {
        static_assert(std::is_base_of<AttributeValueBase, T>::value, "typed reads name a value class");
        const auto found = m_attributes.find(name);
        if (found == m_attributes.end() || found->second.isNull() || found->second->getValueBase() == nullptr) {
            throw Poco::InvalidAccessException("Attribute " + name + " is not set");
        }
        const auto* attribute = dynamic_cast<const Attribute<T>*>(found->second.get());
        if (attribute == nullptr) {
            throw Poco::InvalidAccessException(invalidTypeText(name));
        }
        return *attribute->getValue();
    }

    // Typed write: replaces the value of the stored attribute of that name
    // (which must be of exactly this value class, else
    // Poco::InvalidAccessException "Invalid type for attribute <name> in
    // AttributeContainer" and nothing changes), or stores a new attribute.
    template <class T>
    void setValue(const std::string& name, T&& value) {
        using V = std::decay_t<T>;
        static_assert(std::is_base_of<AttributeValueBase, V>::value, "typed writes take a value class");
        const auto found = m_attributes.find(name);
        if (found != m_attributes.end() && !found->second.isNull()) {
            auto* attribute = dynamic_cast<Attribute<V>*>(found->second.get());
            if (attribute == nullptr) {
                throw Poco::InvalidAccessException(invalidTypeText(name));
            }
            attribute->replaceValue(std::make_unique<V>(std::forward<T>(value)));
            return;
        }
        Poco::SharedPtr<AttributeBase> created(
            new Attribute<V>(m_parent, name, std::make_unique<V>(std::forward<T>(value))));
        m_attributes[name] = created;
    }

    void removeValue(const std::string& name) { m_attributes.erase(name); }

    // Merges a copy of the attribute: without value its name is removed
    // (true); a stored attribute of another type is a conflict (error log,
    // false); a stored one of the same type takes over the value; otherwise a
    // copy for this owner is stored.
    bool setAttribute(const AttributeBase& attribute);
    // Stores the attribute itself when it has a value, its name is new and it
    // belongs to this owner; otherwise merges a copy. On success the caller's
    // pointer is left empty; on failure it is left as it was.
    bool setAttribute(Poco::SharedPtr<AttributeBase>&& attribute);

    // New containers whose attributes are copies (new objects) of those given.
    // An empty entry throws Poco::NullPointerException, an attribute without
    // value Poco::InvalidAccessException.
    static AttributeContainer deepCopy(long ownerId, const AttributeMap& attributes);
    static AttributeContainer deepCopy(const AttributeContainer& other);

    // Level 0 or more: every valued attribute as its value's JSON at level - 1.
    // Below 0: the reference form, "id", "name" and "uri" only (typed reads).
    Poco::SharedPtr<Poco::JSON::Object> toJSON(int level) const;
    // Every valued attribute; object values of the named attributes at level
    // 0, all others at level -1.
    Poco::SharedPtr<Poco::JSON::Object> toJSON(const std::vector<std::string>& fields) const;

private:
    static std::string invalidTypeText(const std::string& name);

    AttributeMap m_attributes;
    long m_parent;
};

}  // namespace Data

// Drops empty entries and replaces attributes of another owner by copies for
// ownerId (one warning per such attribute).
void validateInitialValues(Data::AttributeContainer::AttributeMap& attributes, long ownerId);

}  // namespace Ornal

#endif
