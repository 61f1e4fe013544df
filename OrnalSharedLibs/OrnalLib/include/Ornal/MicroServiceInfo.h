#ifndef ORNAL_MICROSERVICEINFO_H
#define ORNAL_MICROSERVICEINFO_H

// One served service as the local service registry knows it: id, URI, name,
// description, port, API versions, privileges and service categories, held
// as typed attributes of a generic service object. The registry client sends
// it in a registration and builds it from the registry's service list.
//
// A value: copies are independent. One thread at a time.

#include "Ornal/Data/AttributeValue.h"
#include "Ornal/Data/GenericObject.h"
#include "Ornal/Data/ServiceBase.h"

#include <Poco/JSON/Object.h>
#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <string>
#include <vector>

namespace Ornal {

class MicroServiceInfo : public Data::GenericObject<Data::ServiceBase> {
public:
    using TextArray = Data::AttributeValueArray<Data::AttributeValueStringable<std::string>>;

    // No attribute set. -1 for a description about to be read from JSON.
    explicit MicroServiceInfo(long id);
    // All eight attributes: "id", "uri" and "name" as given (a non-empty URI
    // must contain the UUID's text, else Poco::DataException "Invalid XObject
    // - URI and UUID mismatch"), "port", "description", and empty
    // "privileges", "serviceCategories" and "versions".
    MicroServiceInfo(const Poco::UUID& id, const Poco::URI& uri, const std::string& name, unsigned short port,
                     const std::string& description);
    // "id" and "uri" when the source has them, then name, port, description
    // and the three lists from the source's getters.
    explicit MicroServiceInfo(const Data::ServiceBase& source);

    // A new description read from json, owned by the caller; null for a null
    // pointer or content that cannot be read (logged at error level).
    static MicroServiceInfo* FromJson(const Poco::JSON::Object::Ptr& json);
    // Fills this description from json: "name", "description" and "port" are
    // required, "id" and "uri" read when present, "privileges" and
    // "serviceCategories" set only from a non-empty array, "versions" always
    // set. False only for a null pointer; content that cannot be converted
    // throws the Poco exception of the conversion.
    bool fromJSON(const Poco::JSON::Object::Ptr& json);

    void setPort(unsigned int port);
    void setDescription(const std::string& text);
    void setPrivileges(const TextArray& privileges);
    void setPrivileges(TextArray&& privileges);
    void setServiceCategories(const TextArray& categories);
    void setServiceCategories(TextArray&& categories);
    void setVersions(const TextArray& versions);
    void setVersions(TextArray&& versions);

    // Text forms of "id" and "uri"; Poco::InvalidAccessException when unset.
    std::string getIdString() const;
    std::string getUriString() const;

    // Empty when unset.
    std::string getDescription() const override;
    // Poco::InvalidAccessException "Attribute port is not set" when unset.
    int getPort() const override;
    // The lists; Poco::InvalidAccessException "attribute <key> is not set"
    // when unset.
    std::vector<std::string> getPrivileges() const override;
    std::vector<std::string> getServiceCategories() const override;
    std::vector<std::string> getVersions() const override;
    const TextArray& getPrivilegesAttribute() const;
    const TextArray& getServiceCategoriesAttribute() const;
    TextArray getVersionsAttribute() const;

    // {"name": <name>, "description": <description>, "resources": {}} with
    // both texts JSON-escaped; built on the first call and kept, so later
    // changes of name or description do not show.
    const std::string& getSpecification() const override;
    // "id" becomes id and "uri" becomes "/" + its text.
    void updateServiceId(const Poco::UUID& id) override;
    // A description serves no resources: always empty.
    std::vector<std::string> getResources() const override;

private:
    const TextArray& textArray(const std::string& key) const;
    void setTextArray(const std::string& key, TextArray&& texts);

    mutable std::string m_specification;
};

}  // namespace Ornal

#endif
