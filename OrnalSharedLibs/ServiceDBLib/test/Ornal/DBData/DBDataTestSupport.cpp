/*
 * Builds small schemas and objects for tests and keeps the objects in an in-memory cache.
 * makeSchema links a service, a resource and an element with its attributes, and makeObject
 * creates an object with one value slot for each of these attributes. TestDataCache holds such
 * objects in its store and has to change the element's indexes along with it. Selecting an object
 * fills a copy and replaces its stored reference texts by the referenced objects, down to the
 * requested depth.
 */
#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/DBData/AttributeValue.h"

#include "Logging/Log.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Exception.h>

#include <sstream>
#include <typeinfo>

namespace servicedb_test {

using namespace Ornal::DBData;
using Poco::Dynamic::Var;

// Throws for an unknown name instead of returning null, so a misspelt attribute fails here and not
// at a later use.
Poco::SharedPtr<Attribute> Schema::attribute(const std::string& name) const {
    const auto found = element->getAttributes().find(name);
    if (found == element->getAttributes().end()) {
        throw Poco::NotFoundException("attribute " + name);
    }
    return found->second;
}

std::string Schema::pathOf(const std::string& uuid) const {
    return "/" + service->getName() + "/" + resource->getName() + "/" + uuid;
}

// Built from the top down, because a Resource is constructed from its Service and an Element from
// its Resource. The element shares the resource's name, and the three levels get the database ids
// 1, 2 and 3.
Schema makeSchema(const std::string& service, const std::string& resource, const std::vector<AttributeSpec>& attributes) {
    Schema schema;
    schema.service = new Service;
    schema.service->setName(service);
    schema.service->setDBID(1);
    schema.service->generateId();
    schema.resource = new Resource(*schema.service);
    schema.resource->setName(resource);
    schema.resource->setDBID(2);
    schema.resource->generateId();
    schema.service->addResource(schema.resource);
    schema.element = new Element(*schema.resource);
    schema.element->setName(resource);
    schema.element->setDBID(3);
    schema.resource->setElement(schema.element);
    Element::AttributeMap definitions;
    // These three exist in every schema. They are entered first, so a spec using one of the names
    // replaces the definition.
    for (const char* name : {"id", "name", "uri"}) {
        definitions[name] = new Attribute(name, String, false);
    }
    for (const AttributeSpec& spec : attributes) {
        definitions[spec.name] = new Attribute(spec.name, spec.type, spec.isArray);
    }
    schema.element->setAttributes(std::move(definitions));
    return schema;
}

// An empty uuid asks for a generated one. The slots take ids from 1 upwards in the order of the
// attribute map; "id" and "uri" are filled from the object's UUID, and the others, "name"
// included, stay empty.
Poco::SharedPtr<XObject> makeObject(const Schema& schema, long dbId, const std::string& uuid) {
    Poco::SharedPtr<XObject> object(new XObject(schema.element));
    object->setDBID(dbId);
    if (uuid.empty()) {
        object->generateId();
    } else {
        object->setId(UUID(uuid));
    }
    long valueId = 1;
    for (const auto& entry : schema.element->getAttributes()) {
        Poco::SharedPtr<AttributeValue> value(new AttributeValue(dbId, entry.second, valueId++));
        if (entry.first == "id") {
            value->setValue(Var(object->getUUID()), false);
        } else if (entry.first == "uri") {
            value->setValue(Var(schema.pathOf(object->getUUID())), false);
        }
        object->getAttributeValues().push_back(value);
    }
    return object;
}

// An unchecked set gives no verdict, so true then merely means that the slot exists. The element's
// index is not touched here; TestDataCache::update does that for cached objects.
bool setValue(XObject& object, const std::string& name, const Var& value, bool check) {
    Poco::SharedPtr<AttributeValue> slot = object.getValue(name);
    if (slot.isNull()) {
        throw Poco::NotFoundException("value " + name);
    }
    if (!check) {
        slot->setValue(value, false);
        return true;
    }
    return slot->setValue(value);
}

// Blank lines inside the output are kept as empty strings, but a final line break adds none: "a",
// a blank line and "b" give three entries. Empty output gives an empty vector.
std::vector<std::string> pythonLines(const std::string& script) {
    std::istringstream output(lumo_test::RunPython(script));
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool TestDataCache::insert(const XObject& object) {
    // Both keys are tested before anything is changed, since the index updates below are not
    // undone if the store refuses the object.
    if (m_store.exists(object.getDBID()) || m_store.exists(object.getId().get())) {
        return false;
    }
    Poco::SharedPtr<Element> element = object.getElement();
    for (const auto& value : object.getAttributeValues()) {
        element->updateIndex(*value, value->getValue());
    }
    if (!m_store.insertObject(object)) {
        throw Poco::BugcheckException("store refused an object it did not hold");
    }
    element->addXObject(object);
    return true;
}

// False can mean an unknown object, an unknown attribute, a refused value or a failed index
// update. In the last case the slot already holds the new value.
bool TestDataCache::update(long dbId, const std::string& name, const Var& value) {
    Poco::SharedPtr<XObject> stored = m_store.get(dbId);
    if (stored.isNull()) {
        return false;
    }
    Poco::SharedPtr<AttributeValue> slot = stored->getValue(name);
    if (slot.isNull() || !slot->setValue(value)) {
        return false;
    }
    Poco::SharedPtr<Element> element = stored->getElement();
    // The index is given the slot's content, not the argument, so it sees the converted form: a
    // long for the text "17" in an Integer attribute.
    return element->updateIndex(*slot, slot->getValue());
}

bool TestDataCache::clearValue(long dbId, const std::string& name) {
    Poco::SharedPtr<XObject> stored = m_store.get(dbId);
    if (stored.isNull()) {
        return false;
    }
    Poco::SharedPtr<AttributeValue> slot = stored->getValue(name);
    if (slot.isNull()) {
        return false;
    }
    // The slot is emptied before the index entry goes, so removeFromIndex cannot read the old
    // content from it.
    slot->clear();
    Poco::SharedPtr<Element> element = stored->getElement();
    return element->removeFromIndex(*slot);
}

// The index entries go first, while the object's values can still be walked. The local pointer
// keeps the object alive past its removal from the store.
bool TestDataCache::remove(long dbId) {
    Poco::SharedPtr<XObject> stored = m_store.get(dbId);
    if (stored.isNull()) {
        return false;
    }
    Poco::SharedPtr<Element> element = stored->getElement();
    for (const auto& value : stored->getAttributeValues()) {
        element->removeFromIndex(*value);
    }
    m_store.removeObject(dbId);
    element->removeXObject(dbId);
    return true;
}

// The counter rises on each call, including failed ones and the nested ones made by resolve. The
// result is built in a separate object and swapped in at the end, so a failed lookup leaves the
// caller's object unchanged.
bool TestDataCache::selectXObjectByID(long id, XObject& object, int depth, bool /*unused*/) {
    ++m_selections;
    XObject copy(nullptr);
    if (!m_store.get(id, copy, true)) {
        ORNAL_LOG_WARNING("Can not find XObject with ID " << id);
        return false;
    }
    resolve(copy, depth);
    object.swap(copy);
    return true;
}

// Depth falls by one with each reference followed, so objects that refer to each other cannot
// recurse for ever. At depth 0 a referenced object is still selected, but with depth -1, where it
// keeps just its default attributes and follows nothing.
void TestDataCache::resolve(XObject& object, int depth) {
    for (auto& value : object.getAttributeValues()) {
        if (depth < 0) {
            if (!Attribute::isDefaultAttribute(value->getName())) {
                value->clear();
            }
            continue;
        }
        if (value->getValue().isEmpty() || value->getType() != ObjectRef) {
            continue;
        }
        // Stored references are UUID texts; each becomes the referenced
        // object selected one level less deep.
        const auto select = [this, depth](const Var& reference) -> Var {
            // A target that is not in the store yields an empty Var. A single reference then
            // becomes empty, while an array leaves the element out and gets shorter.
            const Poco::SharedPtr<XObject> target = m_store.get(reference.extract<std::string>());
            if (target.isNull()) {
                return Var();
            }
            Poco::SharedPtr<XObject> selected(new XObject(nullptr));
            selectXObjectByID(target->getDBID(), *selected, depth - 1, false);
            return Var(selected);
        };
        if (value->isArray()) {
            AttributeValue::ListPtr resolved(new AttributeValue::List);
            for (const Var& reference : *value->getValue().extract<AttributeValue::ListPtr>()) {
                const Var selected = select(reference);
                if (!selected.isEmpty()) {
                    resolved->push_back(selected);
                }
            }
            // The unchecked set puts a new list in place of the old one. A checked set would
            // change the existing list, and with it every other holder of that list.
            value->setValue(Var(resolved), false);
        } else {
            value->setValue(select(value->getValue()), false);
        }
    }
}

}  // namespace servicedb_test
