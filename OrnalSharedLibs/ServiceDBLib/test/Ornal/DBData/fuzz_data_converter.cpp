// Random stored values through the data converter: every attribute type,
// single and array values, the "id"/"uri" names, references of every form
// and whole stored objects. Single values convert or give null; arrays and
// whole objects convert or throw a Poco exception; nothing else may happen,
// and what converts has the name, owner and array flag it was given.

#include "Ornal/DBData/FuzzValueDecoder.h"

#include "Ornal/DBData/OrnalDataConverter.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using servicedb_fuzz::check;

const char* const kNames[] = {"id", "uri", "name", "token"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Ornal::DBData;
    servicedb_fuzz::ByteReader in(data, size);
    XObject object(nullptr);
    object.setDBID(in.number<std::int16_t>());
    if (in.byte() % 4 != 0) {
        object.generateId();
    }
    long valueId = 1;
    while (!in.done()) {
        const auto type = static_cast<AttributeType>(in.byte() % 8);
        const std::string name = kNames[in.byte() % 4];
        const bool isArray = in.byte() % 3 == 0;
        Poco::SharedPtr<AttributeValue> value(new AttributeValue(object.getDBID(), new Attribute(name, type, isArray), valueId++));
        value->setValue(servicedb_fuzz::decodeValue(in), false);
        object.getAttributeValues().push_back(value);
        try {
            std::unique_ptr<Ornal::Data::AttributeBase> attribute(OrnalDataConverter::createAttribute(7, *value));
            if (attribute) {
                check(attribute->getName() == name);
                check(attribute->getOwnerId() == 7);
                check(attribute->isArray() == isArray);
                check(attribute->getValueBase() != nullptr);
                check(attribute->isXObjReference() == (type == ObjectRef));
            } else {
                check(!isArray || value->getValue().isEmpty() || type > IntegerUnsigned ||
                      value->getValue().extract<AttributeValue::ListPtr>().isNull());
            }
        } catch (const Poco::Exception&) {
            check(isArray);
        }
    }
    if (object.getUUID().empty() || object.getAttributeValues().empty()) {
        return 0;
    }
    // The stored object's own "uri" value, right or wrong, decides the check.
    try {
        const auto generic = OrnalDataConverter::createXObjectGeneric(object);
        check(generic.id() == object.getDBID());
        check(generic.getUri().getPath().find(generic.getId().toString()) != std::string::npos);
    } catch (const Poco::Exception&) {
    }
    return 0;
}
