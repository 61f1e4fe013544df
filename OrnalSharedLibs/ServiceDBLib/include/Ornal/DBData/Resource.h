#ifndef ORNAL_DBDATA_RESOURCE_H
#define ORNAL_DBDATA_RESOURCE_H

// A resource of a service: the definition of its elements and the endpoints
// that govern access to them. It belongs to one service (by reference) and
// owns its element definition, which must have been built for it. Built at
// start-up; read on the framework's message worker afterwards.

#include "Ornal/DBData/Element.h"
#include "Ornal/DBData/Endpoint.h"
#include "Ornal/DBData/DescribedRecord.h"
#include "Ornal/DBData/XObjectBase.h"

#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

namespace Ornal {
namespace DBData {

class Service;

class Resource : public XObjectBase, public DescribedRecord {
public:
    explicit Resource(Service& service);
    Resource(const Resource& other) = default;
    // Copies name, UUID, element (shared), description, spec and endpoints of
    // the other resource; the DB id only when this one has none yet (a DB id
    // is set once). The owning service stays this resource's own.
    Resource& operator=(const Resource& other);

    Service& getService() const { return m_service; }

    const Poco::SharedPtr<Element>& getElement() const { return m_element; }
    // An empty pointer changes nothing; an element of another resource is a
    // program error: Poco::BugcheckException "Can not add element with
    // different parent".
    void setElement(const Poco::SharedPtr<Element>& element);

    const std::vector<Endpoint>& getEndpoints() const { return m_endpoints; }
    void setEndpoints(const std::vector<Endpoint>& endpoints) { m_endpoints = endpoints; }
    void setEndpoints(std::vector<Endpoint>&& endpoints) { m_endpoints = std::move(endpoints); }

private:
    Service& m_service;
    Poco::SharedPtr<Element> m_element;
    std::vector<Endpoint> m_endpoints;
};

}  // namespace DBData
}  // namespace Ornal

#endif
