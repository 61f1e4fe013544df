/*
 * Presents a stored database object as a set of typed attributes and as JSON, converting stored
 * values only when they are asked for. The constructors put id and uri into m_attributes; the
 * remaining values stay in m_object until a getter or toJSON pulls them through enter(). The const
 * readers therefore fill m_attributes as they go, and a converted value is reused by later calls.
 * Before JSON is written, short references to other objects are replaced, through the cache, by
 * the objects they point to.
 */
#include "Ornal/Service/DataAccess/ElementAccess.h"

#include "Ornal/DBData/OrnalDataConverter.h"

#include "Ornal/Data/AttributeValueObject.h"

#include "Logging/Log.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

namespace Ornal {
namespace Service {
namespace DataAccess {

namespace {

// The constructor's initialiser list calls this before its body has checked the pointer, so null
// has to give a value here; the -1 is never kept, because the body then throws.
long dbIdOf(const Poco::SharedPtr<DBData::XObject>& object) {
    return object.isNull() ? -1 : object->getDBID();
}

// A reference that holds no more than id, uri and name has not been resolved.
constexpr std::size_t kReferenceForm = 3;

// How deep the data cache resolves the referenced object's own references.
constexpr int kSelectionDepth = 2;

}  // namespace

// The other constructors delegate here for the null checks. The unnamed int only sets this
// overload apart from the one taking just object and cache.
ElementAccess::ElementAccess(const Poco::SharedPtr<DBData::XObject>& object, Data::XObjectSelectorIf* cache, int)
    : ElementBase(dbIdOf(object)), m_object(object), m_cache(cache), m_attributes(dbIdOf(object)) {
    if (m_object.isNull()) {
        throw Poco::NullPointerException("Invalid XObject pointer");
    }
    if (m_cache == nullptr) {
        throw Poco::NullPointerException("Invalid JSONDataCache pointer");
    }
}

ElementAccess::ElementAccess(const Poco::SharedPtr<DBData::XObject>& object, const std::string& service,
                             const std::string& resource, Data::XObjectSelectorIf* cache)
    : ElementAccess(object, cache, 0) {
    initialize(service, resource);
    setKeys(Poco::URI("/" + service + "/" + resource + "/" + m_object->getUUID()));
}

ElementAccess::ElementAccess(const Poco::SharedPtr<DBData::XObject>& object, const Poco::URI& uri,
                             Data::XObjectSelectorIf* cache)
    : ElementAccess(object, cache, 0) {
    initialize(uri, nullptr);
    setKeys(uri);
}

// Takes the URI from the object's own stored attribute, so an object without one is rejected with
// an exception.
ElementAccess::ElementAccess(const Poco::SharedPtr<DBData::XObject>& object, Data::XObjectSelectorIf* cache)
    : ElementAccess(object, cache, 0) {
    const Poco::SharedPtr<DBData::AttributeValue> uriValue = m_object->getValue(KEY_URI);
    if (uriValue.isNull()) {
        throw Poco::NullPointerException("Missing 'uri' attribute in XObject pointer");
    }
    // extract does no conversion: a stored value of a type other than std::string makes it throw.
    const Poco::URI uri(uriValue->getValue().extract<std::string>());
    initialize(uri, nullptr);
    setKeys(uri);
}

// Runs in the constructors, before any stored value is converted. Since the loaders skip names
// already present, a stored id or uri does not replace these two.
void ElementAccess::setKeys(const Poco::URI& uri) {
    m_attributes.setValue(KEY_ID, Data::AttributeValueStringable<Poco::UUID>(m_object->getId().get()));
    m_attributes.setValue(KEY_URI, Data::AttributeValueStringable<Poco::URI>(uri));
}

// Converts one stored value and hands it to m_attributes. Callers must have ruled out an empty
// value and a name already entered; a failed conversion or a refused attribute ends in a bugcheck.
void ElementAccess::enter(const DBData::AttributeValue& value) const {
    Poco::SharedPtr<Data::AttributeBase> attribute(DBData::OrnalDataConverter::createAttribute(m_object->getDBID(), value));
    if (attribute.isNull()) {
        poco_bugcheck_msg(("ElementAccess: stored value " + value.getName() + " cannot be converted").c_str());
    }
    if (!m_attributes.setAttribute(std::move(attribute))) {
        poco_bugcheck_msg(("ElementAccess: attribute " + value.getName() + " refused").c_str());
    }
}

// Loads a single attribute by scanning the stored values up to the first one with this name.
void ElementAccess::initialiseAttribute(const std::string& name) const {
    if (m_attributes.contains(name)) {
        return;
    }
    for (const auto& value : m_object->getAttributeValues()) {
        if (value.isNull() || value->getName() != name) {
            continue;
        }
        // An empty value is not entered, so the name stays absent and a later request scans again.
        if (!value->getValue().isEmpty()) {
            enter(*value);
        }
        return;
    }
}

void ElementAccess::initialiseAttributes() const {
    const auto& values = m_object->getAttributeValues();
    // A shortcut for a fully loaded object. Empty values are never entered: with five differently
    // named values stored, id and uri among them, and one empty, m_attributes stops at four, so
    // the loop runs on each call and contains() prevents a second conversion.
    if (m_attributes.size() == values.size()) {
        return;
    }
    for (const auto& value : values) {
        if (value.isNull()) {
            poco_bugcheck_msg("ElementAccess: stored object with an empty value");
        }
        if (!value->getValue().isEmpty() && !m_attributes.contains(value->getName())) {
            enter(*value);
        }
    }
}

Data::XObjectBase::AttributeMap ElementAccess::getAttributes() const {
    initialiseAttributes();
    return m_attributes.getAttributes();
}

Poco::SharedPtr<Data::AttributeBase> ElementAccess::getAttribute(const std::string& name) const {
    initialiseAttribute(name);
    return m_attributes.getAttribute(name);
}

bool ElementAccess::hasValue(const std::string& name) const {
    // Asking about an attribute that is not yet loaded converts it as a side effect.
    return m_attributes.contains(name) || !getAttribute(name).isNull();
}

std::size_t ElementAccess::size() const {
    return m_attributes.size();
}

// The caller receives a plain pointer without ownership and must not delete it.
const Data::AttributeValueBase* ElementAccess::getValue(const std::string& name) const {
    const Poco::SharedPtr<Data::AttributeBase> attribute = getAttribute(name);
    return attribute.isNull() ? nullptr : attribute->getValueBase();
}

std::string ElementAccess::getName() const {
    // dynamic_cast passes null through, so a missing name and one that is not stringable both give
    // an empty string.
    const auto* text = dynamic_cast<const Data::AttributeValueStringableBase*>(getValue(KEY_NAME));
    return text == nullptr ? std::string() : text->toString();
}

// Needs no loading step, because setKeys has already entered the id; the same holds for getUri.
Poco::UUID ElementAccess::getId() const {
    return m_attributes.getValue<Data::AttributeValueStringable<Poco::UUID>>(KEY_ID).getValue();
}

Poco::URI ElementAccess::getUri() const {
    return m_attributes.getValue<Data::AttributeValueStringable<Poco::URI>>(KEY_URI).getValue();
}

// References are resolved in place, so the fetched objects stay in m_attributes for later calls.
// The level is only passed on to the output and does not limit what is fetched.
Poco::SharedPtr<Poco::JSON::Object> ElementAccess::toJSON(int level) const {
    initialiseAttributes();
    for (auto& entry : m_attributes) {
        if (!entry.second.isNull() && entry.second->getValueBase() != nullptr) {
            checkAndResolveObjRef(*entry.second->getValueBase());
        }
    }
    return m_attributes.toJSON(level);
}

// Converts all stored values but resolves references only in the requested fields, which avoids
// cache lookups for the others.
Poco::SharedPtr<Poco::JSON::Object> ElementAccess::toJSON(const std::vector<std::string>& fields) const {
    initialiseAttributes();
    for (const std::string& name : fields) {
        Poco::SharedPtr<Data::AttributeBase> attribute = m_attributes.getAttribute(name);
        if (!attribute.isNull() && attribute->getValueBase() != nullptr) {
            checkAndResolveObjRef(*attribute->getValueBase());
        }
    }
    return m_attributes.toJSON(fields);
}

// Arrays are walked recursively, so references inside nested arrays are reached too; values that
// are neither arrays nor references are left alone.
void ElementAccess::checkAndResolveObjRef(Data::AttributeValueBase& value) const {
    if (value.isArray()) {
        auto* array = dynamic_cast<Data::AttributeValueArrayBase*>(&value);
        if (array == nullptr) {
            poco_bugcheck_msg("ElementAccess: array value of no array class");
        }
        for (Data::AttributeValueBase* element : array->getValueArray()) {
            checkAndResolveObjRef(*element);
        }
        return;
    }
    if (!value.isXObjReference()) {
        return;
    }
    auto* reference = dynamic_cast<Data::AttributeValueXObject*>(&value);
    if (reference == nullptr) {
        poco_bugcheck_msg("ElementAccess: reference value of no object class");
    }
    // A reference with four attributes counts as resolved and is skipped, while one with three is
    // fetched. An object that still has three or fewer after fetching is looked up again next
    // time.
    if (reference->size() > kReferenceForm) {
        return;
    }
    DBData::XObject fetched(nullptr);
    // A failed lookup is logged and not thrown: the reference keeps its short form and the JSON is
    // still produced.
    if (!m_cache->selectXObjectByID(reference->getObject().id(), fetched, kSelectionDepth, false)) {
        ORNAL_LOG_ERROR("Failed to resolve XObject references. JSONDataCache::selectXObjectByID was unsuccessful.");
        return;
    }
    // Overwrites the contents of the existing value, so the attribute holding it needs no update.
    reference->assign(DBData::OrnalDataConverter::createXObjectGeneric(fetched));
}

}  // namespace DataAccess
}  // namespace Service
}  // namespace Ornal
