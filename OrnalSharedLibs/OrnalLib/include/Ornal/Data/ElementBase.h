#ifndef ORNAL_DATA_ELEMENTBASE_H
#define ORNAL_DATA_ELEMENTBASE_H

// An element of a resource as a data object: its URI path has the form
// service/resource/UUID, and it knows its service and resource names.

#include "Ornal/Data/XObjectBase.h"

#include <Poco/URI.h>

#include <string>

namespace Ornal {
namespace Data {

class ElementBase : public XObjectBase {
public:
    ElementBase(std::string service, std::string resource, long id);
    explicit ElementBase(long id);
    // Names from the URI's path (initialize); Poco::InvalidArgumentException
    // "Invalid Element URI" unless it has three segments.
    ElementBase(const Poco::URI& uri, long id);
    // Copy (move) of the other's id, then names from its getUri().
    explicit ElementBase(const XObjectBase& other);
    explicit ElementBase(XObjectBase&& other);
    ElementBase(const ElementBase& other) = default;
    ElementBase(ElementBase&& other) = default;
    ElementBase& operator=(const ElementBase& other) = default;
    ElementBase& operator=(ElementBase&& other) = default;

    void initialize(const std::string& service, const std::string& resource);
    // Service and resource from the first two path segments, the UUID text
    // (third segment) into uuidText when given. Nothing changes, with an
    // error log and Poco::InvalidArgumentException "Invalid Element URI",
    // unless the path has exactly three segments.
    void initialize(const Poco::URI& uri, std::string* uuidText);

    const std::string& getServiceName() const { return m_service; }
    const std::string& getResourceName() const { return m_resource; }

protected:
    // The three segments of an element path, with the checks of initialize.
    static void splitElementPath(const Poco::URI& uri, std::string& service, std::string& resource,
                                 std::string& uuidText);

private:
    std::string m_service;
    std::string m_resource;
};

}  // namespace Data
}  // namespace Ornal

#endif
