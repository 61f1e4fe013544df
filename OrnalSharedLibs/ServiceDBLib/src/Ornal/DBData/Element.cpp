/*
 * Keeps an element's attribute definitions, one value index per attribute, and the registry that
 * ties database ids to UUIDs. setAttributes() must run before values can be indexed, because
 * updateIndex() and removeFromIndex() look up the index by attribute name. Registered objects sit
 * in two maps, one for each direction, which are changed together.
 */
#include "Ornal/DBData/Element.h"

#include "Ornal/DBData/AttributeIndex.h"
#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/XObject.h"

#include "Logging/Log.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include <utility>

namespace Ornal {
namespace DBData {

Element::Element(Resource& resource) : m_resource(resource) {}

void Element::setAttributes(const AttributeMap& attributes) {
    AttributeMap copied(attributes);
    setAttributes(std::move(copied));
}

void Element::setAttributes(AttributeMap&& attributes) {
    m_attributes = std::move(attributes);
    // The old indexes go, with whatever they held; values must be indexed again through
    // updateIndex().
    m_indexes.clear();
    for (const auto& entry : m_attributes) {
        if (entry.second.isNull()) {
            poco_bugcheck_msg(("Element " + m_name + ": attribute " + entry.first + " without definition").c_str());
        }
        const Attribute& attribute = *entry.second;
        Poco::SharedPtr<IAttributeIndex> index;
        if (attribute.isArray()) {
            index = new AttributeIndex<Index::ArrayValue>(attribute);
        } else {
            index = new AttributeIndex<Index::SimpleValue>(attribute);
        }
        m_indexes.emplace(entry.first, index);
    }
}

// Returns -1 for an unknown UUID, a value addXObject() refuses as an id, so the two cannot be
// confused.
long Element::getXObjectId(const Poco::UUID& uuid) const {
    const auto found = m_byUuid.find(uuid);
    return found == m_byUuid.end() ? -1 : found->second;
}

long Element::getXObjectId(const UUID& uuid) const {
    return getXObjectId(uuid.get());
}

// Malformed text throws from the UUID constructor instead of returning -1.
long Element::getXObjectId(const std::string& text) const {
    return getXObjectId(UUID(text).get());
}

std::vector<long> Element::getAllXObjectIds() const {
    std::vector<long> ids;
    ids.reserve(m_byUuid.size());
    for (const auto& entry : m_byUuid) {
        ids.push_back(entry.second);
    }
    return ids;
}

bool Element::addXObject(const XObject& object) {
    const long dbId = object.getDBID();
    if (dbId == -1) {
        ORNAL_LOG_WARNING("Unable to add XObject with invalid dbid to element " << m_name);
        return false;
    }
    const Poco::UUID& uuid = object.getId().get();
    // A clash on either key refuses the object, which keeps the two maps one to one.
    if (m_byDbId.count(dbId) != 0 || m_byUuid.count(uuid) != 0) {
        ORNAL_LOG_WARNING("XObject with dbid " << dbId << " and uuid " << uuid.toString()
                                               << " is already registered for element " << m_name);
        return false;
    }
    m_byDbId.emplace(dbId, uuid);
    m_byUuid.emplace(uuid, dbId);
    return true;
}

void Element::removeXObject(const long& dbId) {
    const auto found = m_byDbId.find(dbId);
    if (found == m_byDbId.end()) {
        return;
    }
    // The UUID entry goes first, because found->second is gone once the iterator is erased.
    m_byUuid.erase(found->second);
    m_byDbId.erase(found);
}

// An attribute without an index gives nullptr, while an entry holding a null index throws.
IAttributeIndex* Element::indexOf(const AttributeValue& value) {
    const auto found = m_indexes.find(value.getName());
    if (found == m_indexes.end()) {
        return nullptr;
    }
    if (found->second.isNull()) {
        throw Poco::NullPointerException("Element " + m_name + ": no index object for attribute " + value.getName());
    }
    return found->second.get();
}

// False means either that the attribute has no index or that the index itself returned false.
bool Element::updateIndex(const AttributeValue& value, const Poco::Dynamic::Var& newValue) {
    IAttributeIndex* index = indexOf(value);
    return index != nullptr && index->update(value, newValue);
}

bool Element::removeFromIndex(const AttributeValue& value) {
    IAttributeIndex* index = indexOf(value);
    return index != nullptr && index->remove(value);
}

}  // namespace DBData
}  // namespace Ornal
