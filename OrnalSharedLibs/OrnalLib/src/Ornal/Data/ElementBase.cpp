/*
 * Adds a service and a resource name to the base object. They are either given directly or cut out
 * of the URI path by splitElementPath, which the URI and copy constructors reach through
 * initialize. A URI of another shape throws, so those constructors fail for it.
 */
#include "Ornal/Data/ElementBase.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>

#include <vector>

namespace Ornal {
namespace Data {

ElementBase::ElementBase(std::string service, std::string resource, long id)
    : XObjectBase(id), m_service(std::move(service)), m_resource(std::move(resource)) {}

ElementBase::ElementBase(long id) : XObjectBase(id) {}

ElementBase::ElementBase(const Poco::URI& uri, long id) : XObjectBase(id) {
    initialize(uri, nullptr);
}

ElementBase::ElementBase(const XObjectBase& other) : XObjectBase(other) {
    initialize(other.getUri(), nullptr);
}

ElementBase::ElementBase(XObjectBase&& other) : XObjectBase(std::move(other)) {
    initialize(other.getUri(), nullptr);
}

void ElementBase::initialize(const std::string& service, const std::string& resource) {
    m_service = service;
    m_resource = resource;
}

void ElementBase::initialize(const Poco::URI& uri, std::string* uuidText) {
    std::string service;
    std::string resource;
    std::string uuid;
    // Splits into locals first, so a bad URI throws before either member has changed.
    splitElementPath(uri, service, resource, uuid);
    m_service = std::move(service);
    m_resource = std::move(resource);
    if (uuidText != nullptr) {
        *uuidText = std::move(uuid);
    }
}

void ElementBase::splitElementPath(const Poco::URI& uri, std::string& service, std::string& resource,
                                   std::string& uuidText) {
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    // "/svc/res/id" gives three segments and passes; "/svc/res" gives two and throws. The third
    // segment is not checked for being a UUID here.
    if (segments.size() != 3) {
        ORNAL_LOG_ERROR(
            "Failed to get Element infos from invalid path - needs to be in format: <service>/<resource>/<uuid>");
        throw Poco::InvalidArgumentException("Invalid Element URI");
    }
    service = std::move(segments[0]);
    resource = std::move(segments[1]);
    uuidText = std::move(segments[2]);
}

}  // namespace Data
}  // namespace Ornal
