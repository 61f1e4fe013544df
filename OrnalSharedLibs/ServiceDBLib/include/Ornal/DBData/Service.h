#ifndef ORNAL_DBDATA_SERVICE_H
#define ORNAL_DBDATA_SERVICE_H

// A served service: its resources by name, description, TCP port, lists of
// privileges, categories and interface versions, and its "spec" text.
// Built once at start-up by the service collection; afterwards the data cache
// reads it on the framework's message worker and changes only its UUID (the
// id the service registry assigns), on the registering threads: see
// JSONDataCache.h for where the UUID may be read then.

#include "Ornal/DBData/Resource.h"
#include "Ornal/DBData/DescribedRecord.h"
#include "Ornal/DBData/XObjectBase.h"

#include <Poco/SharedPtr.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Ornal {
namespace DBData {

// Set and read by nothing in the program; kept with the service description.
typedef std::uint32_t _ServiceVisibility;

class Service : public XObjectBase, public DescribedRecord {
public:
    using ResourceMap = std::map<std::string, Poco::SharedPtr<Resource>>;
    using TextList = std::vector<std::string>;
    using SharedTextList = std::vector<Poco::SharedPtr<std::string>>;

    Service() = default;

    const ResourceMap& getResources() const { return m_resources; }
    // Exact, case-sensitive name; an empty pointer when absent.
    Poco::SharedPtr<Resource> getResource(const std::string& name) const;
    // An empty pointer changes nothing; a resource of another service is a
    // program error (Poco::BugcheckException "Can not add resource with
    // different parent"); a second resource of a name already held is dropped.
    void addResource(const Poco::SharedPtr<Resource>& resource);

    unsigned short getPort() const { return m_port; }
    void setPort(unsigned short port) { m_port = port; }

    _ServiceVisibility getVisibility() const { return m_visibility; }
    void setVisibility(_ServiceVisibility& visibility) { m_visibility = visibility; }

    // The list setters from shared pointers throw Poco::NullPointerException
    // for an empty pointer and keep the previous list.
    const TextList& getPrivileges() const { return m_privileges; }
    void setPrivileges(TextList&& privileges) { m_privileges = std::move(privileges); }
    void setPrivileges(const TextList& privileges) { m_privileges = privileges; }
    void setPrivileges(const SharedTextList& privileges);

    const TextList& getServiceCategories() const { return m_serviceCategories; }
    // Always true.
    bool setServiceCategories(TextList&& categories);
    bool setServiceCategories(const TextList& categories);
    bool setServiceCategories(const SharedTextList& categories);

    const TextList& getVersions() const { return m_versions; }
    void setVersions(TextList&& versions) { m_versions = std::move(versions); }
    void setVersions(const TextList& versions) { m_versions = versions; }
    void setVersions(const SharedTextList& versions);

private:
    ResourceMap m_resources;
    unsigned short m_port = 0;
    _ServiceVisibility m_visibility = 0;
    TextList m_privileges;
    TextList m_serviceCategories;
    TextList m_versions;
};

}  // namespace DBData
}  // namespace Ornal

#endif
