#ifndef ORNAL_DBDATA_SERVICE_H
#define ORNAL_DBDATA_SERVICE_H

// A served service: its resources by name, description, TCP port, lists of
// privileges, categories and interface versions, and its specification text.
// Built once at start-up by the service collection; afterwards the data cache
// reads it on the framework's message worker and changes only its UUID (the
// id the service registry assigns).

#include "Ornal/DBData/Resource.h"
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

class Service : public XObjectBase {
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

    const std::string& getDescription() const { return m_description; }
    void setDescription(const std::string& description) { m_description = description; }
    void setDescription(std::string&& description) { m_description = std::move(description); }
    void setDescription(const char* description) { m_description = description; }

    const std::string& getSpec() const { return m_spec; }
    void setSpec(const std::string& spec) { m_spec = spec; }
    void setSpec(std::string&& spec) { m_spec = std::move(spec); }
    void setSpec(const char* spec) { m_spec = spec; }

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
    std::string m_description;
    unsigned short m_port = 0;
    _ServiceVisibility m_visibility = 0;
    TextList m_privileges;
    TextList m_serviceCategories;
    TextList m_versions;
    std::string m_spec;
};

}  // namespace DBData
}  // namespace Ornal

#endif
