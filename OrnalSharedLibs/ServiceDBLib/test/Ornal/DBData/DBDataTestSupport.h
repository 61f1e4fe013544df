#ifndef ORNAL_TEST_DBDATATESTSUPPORT_H
#define ORNAL_TEST_DBDATATESTSUPPORT_H

// Fixtures of the data model's tests: a service with one resource and its
// element built as the service collection builds them, stored objects of
// that element, and a small stand-in for the data cache above this library
// (store, element register and indexes kept in step as the data cache keeps
// them, and the selection by DB id with references resolved to a depth).

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/Element.h"
#include "Ornal/DBData/Service.h"
#include "Ornal/DBData/XObject.h"
#include "Ornal/DBData/XObjectCache.h"

#include "Ornal/Data/XObjectSelectorIf.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

namespace servicedb_test {

struct AttributeSpec {
    std::string name;
    Ornal::DBData::AttributeType type;
    bool isArray;
};

struct Schema {
    Poco::SharedPtr<Ornal::DBData::Service> service;
    Poco::SharedPtr<Ornal::DBData::Resource> resource;
    Poco::SharedPtr<Ornal::DBData::Element> element;

    Poco::SharedPtr<Ornal::DBData::Attribute> attribute(const std::string& name) const;
    // "/" + service + "/" + resource + "/" + uuid.
    std::string pathOf(const std::string& uuid) const;
};

// The default attributes id, name and uri (texts) plus the given ones.
Schema makeSchema(const std::string& service, const std::string& resource, const std::vector<AttributeSpec>& attributes);

// A new object of the schema's element with DB id dbId and the UUID (a new
// random one when empty): one value per attribute in name order, value DB
// ids from 1, "id" and "uri" set, the others empty.
Poco::SharedPtr<Ornal::DBData::XObject> makeObject(const Schema& schema, long dbId, const std::string& uuid = "");

// Sets a value of the object by attribute name (checked unless told not to);
// the result of the set.
bool setValue(Ornal::DBData::XObject& object, const std::string& name, const Poco::Dynamic::Var& value,
              bool check = true);

// The lines a Python script prints (the reference the tests compare with).
std::vector<std::string> pythonLines(const std::string& script);

// What the data cache does with its store, the element register and the
// indexes, in its order, and its selection of objects with their references
// resolved. References are stored as the referenced object's UUID text.
class TestDataCache : public Ornal::Data::XObjectSelectorIf {
public:
    // Indexes the values, stores a copy, registers it; false (nothing
    // changed) when the store holds its DB id or UUID already.
    bool insert(const Ornal::DBData::XObject& object);
    // A checked set on the stored object, then the index; false leaves both.
    bool update(long dbId, const std::string& name, const Poco::Dynamic::Var& value);
    // Empties the stored value, then takes it out of its index.
    bool clearValue(long dbId, const std::string& name);
    // Out of the indexes, the store and the register.
    bool remove(long dbId);

    bool selectXObjectByID(long id, Ornal::DBData::XObject& object, int depth, bool unused) override;

    Ornal::DBData::XObjectCache& store() { return m_store; }
    int selections() const { return m_selections; }

private:
    void resolve(Ornal::DBData::XObject& object, int depth);

    Ornal::DBData::XObjectCache m_store;
    int m_selections = 0;
};

}  // namespace servicedb_test

#endif
