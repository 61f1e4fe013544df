/*
 * Holds the attributes of one object by name and turns them into JSON. m_parent is the id of the
 * owning object, and attributes that come from elsewhere are copied with that id before they are
 * stored. Changes go through the setAttribute overloads, which update an existing value in place
 * where they can and refuse a change of type. The two toJSON forms differ in how they choose the
 * depth: one level for all attributes, or a list of names to expand.
 */
#include "Ornal/Data/AttributeContainer.h"

#include "Ornal/Data/XObjectBase.h"

#include "Logging/Log.h"

#include <Poco/Bugcheck.h>

#include <algorithm>

namespace Ornal {

// Cleans up a map handed to the constructor: null entries are dropped, and attributes of another
// owner are replaced by copies. With ownerId 5, an attribute owned by 7 is copied as owned by 5,
// and the original stays unchanged for others who hold it.
void validateInitialValues(Data::AttributeContainer::AttributeMap& attributes, long ownerId) {
    for (auto entry = attributes.begin(); entry != attributes.end();) {
        if (entry->second.isNull()) {
            // erase returns the next entry, so the loop must not advance again here or it would
            // skip one.
            entry = attributes.erase(entry);
            continue;
        }
        if (entry->second->getOwnerId() != ownerId) {
            ORNAL_LOG_WARNING("AttributeContainer is initialized with Attribute '"
                              << entry->first << "' of an unrelated XObject. Attribute is copied and fixed");
            entry->second = Poco::SharedPtr<Data::AttributeBase>(entry->second->copy(ownerId));
        }
        ++entry;
    }
}

namespace Data {

AttributeContainer::AttributeContainer(long ownerId) : m_parent(ownerId) {}

AttributeContainer::AttributeContainer(long ownerId, AttributeMap&& attributes)
    : m_attributes(std::move(attributes)), m_parent(ownerId) {
    validateInitialValues(m_attributes, m_parent);
}

Poco::SharedPtr<AttributeBase> AttributeContainer::getAttribute(const std::string& name) const {
    const auto found = m_attributes.find(name);
    return found == m_attributes.end() ? Poco::SharedPtr<AttributeBase>() : found->second;
}

// An unknown name gives nullptr, while a null pointer stored under the name throws. An attribute
// that holds no value also gives nullptr.
const AttributeValueBase* AttributeContainer::getValue(const std::string& name) const {
    const auto found = m_attributes.find(name);
    if (found == m_attributes.end()) {
        return nullptr;
    }
    if (found->second.isNull()) {
        throw Poco::NullPointerException();
    }
    return found->second->getValueBase();
}

bool AttributeContainer::setAttribute(const AttributeBase& attribute) {
    const std::string& name = attribute.getName();
    if (attribute.getValueBase() == nullptr) {
        // An attribute without a value is a request to remove the stored one, and this counts as
        // success.
        removeValue(name);
        return true;
    }
    const auto found = m_attributes.find(name);
    if (found != m_attributes.end() && !found->second.isNull()) {
        if (found->second->type() != attribute.type()) {
            ORNAL_LOG_ERROR("AttributeContainer::setAttribute - type conflict for attribute " << name);
            return false;
        }
        AttributeValueBase* stored = found->second->getValueBase();
        if (stored != nullptr) {
            // Same held type means the same value class, so this cannot fail.
            stored->setValue(*attribute.getValueBase());
            return true;
        }
        // A stored attribute without value: replace it by a copy of the given one.
    }
    m_attributes[name] = Poco::SharedPtr<AttributeBase>(attribute.copy(m_parent));
    return true;
}

// Stores the given object itself, without a copy, if it has a value, its name is still free and
// its owner matches. Otherwise the copying overload decides. The caller's pointer is reset only on
// success; after false it still holds the attribute.
bool AttributeContainer::setAttribute(Poco::SharedPtr<AttributeBase>&& attribute) {
    if (attribute.isNull()) {
        return false;
    }
    if (attribute->getValueBase() != nullptr && !contains(attribute->getName()) &&
        attribute->getOwnerId() == m_parent) {
        m_attributes[attribute->getName()] = attribute;
        attribute.reset();
        return true;
    }
    if (!setAttribute(*attribute)) {
        return false;
    }
    attribute.reset();
    return true;
}

// Copies each attribute for the new owner, so the result shares no attribute object with the
// source. A null entry throws here, whereas the constructor would drop it.
AttributeContainer AttributeContainer::deepCopy(long ownerId, const AttributeMap& attributes) {
    AttributeMap copied;
    for (const auto& entry : attributes) {
        if (entry.second.isNull()) {
            throw Poco::NullPointerException();
        }
        copied.emplace(entry.first, Poco::SharedPtr<AttributeBase>(entry.second->copy(ownerId)));
    }
    return AttributeContainer(ownerId, std::move(copied));
}

AttributeContainer AttributeContainer::deepCopy(const AttributeContainer& other) {
    return deepCopy(other.m_parent, other.m_attributes);
}

Poco::SharedPtr<Poco::JSON::Object> AttributeContainer::toJSON(int level) const {
    Poco::SharedPtr<Poco::JSON::Object> json(new Poco::JSON::Object);
    // A negative level ends the expansion: only id, name and uri are written, as a short reference
    // to the object.
    if (level < 0) {
        json->set(XObjectBase::KEY_ID, getValue<AttributeValueStringable<Poco::UUID>>(XObjectBase::KEY_ID).toString());
        json->set(XObjectBase::KEY_NAME,
                  getValue<AttributeValueStringable<std::string>>(XObjectBase::KEY_NAME).getValue());
        json->set(XObjectBase::KEY_URI, getValue<AttributeValueStringable<Poco::URI>>(XObjectBase::KEY_URI).toString());
        return json;
    }
    for (const auto& entry : m_attributes) {
        if (entry.second.isNull()) {
            poco_bugcheck_msg("AttributeContainer holds an empty attribute");
        }
        const AttributeValueBase* value = entry.second->getValueBase();
        if (value != nullptr) {
            // Each value receives one level less. At level 0 the values get -1, at level 1 they
            // get 0. Attributes without a value are left out.
            json->set(entry.first, value->toJSON(level - 1));
        }
    }
    return json;
}

Poco::SharedPtr<Poco::JSON::Object> AttributeContainer::toJSON(const std::vector<std::string>& fields) const {
    Poco::SharedPtr<Poco::JSON::Object> json(new Poco::JSON::Object);
    for (const auto& entry : m_attributes) {
        if (entry.second.isNull()) {
            poco_bugcheck_msg("AttributeContainer holds an empty attribute");
        }
        const AttributeValueBase* value = entry.second->getValueBase();
        if (value == nullptr) {
            continue;
        }
        const bool expanded = std::find(fields.begin(), fields.end(), entry.first) != fields.end();
        // A listed attribute gets the depth that toJSON(1) would pass on, an unlisted one that of
        // toJSON(0). Names in the list that match no attribute have no effect.
        json->set(entry.first, value->toJSON(expanded ? 0 : -1));
    }
    return json;
}

std::string AttributeContainer::invalidTypeText(const std::string& name) {
    return "Invalid type for attribute " + name + " in AttributeContainer";
}

}  // namespace Data
}  // namespace Ornal
