/*
 * Keeps a service description as typed attributes in one container and converts it from JSON or
 * from another service object. Setters wrap each value in the type that the matching getter asks
 * for, so both must change together. An attribute that is absent differs from one that is empty:
 * the list getters throw for an absent list and return an empty vector for an empty one. The
 * specification text is not an attribute; it is built from the name and description on first use
 * and kept.
 */
#include "Ornal/MicroServiceInfo.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSONString.h>

#include <exception>
#include <memory>
#include <utility>

namespace Ornal {

namespace {

using Text = Data::AttributeValueStringable<std::string>;
using UuidValue = Data::AttributeValueStringable<Poco::UUID>;
using UriValue = Data::AttributeValueStringable<Poco::URI>;
using Data::ServiceBase;
using Data::XObjectBase;

// Empty for an empty array or one whose first element is no text; else
// every element as text (a null element throws "Can not convert empty
// value.").
std::vector<std::string> textsOf(const Poco::JSON::Array& array) {
    std::vector<std::string> texts;
    // Only the first element is tested: ["a", 5] gives "a" and "5", while [5, "a"] gives nothing.
    if (array.size() == 0 || !array.get(0).isString()) {
        return texts;
    }
    texts.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        texts.push_back(array.get(static_cast<unsigned int>(i)).convert<std::string>());
    }
    return texts;
}

}  // namespace

// Clearing drops whatever the base constructor stored, so every attribute counts as absent until
// it is set. Both the copy from a ServiceBase and FromJson start from this state.
MicroServiceInfo::MicroServiceInfo(long id) : GenericObject(std::string(), Poco::UUID::null(), Poco::URI(), id, false) {
    m_container.clear();
}

MicroServiceInfo::MicroServiceInfo(const Poco::UUID& id, const Poco::URI& uri, const std::string& name,
                                   unsigned short port, const std::string& description)
    : GenericObject(name, id, uri, -1) {
    setPort(port);
    setDescription(description);
    // Empty lists are stored on purpose: without them the list getters would throw for a new
    // description.
    setPrivileges(TextArray(std::vector<Text>()));
    setServiceCategories(TextArray(std::vector<Text>()));
    setVersions(TextArray(std::vector<Text>()));
}

// Id and URI are taken over only if the source has them, so a description that was never
// registered stays without an id, which unregisterServicePriv tests for. The other attributes are
// set in any case.
MicroServiceInfo::MicroServiceInfo(const Data::ServiceBase& source) : MicroServiceInfo(-1) {
    if (source.hasValue(XObjectBase::KEY_ID)) {
        m_container.setValue(XObjectBase::KEY_ID, UuidValue(source.getId()));
    }
    if (source.hasValue(XObjectBase::KEY_URI)) {
        m_container.setValue(XObjectBase::KEY_URI, UriValue(source.getUri()));
    }
    m_container.setValue(XObjectBase::KEY_NAME, Text(source.getName()));
    setPort(static_cast<unsigned int>(source.getPort()));
    setDescription(source.getDescription());
    setPrivileges(TextArray(source.getPrivileges()));
    setServiceCategories(TextArray(source.getServiceCategories()));
    setVersions(TextArray(source.getVersions()));
}

// The caller owns the returned object. Null comes back for null JSON and for content that cannot
// be converted; the exception is logged here and goes no further, and the half-filled object is
// freed.
MicroServiceInfo* MicroServiceInfo::FromJson(const Poco::JSON::Object::Ptr& json) {
    if (json.isNull()) {
        return nullptr;
    }
    std::unique_ptr<MicroServiceInfo> info(new MicroServiceInfo(-1));
    try {
        if (info->fromJSON(json)) {
            return info.release();
        }
    } catch (const std::exception& e) {
        ORNAL_LOG_ERROR("Invalid JSON object for MicroServiceInfo - " << e.what());
    }
    return nullptr;
}

// Name, description and port are required: get() gives an empty value for a missing key, and
// converting that throws. Attributes set before the throw stay set, so the object should then be
// discarded, as FromJson does.
bool MicroServiceInfo::fromJSON(const Poco::JSON::Object::Ptr& json) {
    if (json.isNull()) {
        return false;
    }
    m_container.setValue(XObjectBase::KEY_NAME, Text(json->get(XObjectBase::KEY_NAME).convert<std::string>()));
    setDescription(json->get(ServiceBase::KEY_DESCRIPTION).convert<std::string>());
    const Poco::Dynamic::Var& port = json->get(ServiceBase::KEY_PORT);
    // The conversion also takes other number types and numeric text, so "8080" gives 8080, and it
    // throws for a negative number.
    setPort(port.type() == typeid(unsigned int) ? port.extract<unsigned int>() : port.convert<Poco::UInt32>());
    if (json->has(XObjectBase::KEY_ID)) {
        m_container.setValue(XObjectBase::KEY_ID,
                             UuidValue(Poco::UUID(json->get(XObjectBase::KEY_ID).convert<std::string>())));
    }
    if (json->has(XObjectBase::KEY_URI)) {
        m_container.setValue(XObjectBase::KEY_URI,
                             UriValue(Poco::URI(json->get(XObjectBase::KEY_URI).convert<std::string>())));
    }
    // An absent or empty array leaves the attribute as it was, which in a new object means absent.
    // An array such as [5] is not empty, but textsOf returns nothing for it, so an empty list is
    // stored. Versions below are stored in every case.
    for (const std::string* key : {&ServiceBase::KEY_PRIVILEGES, &ServiceBase::KEY_SERVICE_CATEGORIES}) {
        const Poco::JSON::Array::Ptr array = json->getArray(*key);
        if (!array.isNull() && array->size() > 0) {
            setTextArray(*key, TextArray(textsOf(*array)));
        }
    }
    const Poco::JSON::Array::Ptr versions = json->getArray(ServiceBase::KEY_VERSIONS);
    setVersions(TextArray(versions.isNull() ? std::vector<std::string>() : textsOf(*versions)));
    return true;
}

void MicroServiceInfo::setPort(unsigned int port) {
    m_container.setValue(ServiceBase::KEY_PORT, Data::AttributeValueInteger(static_cast<long>(port)));
}

void MicroServiceInfo::setDescription(const std::string& text) {
    m_container.setValue(ServiceBase::KEY_DESCRIPTION, Text(text));
}

// Copies the caller's list first, since setTextArray moves from what it is given; the overload for
// temporaries saves that copy.
void MicroServiceInfo::setPrivileges(const TextArray& privileges) {
    setTextArray(ServiceBase::KEY_PRIVILEGES, TextArray(privileges));
}

void MicroServiceInfo::setPrivileges(TextArray&& privileges) {
    setTextArray(ServiceBase::KEY_PRIVILEGES, std::move(privileges));
}

void MicroServiceInfo::setServiceCategories(const TextArray& categories) {
    setTextArray(ServiceBase::KEY_SERVICE_CATEGORIES, TextArray(categories));
}

void MicroServiceInfo::setServiceCategories(TextArray&& categories) {
    setTextArray(ServiceBase::KEY_SERVICE_CATEGORIES, std::move(categories));
}

void MicroServiceInfo::setVersions(const TextArray& versions) {
    setTextArray(ServiceBase::KEY_VERSIONS, TextArray(versions));
}

void MicroServiceInfo::setVersions(TextArray&& versions) {
    setTextArray(ServiceBase::KEY_VERSIONS, std::move(versions));
}

void MicroServiceInfo::setTextArray(const std::string& key, TextArray&& texts) {
    m_container.setValue(key, std::move(texts));
}

std::string MicroServiceInfo::getIdString() const {
    return getId().toString();
}

std::string MicroServiceInfo::getUriString() const {
    return getUri().toString();
}

// An absent description reads as empty text, unlike the lists, for which textArray throws.
std::string MicroServiceInfo::getDescription() const {
    if (!m_container.contains(ServiceBase::KEY_DESCRIPTION)) {
        return std::string();
    }
    return m_container.getValue<Text>(ServiceBase::KEY_DESCRIPTION).getValue();
}

// Undoes the widening to long in setPort; a port up to 65535 comes back unchanged.
int MicroServiceInfo::getPort() const {
    return static_cast<int>(
        static_cast<unsigned int>(m_container.getValue<Data::AttributeValueInteger>(ServiceBase::KEY_PORT).getValue()));
}

// The one place where the list getters look up their attribute, so an absent list gives the same
// exception with its key in all of them.
const MicroServiceInfo::TextArray& MicroServiceInfo::textArray(const std::string& key) const {
    if (!m_container.contains(key)) {
        throw Poco::InvalidAccessException("attribute " + key + " is not set");
    }
    return m_container.getValue<TextArray>(key);
}

std::vector<std::string> MicroServiceInfo::getPrivileges() const {
    return textArray(ServiceBase::KEY_PRIVILEGES).simplify();
}

std::vector<std::string> MicroServiceInfo::getServiceCategories() const {
    return textArray(ServiceBase::KEY_SERVICE_CATEGORIES).simplify();
}

std::vector<std::string> MicroServiceInfo::getVersions() const {
    return textArray(ServiceBase::KEY_VERSIONS).simplify();
}

const MicroServiceInfo::TextArray& MicroServiceInfo::getPrivilegesAttribute() const {
    return textArray(ServiceBase::KEY_PRIVILEGES);
}

const MicroServiceInfo::TextArray& MicroServiceInfo::getServiceCategoriesAttribute() const {
    return textArray(ServiceBase::KEY_SERVICE_CATEGORIES);
}

// Returns by value, while the two getters above return a reference.
MicroServiceInfo::TextArray MicroServiceInfo::getVersionsAttribute() const {
    return textArray(ServiceBase::KEY_VERSIONS);
}

// Empty means not built yet, which works because the built text always holds at least the braces.
// Name A and description x give {"name": "A","description": "x","resources": {}}. Later calls
// return the text of the first one.
const std::string& MicroServiceInfo::getSpecification() const {
    if (m_specification.empty()) {
        // Escaped: a name or description with quotes, backslashes or control
        // characters must still give a JSON object.
        m_specification = "{\"name\": " + Poco::toJSON(getName()) + ",\"description\": " +
                          Poco::toJSON(getDescription()) + ",\"resources\": {}}";
    }
    return m_specification;
}

// Id and URI are set together so that the URI's path always names the new id.
void MicroServiceInfo::updateServiceId(const Poco::UUID& id) {
    m_container.setValue(XObjectBase::KEY_ID, UuidValue(id));
    m_container.setValue(XObjectBase::KEY_URI, UriValue(Poco::URI("/" + id.toString())));
}

// No resources are kept; getSpecification likewise writes an empty resources object.
std::vector<std::string> MicroServiceInfo::getResources() const {
    return std::vector<std::string>();
}

}  // namespace Ornal
