#ifndef TOLM_TOLMSERVICEDESCRIPTOR_H
#define TOLM_TOLMSERVICEDESCRIPTOR_H

// The descriptor of a Tolm service entry: the object descriptor plus port,
// description, categories, privileges and versions. A value; no lock.

#include "tolm/XObjectDescriptor.h"

#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT TolmServiceDescriptor : public XObjectDescriptor {
public:
    TolmServiceDescriptor();
    explicit TolmServiceDescriptor(const std::string& serviceName);
    TolmServiceDescriptor(const TolmServiceDescriptor& other);
    TolmServiceDescriptor& operator=(const TolmServiceDescriptor& other);
    // Copies, then leaves the source with set, empty values (id, name, uri,
    // description "", port 0, empty lists).
    TolmServiceDescriptor(TolmServiceDescriptor&& other);
    // Takes over id, name, uri and the five service fields; the rest of the
    // target stays. The source is left as after a move construction.
    TolmServiceDescriptor& operator=(TolmServiceDescriptor&& other);
    ~TolmServiceDescriptor() override;

    void setPort(unsigned short port) { m_port.setValue(port); }
    void setDescription(const std::string& description);
    void setServiceCategories(const std::vector<std::string>& categories);
    void setPrivileges(const std::vector<std::string>& privileges);
    void setVersions(const std::vector<std::string>& versions);

    const tolmutil::Optional<unsigned short>& getPort() const { return m_port; }
    const tolmutil::Optional<std::string>& getDescription() const { return m_description; }
    const tolmutil::Optional<std::vector<std::string>>& getServiceCategories() const { return m_serviceCategories; }
    const tolmutil::Optional<std::vector<std::string>>& getPrivileges() const { return m_privileges; }
    const tolmutil::Optional<std::vector<std::string>>& getVersions() const { return m_versions; }

    // The object descriptor's JSON plus "port" when set.
    std::shared_ptr<tolmutil::JsonObject> getAsJson() const override;

protected:
    // Gives id, name, uri and the five fields set, empty values.
    void emptyServiceFields();

private:
    tolmutil::Optional<unsigned short> m_port;
    tolmutil::Optional<std::string> m_description;
    tolmutil::Optional<std::vector<std::string>> m_serviceCategories;
    tolmutil::Optional<std::vector<std::string>> m_privileges;
    tolmutil::Optional<std::vector<std::string>> m_versions;
};

}  // namespace tolm

#endif
