#ifndef ORNAL_SERVICE_DATAACCESS_ELEMENTACCESS_H
#define ORNAL_SERVICE_DATAACCESS_ELEMENTACCESS_H

// One stored object of the data cache presented as a generic element, for
// code written against the generic data model (the services' data
// handlers). Attributes are converted from the stored values when first
// asked for ("id" and "uri" at construction, from the object's UUID and the
// element URI); later changes of the stored values are not seen by
// attributes already converted. Writing JSON resolves object references
// that hold only id, uri and name by selecting the referenced object from
// the data cache.
//
// Shares the stored object; refers to the data cache without owning it.
// Built and used on the framework's message worker within one callback; its
// attribute cache changes inside const calls, so one accessor is never used
// from two threads at once.

#include "Ornal/DBData/XObject.h"

#include "Ornal/Data/AttributeContainer.h"
#include "Ornal/Data/ElementBase.h"
#include "Ornal/Data/XObjectSelectorIf.h"

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Ornal {
namespace Service {
namespace DataAccess {

class ElementAccess : public Data::ElementBase {
public:
    // All three throw Poco::NullPointerException "Invalid XObject pointer" for
    // an empty object and "Invalid JSONDataCache pointer" for a null cache.
    // The URI "/" + service + "/" + resource + "/" + the object's UUID text.
    ElementAccess(const Poco::SharedPtr<DBData::XObject>& object, const std::string& service,
                  const std::string& resource, Data::XObjectSelectorIf* cache);
    // Service and resource from the URI's three path segments, else
    // Poco::InvalidArgumentException "Invalid Element URI".
    ElementAccess(const Poco::SharedPtr<DBData::XObject>& object, const Poco::URI& uri, Data::XObjectSelectorIf* cache);
    // The URI from the object's own "uri" value: none throws
    // Poco::NullPointerException "Missing 'uri' attribute in XObject
    // pointer", an empty one Poco::InvalidAccessException, one that is not
    // text Poco::BadCastException.
    ElementAccess(const Poco::SharedPtr<DBData::XObject>& object, Data::XObjectSelectorIf* cache);

    // Converts all attributes first.
    AttributeMap getAttributes() const override;
    // Converts that attribute first; an empty pointer when the object has no
    // value of that name, or an empty one.
    Poco::SharedPtr<Data::AttributeBase> getAttribute(const std::string& name) const override;
    bool hasValue(const std::string& name) const override;
    // The attributes converted so far.
    std::size_t size() const override;
    const Data::AttributeValueBase* getValue(const std::string& name) const override;
    // The "name" text; empty when there is none (never throws for it).
    std::string getName() const override;
    Poco::UUID getId() const override;
    Poco::URI getUri() const override;
    Poco::SharedPtr<Poco::JSON::Object> toJSON(int level) const override;
    // Resolves only the named attributes' references.
    Poco::SharedPtr<Poco::JSON::Object> toJSON(const std::vector<std::string>& fields) const override;

    const Poco::SharedPtr<DBData::XObject>& getBase() const { return m_object; }

    // Completes object references in the value (each element of an array):
    // a reference holding no more than id, uri and name is replaced by the
    // referenced object selected from the data cache; one that cannot be
    // found is logged and left as it is.
    void checkAndResolveObjRef(Data::AttributeValueBase& value) const;

    void initialiseAttribute(const std::string& name) const;
    void initialiseAttributes() const;

private:
    ElementAccess(const Poco::SharedPtr<DBData::XObject>& object, Data::XObjectSelectorIf* cache, int);
    void setKeys(const Poco::URI& uri);
    // Converts one stored value into the attribute cache.
    void enter(const DBData::AttributeValue& value) const;

    Poco::SharedPtr<DBData::XObject> m_object;
    Data::XObjectSelectorIf* m_cache;
    mutable Data::AttributeContainer m_attributes;
};

}  // namespace DataAccess
}  // namespace Service
}  // namespace Ornal

#endif
