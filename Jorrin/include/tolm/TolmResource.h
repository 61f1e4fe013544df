#ifndef TOLM_TOLMRESOURCE_H
#define TOLM_TOLMRESOURCE_H

// A resource of a Tolm service: its descriptor, and the object of a resource
// entry read from a server. No lock.

#include "tolm/IXObject.h"
#include "tolm/XObjectDescriptor.h"

#include <memory>
#include <string>

namespace tolm {

class JORRIN_EXPORT TolmResourceDescriptor : public XObjectDescriptor {
public:
    TolmResourceDescriptor(const std::string& service, const std::string& resource);
    explicit TolmResourceDescriptor(const std::string& service);
    std::shared_ptr<tolmutil::JsonObject> getAsJson() const override;
};

class JORRIN_EXPORT TolmResource : public IXObject {
public:
    TolmResource(const std::string& service, const std::string& resource);
    // json must not be empty; the JSON layer's errors pass on.
    TolmResource(std::shared_ptr<tolmutil::JsonObject> json, const std::string& service, const std::string& resource);
    ~TolmResource() override;

    const tolmutil::Optional<std::string>& getId() const override { return m_descriptor.getId(); }
    const tolmutil::Optional<std::string>& getUri() const override { return m_descriptor.getUri(); }
    const tolmutil::Optional<std::string>& getName() const override { return m_descriptor.getName(); }
    // "name", then the id from "uri" and the uri, then an explicit "id".
    void fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) override;
    const TolmResourceDescriptor& getDescriptor() const { return m_descriptor; }

private:
    TolmResourceDescriptor m_descriptor;
};

}  // namespace tolm

#endif
