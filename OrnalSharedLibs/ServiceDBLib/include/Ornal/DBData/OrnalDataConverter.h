#ifndef ORNAL_DBDATA_ORNALDATACONVERTER_H
#define ORNAL_DBDATA_ORNALDATACONVERTER_H

// Turns what the data cache stores (a stored object, its values) into the
// generic data model: one generic attribute per stored value, typed by the
// attribute type ("id" and "uri" texts as UUID and URI values), arrays as
// arrays of that value class, object references as generic objects (a
// resolved reference as the full referenced object, any other as a reference
// holding only id, uri and name, with id -1). Static operations only; the
// callers run on the framework's message worker.

#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/XObject.h"

#include "Ornal/Data/Attribute.h"
#include "Ornal/Data/GenericObject.h"

#include <Poco/Dynamic/Var.h>

namespace Ornal {
namespace DBData {

class OrnalDataConverter {
public:
    OrnalDataConverter() = delete;

    // A new attribute (owned by the caller) for the stored value, carrying
    // ownerId and the value's name; null when the value has no definition,
    // is empty, cannot be converted (single values), or its type is none of
    // the six. An array that cannot be converted throws its Poco exception.
    static Data::AttributeBase* createAttribute(long ownerId, const AttributeValue& value);

    // One value class V: Data::AttributeValueStringable of Poco::UUID,
    // Poco::URI or std::string, Data::AttributeValueInteger,
    // ...IntegerUnsigned, ...Number, ...Boolean, or
    // Data::AttributeValueObject<Data::GenericObject<Data::XObjectBase>>.
    template <class V>
    static Data::AttributeBase* createAttribute(long ownerId, const AttributeValue& value);

    // The whole stored object, with its DB id as id. Its "uri" path must
    // contain the canonical text of its "id" (Poco::DataException "Invalid
    // XObject - URI and UUID mismatch"); an attribute that cannot be
    // converted raises Poco::DataException "Failed to convert XObject
    // attribute <name>".
    static Data::GenericObject<Data::XObjectBase> createXObjectGeneric(const XObject& object);

    // One object reference.
    template <class O>
    static O extractValue(const Poco::Dynamic::Var& value);
};

template <>
Data::GenericObject<Data::XObjectBase> OrnalDataConverter::extractValue<Data::GenericObject<Data::XObjectBase>>(
    const Poco::Dynamic::Var& value);

}  // namespace DBData
}  // namespace Ornal

#endif
