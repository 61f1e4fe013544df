#ifndef TOLM_TOLMSERVICE_H
#define TOLM_TOLMSERVICE_H

// The typed object of a service entry: the typed descriptor (identity only)
// and the complete service descriptor with port, description, categories,
// privileges and versions. Filled by the thread that creates it, then only
// read; no lock.

#include "tolm/TolmServiceDescriptor.h"
#include "tolm/XObject.h"
#include "tolmutil/StreamingLogger.h"

#include <memory>
#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT TolmService : public XObject<TolmServiceDescriptor> {
public:
    TolmService();
    explicit TolmService(std::shared_ptr<tolmutil::JsonObject> json);
    // The service name survives the fill; name stands until the JSON
    // object's "name" replaces it.
    TolmService(std::shared_ptr<tolmutil::JsonObject> json, const std::string& serviceName, const std::string& name);
    TolmService(std::shared_ptr<tolmutil::JsonObject> json, std::shared_ptr<tolmutil::StreamingLogger> logger);
    ~TolmService() override;

    // The identity, then "port", "description", "serviceCategories",
    // "privileges" and "versions" where present. A port outside 0 to 65535
    // stays unset, with a warning. The JSON layer's errors pass on.
    void fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) override;
    // The same, with a debug line and a warning for each missing key; logger
    // must not be empty.
    void fillFromJson(std::shared_ptr<tolmutil::JsonObject> json, std::shared_ptr<tolmutil::StreamingLogger> logger);

    const tolmutil::Optional<unsigned short>& getPort() const { return m_serviceDescriptor.getPort(); }
    const tolmutil::Optional<std::string>& getDescription() const { return m_serviceDescriptor.getDescription(); }
    const tolmutil::Optional<std::vector<std::string>>& getServiceCategories() const {
        return m_serviceDescriptor.getServiceCategories();
    }
    const tolmutil::Optional<std::vector<std::string>>& getPrivileges() const {
        return m_serviceDescriptor.getPrivileges();
    }
    const tolmutil::Optional<std::vector<std::string>>& getVersions() const {
        return m_serviceDescriptor.getVersions();
    }
    TolmServiceDescriptor getDescriptor() const override { return m_serviceDescriptor; }

    // Name, port, versions, categories, description and privileges.
    bool operator==(const TolmService& other) const;

    // The port of a JSON entry, unset (with a warning to logger, or to the
    // default factory's "TolmService" logger) when it is no 16-bit port.
    static tolmutil::Optional<unsigned short> portFromJson(const tolmutil::JsonObject& json,
                                                           tolmutil::ILogger* logger);

protected:
    TolmServiceDescriptor m_serviceDescriptor;

private:
    void fill(const std::shared_ptr<tolmutil::JsonObject>& json, tolmutil::StreamingLogger* logger);
};

}  // namespace tolm

#endif
