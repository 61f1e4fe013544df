#ifndef ORNAL_DATA_GENERICOBJECT_H
#define ORNAL_DATA_GENERICOBJECT_H

// Generic data objects: the attribute access of XObjectBase over an
// AttributeContainer, for T = XObjectBase, ServiceBase or ElementBase, and
// the ready-made generic element ElementGeneric.
//
// Copies are deep: the copy registers the id once more and gets new
// attribute objects. One thread at a time (the framework's message worker).

#include "Ornal/Data/AttributeContainer.h"
#include "Ornal/Data/ElementBase.h"
#include "Ornal/Data/ServiceBase.h"
#include "Ornal/Data/XObjectBase.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Ornal {
namespace Data {

template <class T>
class GenericObject : public T {
    static_assert(std::is_base_of<XObjectBase, T>::value, "generic objects are data objects");

public:
    using AttributeMap = XObjectBase::AttributeMap;

    // Stores "id", "uri" and "name". A non-empty URI whose path does not
    // contain the UUID's canonical (lower-case) text raises
    // Poco::DataException "Invalid XObject - URI and UUID mismatch".
    GenericObject(const std::string& name, const Poco::UUID& uuid, const Poco::URI& uri, long id)
        : GenericObject(name, uuid, uri, id, true) {}

    // The base from another data object (copied or moved, as T's
    // constructors take it) and the given container, whose owner id is the
    // object's id.
    template <class Base, class = std::enable_if_t<std::is_base_of<XObjectBase, std::decay_t<Base>>::value>>
    GenericObject(Base&& base, AttributeContainer&& container)
        : T(std::forward<Base>(base)), m_container(std::move(container)) {}

    GenericObject(const GenericObject& other) : T(other), m_container(AttributeContainer::deepCopy(other.m_container)) {}
    GenericObject(GenericObject&& other) noexcept : T(std::move(other)), m_container(std::move(other.m_container)) {}

    GenericObject& operator=(const GenericObject& other) {
        if (this != &other) {
            AttributeContainer copied = AttributeContainer::deepCopy(other.m_container);
            T::operator=(other);
            m_container = std::move(copied);
        }
        return *this;
    }

    GenericObject& operator=(GenericObject&& other) noexcept {
        T::operator=(std::move(other));
        m_container = std::move(other.m_container);
        return *this;
    }

    AttributeMap getAttributes() const override { return m_container.getAttributes(); }
    Poco::SharedPtr<AttributeBase> getAttribute(const std::string& name) const override {
        return m_container.getAttribute(name);
    }
    bool hasValue(const std::string& name) const override { return m_container.contains(name); }
    std::size_t size() const override { return m_container.size(); }
    const AttributeValueBase* getValue(const std::string& name) const override { return m_container.getValue(name); }

    std::string getName() const override {
        return m_container.template getValue<AttributeValueStringable<std::string>>(XObjectBase::KEY_NAME).getValue();
    }
    Poco::UUID getId() const override {
        return m_container.template getValue<AttributeValueStringable<Poco::UUID>>(XObjectBase::KEY_ID).getValue();
    }
    Poco::URI getUri() const override {
        return m_container.template getValue<AttributeValueStringable<Poco::URI>>(XObjectBase::KEY_URI).getValue();
    }

    Poco::SharedPtr<Poco::JSON::Object> toJSON(int level) const override { return m_container.toJSON(level); }
    Poco::SharedPtr<Poco::JSON::Object> toJSON(const std::vector<std::string>& fields) const override {
        return m_container.toJSON(fields);
    }

    // The attributes, for typed reads and writes by the object's owner.
    const AttributeContainer& getAttributeContainer() const { return m_container; }
    AttributeContainer& getAttributeContainer() { return m_container; }

protected:
    GenericObject(const std::string& name, const Poco::UUID& uuid, const Poco::URI& uri, long id, bool checkUri)
        : T(id), m_container(id) {
        if (checkUri && !uri.empty() && uri.getPath().find(uuid.toString()) == std::string::npos) {
            throw Poco::DataException("Invalid XObject - URI and UUID mismatch");
        }
        m_container.setValue(XObjectBase::KEY_ID, AttributeValueStringable<Poco::UUID>(uuid));
        m_container.setValue(XObjectBase::KEY_URI, AttributeValueStringable<Poco::URI>(uri));
        m_container.setValue(XObjectBase::KEY_NAME, AttributeValueStringable<std::string>(name));
    }

    AttributeContainer m_container;
};

// A generic element: service/resource/UUID.
class ElementGeneric : public GenericObject<ElementBase> {
public:
    // The URI "/" + service + "/" + resource + "/" + UUID text; the UUID
    // parsed from the text (Poco::SyntaxException when it is none).
    ElementGeneric(const std::string& service, const std::string& resource, const std::string& name,
                   const std::string& uuidText, long id);
    ElementGeneric(const std::string& service, const std::string& resource, const std::string& name,
                   const Poco::UUID& uuid, long id);
    // Service, resource and UUID from the URI's three path segments; "uri"
    // keeps only that path (no scheme, authority, query or fragment).
    ElementGeneric(const Poco::URI& uri, const std::string& name, long id);
    explicit ElementGeneric(const GenericObject<XObjectBase>& other);
    explicit ElementGeneric(GenericObject<XObjectBase>&& other);
    explicit ElementGeneric(const XObjectBase& other);
    explicit ElementGeneric(const ElementBase& other);

private:
    struct UriParts {
        std::string service;
        std::string resource;
        std::string uuidText;
    };
    static UriParts partsOf(const Poco::URI& uri);
    ElementGeneric(const UriParts& parts, const std::string& name, long id);
};

}  // namespace Data
}  // namespace Ornal

#endif
