/*
 * Ties a resource to its service and lets in only an element created for this very resource.
 */
#include "Ornal/DBData/Resource.h"

#include <Poco/Bugcheck.h>

namespace Ornal {
namespace DBData {

Resource::Resource(Service& service) : m_service(service) {}

Resource& Resource::operator=(const Resource& other) {
    // m_service is not assigned: the target stays with its own service and takes over just the
    // described content.
    if (this != &other) {
        m_name = other.m_name;
        m_id = other.m_id;
        setDBID(other.getDBID());
        m_element = other.m_element;
        DescribedRecord::operator=(other);
        m_endpoints = other.m_endpoints;
    }
    return *this;
}

void Resource::setElement(const Poco::SharedPtr<Element>& element) {
    if (element.isNull()) {
        return;
    }
    if (&element->getResource() != this) {
        poco_bugcheck_msg("Can not add element with different parent");
    }
    m_element = element;
}

}  // namespace DBData
}  // namespace Ornal
