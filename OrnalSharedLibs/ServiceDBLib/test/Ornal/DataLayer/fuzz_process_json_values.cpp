// Random JSON bodies into the input processor, in every context, against an
// element with one attribute of every type, single and array. Whatever the
// body, the call answers one of the results and throws nothing but Poco
// exceptions of the data model; what it hands on are values of the element.

#include "Ornal/DataLayer/JSONInputProcessor.h"

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/Element.h"
#include "Ornal/DBData/Resource.h"
#include "Ornal/DBData/Service.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace Ornal::DBData;
using Ornal::DataLayer::JSONExtractionMap_t;
using Ornal::DataLayer::JSONProcessingContext;
using Ornal::DataLayer::JSONProcessingData;
using Ornal::Mapping::OperationResult;

// Stands in for the derived class and checks what the base hands over. A broken rule ends in
// std::abort, which the fuzzer reports as a crash and which the catch block in the entry point
// cannot swallow.
class Processor : public Ornal::DataLayer::JSONInputProcessor {
public:
    explicit Processor(XObject& object) : m_object(object) {}
    OperationResult::Enum processAttributeValues(JSONProcessingContext::Enum context, const std::string& service,
                                                 const std::string& resource, XObject& object,
                                                 Poco::SharedPtr<JSONExtractionMap_t> changes) override {
        JSONProcessingData data;
        data.pExtractionMap = changes;
        return processAttributeValues(context, service, resource, object, data);
    }
    OperationResult::Enum processAttributeValues(JSONProcessingContext::Enum, const std::string&, const std::string&,
                                                 XObject& object, JSONProcessingData& data) override {
        for (const auto& entry : *data.pExtractionMap) {
            // Each entry must be present and must be the very value the object holds under that
            // name. A detached copy with equal content would fail, since the pointers are
            // compared.
            if (entry.second.isNull() || object.getValue(entry.first) != entry.second) {
                std::abort();
            }
        }
        return OperationResult::ObjectUpdated;
    }
    Poco::SharedPtr<XObject> resolveObjectReferenceByDbId(const long& id) override {
        // Only the object's own id, 5 in this run, resolves. It gives a heap copy because the
        // shared pointer deletes what it owns, and the original lives on the caller's stack.
        return id == m_object.getDBID() ? Poco::SharedPtr<XObject>(new XObject(m_object)) : nullptr;
    }

private:
    // Not owned: the object has to outlive the processor, so it is declared first in the entry
    // point.
    XObject& m_object;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The schema is built on the first input and reused for all later ones. The service comes
    // first because the resource is constructed from it.
    static Service service;
    static Poco::SharedPtr<Resource> resource = [] {
        Poco::SharedPtr<Resource> made(new Resource(service));
        made->setName("r");
        Poco::SharedPtr<Element> element(new Element(*made));
        element->setName("e");
        element->setDBID(1);
        Element::AttributeMap attributes;
        const char* const names[] = {"s", "i", "n", "b", "r", "u"};
        // Each type number from 0 to 5 gets a single attribute and an array one with an added "s",
        // such as "i" and "is". With the three names below that makes 15 attributes.
        for (std::uint32_t type = 0; type < 6; ++type) {
            attributes[names[type]] = new Attribute(names[type], static_cast<AttributeType>(type), false);
            attributes[std::string(names[type]) + "s"] = new Attribute(std::string(names[type]) + "s",
                                                                      static_cast<AttributeType>(type), true);
        }
        for (const char* name : {"id", "name", "uri"}) {
            attributes[name] = new Attribute(name, String, false);
        }
        element->setAttributes(attributes);
        made->setElement(element);
        return made;
    }();

    // The first byte picks the context and the rest is the JSON text, so a first byte of 6 selects
    // context 2.
    const auto context = static_cast<JSONProcessingContext::Enum>(data[0] % 4);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Poco::JSON::Object::Ptr body;
    try {
        body = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        // Text that does not parse, or parses to something other than an object, such as "[1]",
        // never reaches the processor.
        return 0;
    }
    XObject object(resource->getElement());
    object.setDBID(5);
    object.generateId();
    long valueId = 1;
    // The object is new for each input and gets one value per attribute, with ids counted from 1,
    // so nothing stored by an earlier body influences this one.
    for (const auto& entry : resource->getElement()->getAttributes()) {
        object.getAttributeValues().push_back(new AttributeValue(5, entry.second, valueId++));
    }
    Processor processor(object);
    try {
        const OperationResult::Enum result = processor.processJSONValues(context, "s", "r", object, body.get());
        // The processor above always answers ObjectUpdated, so any result outside these three,
        // ObjectProcessed included, must have come from the base and is treated as a failure.
        if (result != OperationResult::ErrorOnUpdate && result != OperationResult::ObjectUpdated &&
            result != OperationResult::ObjectUnchanged) {
            std::abort();
        }
    } catch (const Poco::Exception&) {
        // Conversions of the data model report some refusals this way.
    }
    return 0;
}
