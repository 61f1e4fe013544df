/*
 * Builds generic elements from separate parts, from a URI or from other objects. The part and URI
 * constructors compose the path as service, resource and UUID, and then store service and resource
 * through initialize. The converting constructors copy the attributes, except the one taking an
 * rvalue, which takes them over.
 */
#include "Ornal/Data/GenericObject.h"

namespace Ornal {
namespace Data {

namespace {

std::string elementPath(const std::string& service, const std::string& resource, const std::string& uuidText) {
    return "/" + service + "/" + resource + "/" + uuidText;
}

}  // namespace

ElementGeneric::ElementGeneric(const std::string& service, const std::string& resource, const std::string& name,
                               const std::string& uuidText, long id)
    : GenericObject<ElementBase>(name, Poco::UUID(uuidText), Poco::URI(elementPath(service, resource, uuidText)), id) {
    initialize(service, resource);
}

ElementGeneric::ElementGeneric(const std::string& service, const std::string& resource, const std::string& name,
                               const Poco::UUID& uuid, long id)
    : GenericObject<ElementBase>(name, uuid, Poco::URI(elementPath(service, resource, uuid.toString())), id) {
    initialize(service, resource);
}

// The base needs the parts before it can be built, so partsOf splits the URI first and a second
// constructor receives the result. The URI is then rebuilt from the three segments, so a query in
// the given one is not carried over.
ElementGeneric::ElementGeneric(const Poco::URI& uri, const std::string& name, long id)
    : ElementGeneric(partsOf(uri), name, id) {}

ElementGeneric::ElementGeneric(const UriParts& parts, const std::string& name, long id)
    : GenericObject<ElementBase>(name, Poco::UUID(parts.uuidText),
                                 Poco::URI(elementPath(parts.service, parts.resource, parts.uuidText)), id, false) {
    initialize(parts.service, parts.resource);
}

ElementGeneric::UriParts ElementGeneric::partsOf(const Poco::URI& uri) {
    UriParts parts;
    splitElementPath(uri, parts.service, parts.resource, parts.uuidText);
    return parts;
}

ElementGeneric::ElementGeneric(const GenericObject<XObjectBase>& other)
    : GenericObject<ElementBase>(static_cast<const XObjectBase&>(other),
                                 AttributeContainer::deepCopy(other.getAttributeContainer())) {}

ElementGeneric::ElementGeneric(GenericObject<XObjectBase>&& other)
    : GenericObject<ElementBase>(static_cast<XObjectBase&&>(other), std::move(other.getAttributeContainer())) {}

// Deep copies the attributes into a temporary, which then binds to the rvalue constructor above.
// The attributes are therefore copied once and moved after that.
ElementGeneric::ElementGeneric(const XObjectBase& other)
    : ElementGeneric(GenericObject<XObjectBase>(other, AttributeContainer::deepCopy(other.id(), other.getAttributes()))) {}

ElementGeneric::ElementGeneric(const ElementBase& other)
    : GenericObject<ElementBase>(other, AttributeContainer::deepCopy(other.id(), other.getAttributes())) {}

}  // namespace Data
}  // namespace Ornal
