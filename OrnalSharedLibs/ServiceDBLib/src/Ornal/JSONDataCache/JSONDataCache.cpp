/*
 * Keeps services, their resources and elements, and the stored objects together in memory, and
 * hands out objects with their references expanded. Definitions are reached by a chain of lookups
 * from service to resource to element, while objects live in m_objects and are also listed by id
 * and indexed by value in their element. Insertions and value updates touch both sides, and where
 * the index refuses an update the store is set back. References are stored as UUID text; reading
 * replaces them by objects down to a level and removes dead ones from the store, so a read can
 * also write.
 */
#include "Ornal/JSONDataCache/JSONDataCache.h"

#include "Logging/Log.h"
#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/UUID.h"
#include "Ornal/DBData/XObjectBase.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <utility>

namespace Ornal {
namespace JSONDataCache {

namespace {

using DBData::AttributeValue;
using DBData::XObject;
using Poco::Dynamic::Var;

const std::string kId = "id";
const std::string kName = "name";
const std::string kUri = "uri";
// Bound on the attempts to draw an unused UUID in insertXObject; the eleventh round throws instead
// of drawing again.
constexpr int kUuidDraws = 10;

Poco::UUID randomId() {
    DBData::XObjectBase scratch;
    scratch.generateId();
    return scratch.getId().get();
}

// The UUID text a reference value names: the element segment of the element
// URI the value converts to (an object, a JSON object with "uri", a URI or a
// text). Throws when the value names no element or the segment is no UUID.
std::string referencedUuid(const Var& value) {
    // The conversion works in place, so it runs on a copy and the caller's value keeps its form.
    Var reference = value;
    DBData::Attribute::convertToObjectRef(reference);
    std::vector<std::string> segments;
    reference.extract<Poco::URI>().getPathSegments(segments);
    // For a path such as /svc/res/U the last segment U is the UUID. A trailing slash does not
    // matter, as getPathSegments drops empty segments; a path without segments leaves an empty
    // text, which the UUID constructor refuses.
    const std::string uuid = segments.empty() ? std::string() : segments.back();
    return DBData::UUID(uuid).toString();
}

std::string describe(const AttributeValue& value) {
    return value.getName() + "," + std::to_string(static_cast<unsigned>(value.getType()));
}

}  // namespace

// The own id is drawn anew for each cache instance and is what queryCache answers for ROOT_ID.
JSONDataCache::JSONDataCache(ServiceMap& services) : m_services(services), m_ownId(randomId()) {}

JSONDataCache::~JSONDataCache() = default;

// ---- services -------------------------------------------------------------

bool JSONDataCache::updateServiceUUID(const std::string& name, const std::string& uuid) {
    const auto found = m_services.find(name);
    if (found == m_services.end() || found->second.isNull()) {
        return false;
    }
    // A text that does not form a UUID ends here as a logged failure, and the service keeps its
    // former id.
    try {
        found->second->setUUID(DBData::UUID(uuid));
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Failed to updateServiceUUID " << uuid << ": " << e.displayText());
        return false;
    }
    return true;
}

// A service that is already missing counts as success, since the wanted state is reached.
bool JSONDataCache::deleteAllServicesWithName(const std::string& name) {
    const auto found = m_services.find(name);
    if (found == m_services.end() || found->second.isNull()) {
        ORNAL_LOG_WARNING("Service " << name << " was deleted from DB but could not be found in service cache.");
        return true;
    }
    // The objects go first: their ids are read from the elements, which are reached through the
    // service entry erased at the end. Erasing first would leave objects in the store that no
    // element lists.
    for (const auto& entry : found->second->getResources()) {
        if (entry.second.isNull() || entry.second->getElement().isNull()) {
            continue;
        }
        for (const auto& ids : entry.second->getElement()->getXObjectIds()) {
            m_objects.removeObject(ids.first);
        }
    }
    m_services.erase(found);
    return true;
}

bool JSONDataCache::existsObjectWithId(long id) const {
    if (m_objects.exists(id)) {
        ORNAL_LOG_TRACE("XObject ID " << id << " found in XObject Cache");
        return true;
    }
    ORNAL_LOG_DEBUG("XObject ID " << id << " NOT found in XObject Cache");
    return false;
}

// ---- definitions ----------------------------------------------------------

Poco::SharedPtr<DBData::Service> JSONDataCache::selectService(const std::string& service) const {
    const auto found = m_services.find(service);
    // Null stands for an unknown name, and the lookups for resource and element pass it on, so a
    // caller needs one null test at the end of the chain.
    return found == m_services.end() ? Poco::SharedPtr<DBData::Service>() : found->second;
}

bool JSONDataCache::selectService(const std::string& service, DBData::Service& out) const {
    Poco::SharedPtr<DBData::Service> found = selectService(service);
    if (found.isNull()) {
        return false;
    }
    out = *found;
    return true;
}

// Appends to out, and the result tells whether out holds anything afterwards, including entries
// from before the call. Map entries are passed on untested, so a pointer may be null.
bool JSONDataCache::selectServices(std::vector<Poco::SharedPtr<DBData::Service>>& out) const {
    out.reserve(out.size() + m_services.size());
    for (const auto& entry : m_services) {
        out.push_back(entry.second);
    }
    return !out.empty();
}

Poco::SharedPtr<DBData::Resource> JSONDataCache::selectResource(const std::string& service,
                                                                const std::string& resource) const {
    Poco::SharedPtr<DBData::Service> found = selectService(service);
    return found.isNull() ? Poco::SharedPtr<DBData::Resource>() : found->getResource(resource);
}

bool JSONDataCache::selectResource(const std::string& service, const std::string& resource,
                                   DBData::Resource& out, bool /*unused*/) const {
    Poco::SharedPtr<DBData::Resource> found = selectResource(service, resource);
    if (found.isNull()) {
        return false;
    }
    out = *found;
    return true;
}

bool JSONDataCache::selectResources(const std::string& service,
                                    std::vector<Poco::SharedPtr<DBData::Resource>>& out) const {
    Poco::SharedPtr<DBData::Service> found = selectService(service);
    if (found.isNull()) {
        return false;
    }
    for (const auto& entry : found->getResources()) {
        out.push_back(entry.second);
    }
    return !out.empty();
}

Poco::SharedPtr<DBData::Element> JSONDataCache::selectElement(const std::string& service,
                                                              const std::string& resource) const {
    Poco::SharedPtr<DBData::Resource> found = selectResource(service, resource);
    return found.isNull() ? Poco::SharedPtr<DBData::Element>() : found->getElement();
}

std::string JSONDataCache::selectResourceElementName(const std::string& service, const std::string& resource) const {
    Poco::SharedPtr<DBData::Element> element = selectElement(service, resource);
    return element.isNull() ? std::string() : element->getName();
}

bool JSONDataCache::selectXObjectIDsOfResource(const std::string& service, const std::string& resource,
                                               std::vector<long>& ids) const {
    bool status = true;
    return selectXObjectIDsOfResourceWithStatus(service, resource, ids, status);
}

// Two results tell two cases apart. Status is set to false only if the resource or its element is
// unknown and is otherwise left alone, so the caller has to preset it to true. A known resource
// without objects returns false with status unchanged.
bool JSONDataCache::selectXObjectIDsOfResourceWithStatus(const std::string& service, const std::string& resource,
                                                         std::vector<long>& ids, bool& status) const {
    Poco::SharedPtr<DBData::Element> element = selectElement(service, resource);
    if (element.isNull()) {
        status = false;
        return false;
    }
    const auto& registered = element->getXObjectIds();
    if (registered.empty()) {
        return false;
    }
    std::vector<long> found;
    found.reserve(registered.size());
    for (const auto& entry : registered) {
        found.push_back(entry.first);
    }
    ids.swap(found);
    return true;
}

// ---- objects --------------------------------------------------------------

Poco::SharedPtr<XObject> JSONDataCache::selectXObject(const std::string& uuid, int level) {
    // selectValues rewrites and clears values in place, so it gets an object filled for this call
    // and not the pointer the store holds.
    Poco::SharedPtr<XObject> copy(new XObject(nullptr));
    if (!m_objects.get(uuid, *copy, true)) {
        ORNAL_LOG_WARNING("Can not find XObject with UUID " << uuid);
        return Poco::SharedPtr<XObject>();
    }
    selectValues(*copy, level);
    return copy;
}

Poco::SharedPtr<XObject> JSONDataCache::selectXObject(long id, int level) {
    Poco::SharedPtr<XObject> copy(new XObject(nullptr));
    if (!m_objects.get(id, *copy, true)) {
        ORNAL_LOG_WARNING("Can not find XObject with ID " << id);
        return Poco::SharedPtr<XObject>();
    }
    selectValues(*copy, level);
    return copy;
}

// The caller's object is changed only on success, by swapping with the selected one.
bool JSONDataCache::selectXObjectByID(long id, XObject& object, int level, bool /*unused*/) {
    Poco::SharedPtr<XObject> copy = selectXObject(id, level);
    if (copy.isNull()) {
        return false;
    }
    object.swap(*copy);
    return true;
}

bool JSONDataCache::selectXObjectByUUID(const std::string& service, const std::string& resource,
                                        const std::string& uuid, XObject& object, int level, bool /*unused*/) {
    Poco::SharedPtr<DBData::Element> element = selectElement(service, resource);
    if (element.isNull()) {
        ORNAL_LOG_WARNING("Can not find element info for resource " << service << "/" << resource << " not found.");
        return false;
    }
    XObject copy(nullptr);
    if (!m_objects.get(uuid, copy, true)) {
        return false;
    }
    // The lookup by UUID spans the whole store and also finds objects of other resources.
    // Comparing the element ids ties the object to the path; this comes before selectValues, which
    // may change the store.
    if (copy.getElement().isNull() || copy.getElement()->getDBID() != element->getDBID()) {
        ORNAL_LOG_WARNING("Can not find element " << service << "/" << resource << "/" << uuid);
        return false;
    }
    selectValues(copy, level);
    object.swap(copy);
    return true;
}

Poco::SharedPtr<XObject> JSONDataCache::selectXObject(const std::string& service, const std::string& resource,
                                                      const std::string& uuid, int level) {
    Poco::SharedPtr<XObject> copy(new XObject(nullptr));
    if (!selectXObjectByUUID(service, resource, uuid, *copy, level, false)) {
        ORNAL_LOG_WARNING("Can not find XObject /" << service << "/" << resource << "/" << uuid);
        return Poco::SharedPtr<XObject>();
    }
    return copy;
}

// Replaces the stored UUID texts of references by selected objects, calling selectXObject with a
// level one lower, which calls back here. From level 1 a target is read at level 0 and its own
// targets at level -1, where all but default attributes are cleared and nothing is followed, so
// circular references end too. Dead references are written back to the store, which is why the
// selecting methods for objects are not const.
void JSONDataCache::selectValues(XObject& object, int level) {
    for (Poco::SharedPtr<AttributeValue>& value : object.getAttributeValues()) {
        poco_check_ptr(value.get());
        if (value->getDBID() == -1 || value->getAttribute().isNull()) {
            poco_bugcheck_msg("Invalid AttributeValue instance");
        }
        if (level < 0) {
            if (!DBData::Attribute::isDefaultAttribute(value->getName())) {
                value->clear();
            }
            continue;
        }
        if (value->getValue().isEmpty() || value->getType() != DBData::ObjectRef) {
            continue;
        }
        if (!value->isArray()) {
            Poco::SharedPtr<XObject> target = selectXObject(value->getValue().convert<std::string>(), level - 1);
            if (!target.isNull()) {
                value->setValue(Var(target), false);
                continue;
            }
            ORNAL_LOG_ERROR("Failed to retrieve references for " << object.getUUID() << " attribute "
                                                                 << value->getName());
            // Clearing marks the value for removal: with an empty value and removal allowed, the
            // update takes it out of both store and index, so the next read does not meet the dead
            // reference again.
            value->clear();
            updateCacheAttributeValueById(*value, true);
            continue;
        }
        std::vector<std::string> uuids;
        if (!value->extractArray(uuids) || uuids.empty()) {
            value->clear();
            continue;
        }
        AttributeValue::ListPtr targets(new AttributeValue::List);
        for (const std::string& uuid : uuids) {
            Poco::SharedPtr<XObject> target = selectXObject(uuid, level - 1);
            if (!target.isNull()) {
                targets->push_back(Var(target));
            }
        }
        // With three UUIDs of which one no longer resolves, two targets remain and the shorter
        // list is written back. If none resolves, the empty list leads to removeStoredValue.
        if (targets->size() < uuids.size()) {
            // The store keeps only the references that still resolve (the
            // write-back reads each object's "uri").
            AttributeValue remaining(*value);
            // The update overwrites the list it is given with the converted entries, so it gets a
            // list of its own. Sharing targets would let it rewrite what the reader is about to
            // receive.
            remaining.setValue(Var(AttributeValue::ListPtr(new AttributeValue::List(*targets))), false);
            updateCacheArrayAttributeValueById(remaining, true);
        }
        value->setValue(Var(targets), false);
    }
}

// ---- changes --------------------------------------------------------------

bool JSONDataCache::insertXObject(const std::string& service, const std::string& resource, XObject& object) {
    Poco::SharedPtr<DBData::Element> element = selectElement(service, resource);
    if (element.isNull()) {
        ORNAL_LOG_ERROR("Tried to insert XObject for unknown element type");
        return false;
    }
    // Built aside from the caller's object, of which only a preset UUID is taken over; anything
    // else in it is swapped out below.
    XObject created(element);
    created.setDBID(m_objects.getNextId());

    // A preset UUID that is in use is refused with false, while a missing one is drawn until it is
    // free. The loop draws at most 10 times; if the tenth is also taken, the next round throws.
    if (object.getId().isEmpty()) {
        int draws = 0;
        do {
            if (draws++ == kUuidDraws) {
                throw Poco::RuntimeException("UUID conflict - unable to insert new XObject instance");
            }
            created.generateId();
        } while (m_objects.exists(created.getId().get()));
    } else if (m_objects.exists(object.getId().get())) {
        ORNAL_LOG_ERROR("Failed to insert XObject with pre-defined UUID " << object.getUUID()
                                                                          << " as it is already in use!");
        return false;
    } else {
        created.setUUID(object.getId());
    }

    const std::string& uuid = created.getUUID();
    long n = 1;
    for (const auto& entry : element->getAttributes()) {
        poco_check_ptr(entry.second.get());
        // Value ids count from 1 within each object, so a stored value is identified by the pair
        // of object id and value id, as storeAndIndex uses it.
        Poco::SharedPtr<AttributeValue> value(new AttributeValue(created.getDBID(), entry.second, n++));
        if (entry.first == kId) {
            value->setValue(Var(uuid), false);
        } else if (entry.first == kName) {
            value->setValue(Var(std::string()), false);
        } else if (entry.first == kUri) {
            // Ends with the UUID, the segment that referencedUuid reads back when the object is
            // used as a reference.
            value->setValue(Var("/" + service + "/" + resource + "/" + uuid), false);
        }
        created.getAttributeValues().push_back(value);
        // Values are indexed before the object is stored, empty ones included, so a refused
        // insertion has to take them out of the index again.
        element->updateIndex(*value, value->getValue());
    }

    object.swap(created);
    if (!m_objects.insertObject(object)) {
        ORNAL_LOG_ERROR("Unable to insert new XObject (" << object.getDBID() << ", " << object.getUUID()
                                                         << ") - UUID or DBID already known!");
        // Nothing of the refused object stays filed.
        for (const auto& value : object.getAttributeValues()) {
            element->removeFromIndex(*value);
        }
        return false;
    }
    // Listed in the element last, so that the id is added only for an object the store has
    // accepted.
    element->addXObject(object);
    return true;
}

// The uuid works both ways: a text that parses to a non-nil UUID is requested as the id, anything
// else is ignored and a random one is drawn. On success uuid and id hold what was really assigned.
bool JSONDataCache::insertXObject(const std::string& service, const std::string& resource, std::string& uuid,
                                  long& id) {
    XObject object(nullptr);
    Poco::UUID parsed;
    if (parsed.tryParse(uuid) && !parsed.isNull()) {
        object.setUUID(parsed);
    }
    if (!insertXObject(service, resource, object)) {
        return false;
    }
    uuid = object.getUUID();
    id = object.getDBID();
    return true;
}

bool JSONDataCache::insertXObject(const std::string& service, const std::string& resource, std::string& uuid) {
    long id = -1;
    return insertXObject(service, resource, uuid, id);
}

// Index entries go before the stored object, because removing them needs its values. A value
// missing in the index is only logged and does not stop the deletion. References held by other
// objects stay until selectValues finds them dead.
bool JSONDataCache::deleteXObject(const std::string& uuid) {
    Poco::SharedPtr<XObject> stored = m_objects.get(uuid);
    if (stored.isNull()) {
        ORNAL_LOG_WARNING("Failed to delete XObject " << uuid << ". XObject not found");
        return false;
    }
    Poco::SharedPtr<DBData::Element> element = stored->getElement();
    poco_check_ptr(element.get());
    const long id = stored->getDBID();
    ORNAL_LOG_DEBUG("Deleting XObject - " << uuid << " (" << id << ")");
    for (const auto& value : stored->getAttributeValues()) {
        if (!element->removeFromIndex(*value)) {
            ORNAL_LOG_WARNING("Failed to remove attribute value from index (" << value->getName() << " - " << id
                                                                              << " / " << uuid << ")");
        }
    }
    m_objects.removeObject(stored->getId().get());
    element->removeXObject(id);
    return true;
}

// Finds the stored object by the owner id the value carries. A missing owner or element counts as
// a broken invariant and raises a bugcheck, so callers need no null test.
Poco::SharedPtr<XObject> JSONDataCache::storedOwnerOf(const AttributeValue& value) const {
    Poco::SharedPtr<XObject> owner = m_objects.get(value.getParent());
    if (owner.isNull() || owner->getElement().isNull()) {
        poco_bugcheck_msg("stored value without stored owner or element");
    }
    return owner;
}

// Store and index must hold the same content. The former content is read before the store is
// changed, since it is needed to go back if the index refuses.
bool JSONDataCache::storeAndIndex(XObject& owner, const AttributeValue& value, const Var& content) {
    Var previous;
    for (const auto& slot : owner.getAttributeValues()) {
        if (slot->getDBID() == value.getDBID()) {
            previous = slot->getValue();
            break;
        }
    }
    if (!m_objects.updateValue(owner.getDBID(), value.getDBID(), content)) {
        return false;
    }
    Poco::SharedPtr<DBData::Element> element = owner.getElement();
    if (element->updateIndex(value, content)) {
        return true;
    }
    // A stored value that its index does not know would be missed by every
    // search: the store goes back to what the index still files.
    m_objects.updateValue(owner.getDBID(), value.getDBID(), previous);
    return false;
}

// Mirror of storeAndIndex for removal: if the index does not let go of the value, its former
// content is put back and the update counts as failed.
bool JSONDataCache::removeStoredValue(XObject& owner, const AttributeValue& value) {
    Var previous;
    for (const auto& slot : owner.getAttributeValues()) {
        if (slot->getDBID() == value.getDBID()) {
            previous = slot->getValue();
            break;
        }
    }
    if (!m_objects.removeValue(owner.getDBID(), value.getDBID())) {
        return false;
    }
    Poco::SharedPtr<DBData::Element> element = owner.getElement();
    if (element->removeFromIndex(value)) {
        return true;
    }
    m_objects.updateValue(owner.getDBID(), value.getDBID(), previous);
    return false;
}

// An empty value is a request for removal and needs removalAllowed. Anything else must pass the
// type check before the owner is looked up, so an invalid value does not reach the store. A
// reference that names no element makes referencedUuid throw, and this is passed on to the caller.
bool JSONDataCache::updateCacheAttributeValueById(AttributeValue& value, bool removalAllowed) {
    if (value.isArray()) {
        return updateCacheArrayAttributeValueById(value, removalAllowed);
    }
    if (value.getDBID() == -1) {
        ORNAL_LOG_ERROR("updateCacheAttributeValueById missing ID");
        return false;
    }
    if (!value.getValue().isEmpty() && !value.convertAndCheckValue(value.getValue())) {
        ORNAL_LOG_WARNING("attribute value " << value.getDBID() << " has invalid value.");
        return false;
    }
    Poco::SharedPtr<XObject> owner = storedOwnerOf(value);
    const std::string fields = describe(value) + " - XObj: " + owner->getUUID();

    bool done = false;
    if (value.getValue().isEmpty()) {
        if (!removalAllowed) {
            ORNAL_LOG_ERROR("Removal of attribute value (" << describe(value) << ") - XObj: "
                                                           << owner->getUUID() << ") is not allowed");
        } else {
            done = removeStoredValue(*owner, value);
        }
    } else if (value.getType() == DBData::ObjectRef) {
        done = storeAndIndex(*owner, value, Var(referencedUuid(value.getValue())));
    } else {
        done = storeAndIndex(*owner, value, value.getValue());
    }
    if (done) {
        ORNAL_LOG_DEBUG("Attribute update successful (" << fields << ")");
        return true;
    }
    ORNAL_LOG_WARNING("Attribute update failed (" << fields << ")");
    return false;
}

// Checks the entries before anything is stored: one invalid entry refuses the whole list.
// References are collected as UUIDs for the store, while a list held by value is rewritten with
// the converted entries, without the empty ones, so the caller sees the result of the conversion.
bool JSONDataCache::updateCacheArrayAttributeValueById(const AttributeValue& value, bool removalAllowed) {
    if (!value.isArray()) {
        poco_bugcheck_msg("JSONDataCache::updateCacheArrayAttributeValueById: tried to update non-array attribute");
    }
    if (value.getDBID() == -1) {
        ORNAL_LOG_ERROR("updateCacheArrayAttributeValueById missing ID");
        return false;
    }
    Poco::SharedPtr<XObject> owner = storedOwnerOf(value);

    AttributeValue::ListPtr entries;
    try {
        // No value and a null list pointer are both treated as an empty list; content of another
        // type throws on extract and fails the update.
        entries = value.getValue().isEmpty() ? AttributeValue::ListPtr(new AttributeValue::List)
                                             : value.getValue().extract<AttributeValue::ListPtr>();
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Failed to retrieve array: " << e.displayText());
        return false;
    }
    if (entries.isNull()) {
        entries = new AttributeValue::List;
    }
    const bool references = value.getType() == DBData::ObjectRef;
    AttributeValue::ListPtr uuids(new AttributeValue::List);
    AttributeValue::List accepted;
    for (const Var& entry : *entries) {
        if (entry.isEmpty()) {
            ORNAL_LOG_WARNING("Array must not contain null values!");
            continue;
        }
        Var converted = entry;
        if (!value.convertAndCheckValue(converted)) {
            ORNAL_LOG_WARNING("attribute value " << value.getDBID() << " has invalid value.");
            return false;
        }
        if (references) {
            uuids->push_back(Var(referencedUuid(converted)));
        }
        accepted.push_back(converted);
    }
    *entries = accepted;

    const std::string fields = describe(value) + " (" + std::to_string(accepted.size()) + ") - XObj: " +
                               owner->getUUID();
    bool done = false;
    // Counted after empty entries were dropped: a list of two empty entries ends up here as a
    // removal, just like an empty list.
    if (accepted.empty()) {
        if (!removalAllowed) {
            ORNAL_LOG_ERROR("Removal of attribute value (" << describe(value) << ") - XObj: "
                                                           << owner->getUUID() << ") is not allowed");
        } else {
            done = removeStoredValue(*owner, value);
        }
    } else {
        // The store gets a list of its own: the caller's list stays the caller's.
        const AttributeValue::ListPtr stored = references ? uuids : AttributeValue::ListPtr(new AttributeValue::List(accepted));
        done = storeAndIndex(*owner, value, Var(stored));
    }
    if (done) {
        ORNAL_LOG_DEBUG("Array attribute update successful (" << fields << ")");
        return true;
    }
    ORNAL_LOG_WARNING("Array attribute update failed (" << fields << ")");
    return false;
}

}  // namespace JSONDataCache
}  // namespace Ornal
