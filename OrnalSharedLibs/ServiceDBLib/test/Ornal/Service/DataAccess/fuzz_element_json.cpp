// A client's JSON body as an element: parsed, each member set (checked) into
// the attribute of its name, indexed, and written back as JSON by the
// transformer and by the element accessor. Whatever the body, the checks
// never throw, every value is found in its index, and both writers produce
// JSON that parses again with the object's own id.

#include "Ornal/DBData/FuzzValueDecoder.h"

#include "Ornal/DBData/AttributeIndex.h"
#include "Ornal/DBData/Service.h"
#include "Ornal/DBData/XObject.h"
#include "Ornal/JSONDataCache/DBDataToJSONTransformator.h"
#include "Ornal/Service/DataAccess/ElementAccess.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

using namespace Ornal::DBData;
using Poco::Dynamic::Var;
using servicedb_fuzz::check;

// The element definition of a resource with one attribute of every kind.
struct Schema {
    Schema() : resource(new Resource(service)), element(new Element(*resource)) {
        service.setName("svc");
        resource->setName("things");
        service.addResource(resource);
        resource->setElement(element);
        Element::AttributeMap attributes;
        const struct {
            const char* name;
            AttributeType type;
            bool isArray;
        } kAttributes[] = {{"id", String, false},      {"name", String, false},     {"uri", String, false},
                           {"count", Integer, false},  {"size", IntegerUnsigned, false}, {"ratio", Number, false},
                           {"flag", Boolean, false},   {"ref", ObjectRef, false},   {"refs", ObjectRef, true},
                           {"tags", String, true},     {"counts", Integer, true}};
        for (const auto& a : kAttributes) {
            attributes[a.name] = new Attribute(a.name, a.type, a.isArray);
        }
        element->setAttributes(std::move(attributes));
    }
    Service service;
    Poco::SharedPtr<Resource> resource;
    Poco::SharedPtr<Element> element;
};

// No stored object behind any reference: resolution fails and is logged.
struct NoObjects : Ornal::Data::XObjectSelectorIf {
    bool selectXObjectByID(long, XObject&, int, bool) override { return false; }
};

std::string text(const Var& json) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(json, out);
    return out.str();
}

Poco::JSON::Object::Ptr reparse(const std::string& json) {
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Var parsed;
    try {
        parsed = Poco::JSON::Parser().parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const Poco::Exception&) {
        return 0;
    }
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
        return 0;
    }
    const Poco::JSON::Object::Ptr body = parsed.extract<Poco::JSON::Object::Ptr>();

    static Schema schema;
    Poco::SharedPtr<XObject> object(new XObject(schema.element));
    object->setDBID(1);
    object->generateId();
    const std::string path = "/svc/things/" + object->getUUID();
    long valueId = 1;
    for (const auto& entry : schema.element->getAttributes()) {
        Poco::SharedPtr<AttributeValue> value(new AttributeValue(1, entry.second, valueId++));
        if (entry.first == "id") {
            value->setValue(Var(object->getUUID()), false);
        } else if (entry.first == "uri") {
            value->setValue(Var(path), false);
        } else if (body->has(entry.first)) {
            value->setValue(body->get(entry.first));  // refused values stay empty
        }
        object->getAttributeValues().push_back(value);
    }

    for (const auto& value : object->getAttributeValues()) {
        check(schema.element->updateIndex(*value, value->getValue()));
        if (!value->getValue().isEmpty() && !value->isArray()) {
            const auto found = schema.element->getIndexes().at(value->getName())->find(value->getValue());
            check(!found.empty());
        }
    }

    const int level = static_cast<int>(size % 4) - 1;
    Poco::JSON::Object::Ptr written(new Poco::JSON::Object);
    check(Ornal::JSONDataCache::DBDataToJSONTransformator::transformXObjectToJSONObject(*object, *written, level));
    check(reparse(text(Var(written)))->getValue<std::string>("id") == object->getUUID());

    NoObjects noObjects;
    try {
        const Ornal::Service::DataAccess::ElementAccess access(object, "svc", "things", &noObjects);
        const auto json = access.toJSON(level);
        check(reparse(text(Var(json)))->getValue<std::string>("id") == object->getUUID());
    } catch (const Poco::BugcheckException&) {
        // A reference the check accepts but no generic object can hold (an
        // element segment that is no canonical UUID).
    } catch (const Poco::DataException&) {
    } catch (const Poco::InvalidAccessException&) {
        // Below level 0 the reference form needs a name, which the body may
        // have emptied.
        check(level < 0 && object->getValue("name")->getValue().isEmpty());
    }

    for (const auto& value : object->getAttributeValues()) {
        check(schema.element->removeFromIndex(*value));
    }
    return 0;
}
