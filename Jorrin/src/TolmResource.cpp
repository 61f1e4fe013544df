/*
 * Couples a resource with its descriptor and fills the descriptor's name, uri and id from JSON.
 * The service and resource names come from the constructor, and a key absent from the JSON leaves
 * its field untouched.
 */
#include "tolm/TolmResource.h"

namespace tolm {

TolmResourceDescriptor::TolmResourceDescriptor(const std::string& service, const std::string& resource)
    : XObjectDescriptor(service, resource) {}

TolmResourceDescriptor::TolmResourceDescriptor(const std::string& service) : XObjectDescriptor(service, "") {}

std::shared_ptr<tolmutil::JsonObject> TolmResourceDescriptor::getAsJson() const {
    return XObjectDescriptor::getAsJson();
}

TolmResource::TolmResource(const std::string& service, const std::string& resource)
    : m_descriptor(service, resource) {}

TolmResource::TolmResource(std::shared_ptr<tolmutil::JsonObject> json, const std::string& service,
                           const std::string& resource)
    : m_descriptor(service, resource) {
    // Names this class's version outright, since an override in a derived class could not run
    // during construction.
    TolmResource::fillFromJson(std::move(json));
}

TolmResource::~TolmResource() = default;

void TolmResource::fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) {
    if (json->has("name")) {
        m_descriptor.setName(json->getString("name"));
    }
    if (json->has("uri")) {
        const std::string uri = json->getString("uri");
        m_descriptor.setId(idFromUri(uri));
        m_descriptor.setUri(uri);
    }
    // Read after the uri, so an explicit id replaces the one derived from it.
    if (json->has("id")) {
        m_descriptor.setId(json->getString("id"));
    }
}

}  // namespace tolm
