/*
 * Keeps objects in memory under two keys, database id and UUID, with both maps sharing one copy of
 * each object. Insertion stores a deep copy, and removal takes the entry out of both maps. Lookups
 * either fill an object of the caller or return the shared pointer itself, through which changes
 * reach the cache. The removals find the second key in the stored object, so its ids must not
 * change while it is cached.
 */
#include "Ornal/DBData/XObjectCache.h"

#include <Poco/Exception.h>

#include <limits>

namespace Ornal {
namespace DBData {

namespace {

// The last id handed out before the counter wraps to 1: the largest long is
// kept back.
constexpr long kLastId = std::numeric_limits<long>::max() - 1;

// Text that is no UUID makes the string overloads behave as if the object were not there, without
// an exception.
bool parseUuid(const std::string& text, Poco::UUID& uuid) {
    return uuid.tryParse(text);
}

const XObject& stored(const Poco::SharedPtr<XObject>& object) {
    if (object.isNull()) {
        throw Poco::NullPointerException("XObjectCache holds an empty object");
    }
    return *object;
}

}  // namespace

XObjectCache::~XObjectCache() {
    clear();
}

// The id is not reserved: until an object is inserted under it, the next call returns the same
// one. Ids in use are stepped over, so with 5 and 6 taken and m_nextId at 5 the result is 7.
long XObjectCache::getNextId() {
    if (m_byDbId.size() >= static_cast<std::size_t>(std::numeric_limits<long>::max())) {
        throw Poco::PoolOverflowException("Maximum limit of XObjectIDs reached");
    }
    long candidate = m_nextId;
    while (m_byDbId.count(candidate) != 0) {
        candidate = candidate >= kLastId ? 1 : candidate + 1;
        m_nextId = candidate;
    }
    return candidate;
}

// Refuses an object without a database id (-1) or with a null UUID, and one whose id or UUID is
// already present; an existing entry is not replaced.
bool XObjectCache::insertObject(const XObject& object) {
    const long dbId = object.getDBID();
    const Poco::UUID& uuid = object.getId().get();
    if (dbId == -1 || m_byDbId.count(dbId) != 0 || uuid == Poco::UUID::null() || m_byUuid.count(uuid) != 0) {
        return false;
    }
    Poco::SharedPtr<XObject> copy(new XObject(nullptr));
    copy->copyFrom(object, true);
    m_byDbId.emplace(dbId, copy);
    m_byUuid.emplace(uuid, copy);
    return true;
}

// Without withValues the caller still gets the attribute slots, but with no values in them.
bool XObjectCache::get(long dbId, XObject& object, bool withValues) const {
    const auto found = m_byDbId.find(dbId);
    if (found == m_byDbId.end()) {
        return false;
    }
    object.copyFrom(stored(found->second), withValues);
    return true;
}

bool XObjectCache::get(const std::string& uuid, XObject& object, bool withValues) const {
    Poco::UUID parsed;
    if (!parseUuid(uuid, parsed)) {
        return false;
    }
    const auto found = m_byUuid.find(parsed);
    if (found == m_byUuid.end()) {
        return false;
    }
    object.copyFrom(stored(found->second), withValues);
    return true;
}

Poco::SharedPtr<XObject> XObjectCache::get(long dbId) const {
    const auto found = m_byDbId.find(dbId);
    return found == m_byDbId.end() ? Poco::SharedPtr<XObject>() : found->second;
}

Poco::SharedPtr<XObject> XObjectCache::get(const Poco::UUID& uuid) const {
    const auto found = m_byUuid.find(uuid);
    return found == m_byUuid.end() ? Poco::SharedPtr<XObject>() : found->second;
}

Poco::SharedPtr<XObject> XObjectCache::get(const std::string& uuid) const {
    Poco::UUID parsed;
    return parseUuid(uuid, parsed) ? get(parsed) : Poco::SharedPtr<XObject>();
}

bool XObjectCache::exists(const std::string& uuid) const {
    Poco::UUID parsed;
    return parseUuid(uuid, parsed) && exists(parsed);
}

void XObjectCache::removeObject(long dbId) {
    const auto found = m_byDbId.find(dbId);
    if (found == m_byDbId.end()) {
        return;
    }
    // The other map goes first, while the found entry still keeps the object alive to read its
    // UUID from.
    m_byUuid.erase(stored(found->second).getId().get());
    m_byDbId.erase(found);
}

void XObjectCache::removeObject(const Poco::UUID& uuid) {
    const auto found = m_byUuid.find(uuid);
    if (found == m_byUuid.end()) {
        return;
    }
    m_byDbId.erase(stored(found->second).getDBID());
    m_byUuid.erase(found);
}

void XObjectCache::removeObject(const std::string& uuid) {
    Poco::UUID parsed;
    if (parseUuid(uuid, parsed)) {
        removeObject(parsed);
    }
}

bool XObjectCache::updateValue(const long& objectId, const long& valueId, const Poco::Dynamic::Var& value) {
    Poco::SharedPtr<XObject> object = get(objectId);
    if (object.isNull()) {
        return false;
    }
    for (auto& slot : object->getAttributeValues()) {
        if (!slot.isNull() && slot->getDBID() == valueId) {
            slot->setValue(value, false);
            return true;
        }
    }
    return false;
}

// Empties the value but keeps its slot, so a later updateValue with the same ids still finds it.
bool XObjectCache::removeValue(const long& objectId, const long& valueId) {
    return updateValue(objectId, valueId, Poco::Dynamic::Var());
}

// Objects that callers still hold through a shared pointer outlive this.
void XObjectCache::clear() {
    m_byUuid.clear();
    m_byDbId.clear();
}

}  // namespace DBData
}  // namespace Ornal
