#ifndef TOLM_SERVICEREGISTRYSERVICE_H
#define TOLM_SERVICEREGISTRYSERVICE_H

// One entry of the registry's service list: a service object that also
// carries the host and path under which the service is reached and whether
// they were resolved. Built by the registry client, then shared read-only;
// no lock.

#include "tolm/TolmService.h"

#include <memory>
#include <string>

namespace tolm {

class JORRIN_EXPORT ServiceRegistryServiceDescriptor : public TolmServiceDescriptor {
public:
    ServiceRegistryServiceDescriptor();
    // The path is derived again from the copied name.
    ServiceRegistryServiceDescriptor(const ServiceRegistryServiceDescriptor& other);
    ServiceRegistryServiceDescriptor& operator=(const ServiceRegistryServiceDescriptor& other);
    // Copies, then leaves the source with set, empty values.
    ServiceRegistryServiceDescriptor(ServiceRegistryServiceDescriptor&& other);
    ServiceRegistryServiceDescriptor& operator=(ServiceRegistryServiceDescriptor&& other);
    ~ServiceRegistryServiceDescriptor() override;

    // null unsets the host.
    void setHost(const std::string* host);
    const tolmutil::Optional<std::string>& getHost() const { return m_host; }
    // The part of uri ahead of the first occurrence of the name (all of uri
    // when it holds no such occurrence, empty for an empty name). Throws
    // std::runtime_error "getValue called on uninitialized Optional" without
    // a name.
    void setPath(const std::string& uri);
    const tolmutil::Optional<std::string>& getPath() const { return m_path; }

    std::shared_ptr<tolmutil::JsonObject> getAsJson() const override;

private:
    void emptyAll();

    tolmutil::Optional<std::string> m_host;
    tolmutil::Optional<std::string> m_path;
};

class JORRIN_EXPORT ServiceRegistryService : public TolmService {
public:
    explicit ServiceRegistryService(std::shared_ptr<tolmutil::JsonObject> json);
    ServiceRegistryService(std::shared_ptr<tolmutil::JsonObject> json, const std::string& defaultHost,
                           std::shared_ptr<tolmutil::StreamingLogger> logger);
    ~ServiceRegistryService() override;

    // The service object's fill, then id, name, uri, port and the path from
    // the uri into the registry descriptor.
    void fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) override;
    // The same, with a warning for a missing port, and the default host.
    void fillFromJson(std::shared_ptr<tolmutil::JsonObject> json, const std::string& defaultHost,
                      std::shared_ptr<tolmutil::StreamingLogger> logger);

    const tolmutil::Optional<std::string>& getHost() const { return m_registryDescriptor.getHost(); }
    void setHost(const std::string* host) { m_registryDescriptor.setHost(host); }
    void setPort(unsigned short port);
    bool isResolved() const { return m_resolved; }
    void setResolved(bool resolved) { m_resolved = resolved; }
    tolmutil::Optional<std::string> getPath() const { return m_registryDescriptor.getPath(); }
    void setPath(const std::string& uri) { m_registryDescriptor.setPath(uri); }
    // Resolved flag, name, port and host.
    bool operator==(const ServiceRegistryService& other) const;
    ServiceRegistryServiceDescriptor getServiceDescriptor() const { return m_registryDescriptor; }

private:
    void fillRegistry(const std::shared_ptr<tolmutil::JsonObject>& json, tolmutil::StreamingLogger* logger);

    ServiceRegistryServiceDescriptor m_registryDescriptor;
    bool m_resolved = false;
};

}  // namespace tolm

#endif
