#ifndef ORNAL_DATA_SERVICEBASE_H
#define ORNAL_DATA_SERVICEBASE_H

// A service description as a data object: the attribute names of a service
// and the operations the service registry client implements over them.

#include "Ornal/Data/XObjectBase.h"

#include <Poco/UUID.h>

#include <string>
#include <vector>

namespace Ornal {
namespace Data {

class ServiceBase : public XObjectBase {
public:
    static const std::string KEY_PORT;
    static const std::string KEY_VERSIONS;
    static const std::string KEY_SERVICE_CATEGORIES;
    static const std::string KEY_PRIVILEGES;
    static const std::string KEY_DESCRIPTION;

    explicit ServiceBase(long id) : XObjectBase(id) {}
    explicit ServiceBase(const XObjectBase& other) : XObjectBase(other) {}
    explicit ServiceBase(XObjectBase&& other) : XObjectBase(std::move(other)) {}

    virtual std::vector<std::string> getPrivileges() const = 0;
    virtual std::vector<std::string> getServiceCategories() const = 0;
    virtual std::vector<std::string> getVersions() const = 0;
    virtual std::string getDescription() const = 0;
    virtual int getPort() const = 0;
    virtual const std::string& getSpecification() const = 0;
    virtual void updateServiceId(const Poco::UUID& id) = 0;
    // A list holding getPort() alone.
    virtual std::vector<int> getAllPorts() const;
    // The only service description of the system serves no resources here.
    virtual std::vector<std::string> getResources() const = 0;
};

}  // namespace Data
}  // namespace Ornal

#endif
