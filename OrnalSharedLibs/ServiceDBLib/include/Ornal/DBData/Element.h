#ifndef ORNAL_DBDATA_ELEMENT_H
#define ORNAL_DBDATA_ELEMENT_H

// The definition of the elements of one resource: name, attribute
// definitions, one index per attribute, the endpoints, and the register of
// the stored objects that are elements of the resource (DB id and UUID; the
// objects themselves live in the data cache's object store).
//
// The data cache keeps register and indexes in step with its store: a new
// object's values are indexed, the object stored, then registered; a changed
// value is changed, then re-indexed; an emptied value is emptied, then taken
// out of its index; a deleted object's values leave the indexes, the object
// the store, then the register. No lock of its own: used on the framework's
// message worker; each index has its own mutex.

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/Endpoint.h"
#include "Ornal/DBData/IAttributeIndex.h"
#include "Ornal/DBData/UUID.h"
#include "Ornal/DBData/aDBTableEntry.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/SharedPtr.h>
#include <Poco/UUID.h>

#include <map>
#include <string>
#include <vector>

namespace Ornal {
namespace DBData {

class AttributeValue;
class Resource;
class XObject;

class Element : public aDBTableEntry {
public:
    using AttributeMap = std::map<std::string, Poco::SharedPtr<Attribute>>;
    using IndexMap = std::map<std::string, Poco::SharedPtr<IAttributeIndex>>;

    explicit Element(Resource& resource);

    Resource& getResource() const { return m_resource; }
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    void setName(const char* name) { m_name = name; }

    const std::vector<Endpoint>& getEndpoints() const { return m_endpoints; }
    void setEndpoints(const std::vector<Endpoint>& endpoints) { m_endpoints = endpoints; }
    void setEndpoints(std::vector<Endpoint>&& endpoints) { m_endpoints = std::move(endpoints); }

    const AttributeMap& getAttributes() const { return m_attributes; }
    // Replaces the definitions and rebuilds one empty index per attribute
    // (an array index for array attributes). A null definition is a program
    // error (Poco::BugcheckException).
    void setAttributes(const AttributeMap& attributes);
    void setAttributes(AttributeMap&& attributes);
    const IndexMap& getIndexes() const { return m_indexes; }

    bool hasXObject(const long& dbId) const { return m_byDbId.count(dbId) != 0; }
    // The DB id registered for the UUID, or -1.
    long getXObjectId(const Poco::UUID& uuid) const;
    long getXObjectId(const UUID& uuid) const;
    // Poco::SyntaxException for a text that is neither empty nor a UUID; the
    // empty text looks up the null UUID.
    long getXObjectId(const std::string& text) const;
    // DB id to UUID, ascending by DB id.
    const std::map<long, Poco::UUID>& getXObjectIds() const { return m_byDbId; }
    // Every registered DB id, in ascending order of the objects' UUIDs.
    std::vector<long> getAllXObjectIds() const;

    // Refuses (warning, false) an object without DB id and one whose DB id
    // or UUID is registered already.
    bool addXObject(const XObject& object);
    void removeXObject(const long& dbId);

    // The index of the value's attribute: false when there is none,
    // otherwise its update/remove result.
    bool updateIndex(const AttributeValue& value, const Poco::Dynamic::Var& newValue);
    bool removeFromIndex(const AttributeValue& value);

private:
    IAttributeIndex* indexOf(const AttributeValue& value);

    std::string m_name;
    Resource& m_resource;
    std::map<Poco::UUID, long> m_byUuid;
    std::map<long, Poco::UUID> m_byDbId;
    AttributeMap m_attributes;
    IndexMap m_indexes;
    std::vector<Endpoint> m_endpoints;
};

}  // namespace DBData
}  // namespace Ornal

#endif
