/*
 * Turns stored attribute values and objects into the types of the Data namespace.
 * createXObjectGeneric() walks an object's stored values, the plain createAttribute() picks a
 * value class from the definition, and the template overload converts through ElementRule. Object
 * references pass through extractValue(), which calls createXObjectGeneric() again, so nested
 * objects are converted recursively. A single value that cannot be converted gives a null pointer
 * and a bad array element throws; createXObjectGeneric() turns both into a DataException.
 */
#include "Ornal/DBData/OrnalDataConverter.h"

#include "Ornal/DBData/Attribute.h"

#include "Ornal/Command/UrlPath.h"
#include "Ornal/Data/AttributeValueObject.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <cmath>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Ornal {
namespace DBData {

namespace {

using Poco::Dynamic::Var;
using Object = Data::GenericObject<Data::XObjectBase>;
using ObjectValue = Data::AttributeValueObject<Object>;

// How one stored value, or one element of a stored array, becomes the
// native value of the value class V.
template <class V>
struct ElementRule;

// extract() demands that the stored value is a std::string and throws for another type; text that
// is no UUID throws as well.
template <>
struct ElementRule<Data::AttributeValueStringable<Poco::UUID>> {
    static Poco::UUID convert(const Var& value) { return Poco::UUID(value.extract<std::string>()); }
};

template <>
struct ElementRule<Data::AttributeValueStringable<Poco::URI>> {
    static Poco::URI convert(const Var& value) { return Poco::URI(value.extract<std::string>()); }
};

// Uses convert() and not extract(), so a stored number is accepted and written as text.
template <>
struct ElementRule<Data::AttributeValueStringable<std::string>> {
    static std::string convert(const Var& value) { return value.convert<std::string>(); }
};

// Poco's range check lets a NaN through to a cast whose result is undefined;
// a NaN is no integer, so it fails like any value out of range.
template <class T>
T integerOf(const Var& value) {
    // Only floating-point values need the test; integers and texts go straight to convert().
    if (value.isNumeric() && !value.isInteger() && std::isnan(value.convert<double>())) {
        throw Poco::RangeException("Value is not a number.");
    }
    return value.convert<T>();
}

template <>
struct ElementRule<Data::AttributeValueInteger> {
    static long convert(const Var& value) { return integerOf<long>(value); }
};

template <>
struct ElementRule<Data::AttributeValueIntegerUnsigned> {
    static unsigned long convert(const Var& value) { return integerOf<unsigned long>(value); }
};

template <>
struct ElementRule<Data::AttributeValueNumber> {
    static double convert(const Var& value) { return value.convert<double>(); }
};

template <>
struct ElementRule<Data::AttributeValueBoolean> {
    static bool convert(const Var& value) { return value.convert<bool>(); }
};

template <>
struct ElementRule<ObjectValue> {
    static Object convert(const Var& value) { return OrnalDataConverter::extractValue<Object>(value); }
};

}  // namespace

// The caller takes ownership of the returned attribute. Null stands for a missing definition, an
// empty value, a null list or a single value that failed to convert.
template <class V>
Data::AttributeBase* OrnalDataConverter::createAttribute(long ownerId, const AttributeValue& value) {
    const Poco::SharedPtr<Attribute>& definition = value.getAttribute();
    if (definition.isNull() || value.getValue().isEmpty()) {
        return nullptr;
    }
    const std::string& name = definition->getName();
    if (!definition->isArray()) {
        try {
            return new Data::Attribute<V>(ownerId, name, V(ElementRule<V>::convert(value.getValue())));
        } catch (const Poco::Exception&) {
            return nullptr;
        }
    }
    // Arrays: the first element that cannot be converted ends the conversion
    // with its exception.
    const AttributeValue::ListPtr& list = value.getValue().extract<AttributeValue::ListPtr>();
    // A null list gives no attribute, whereas a list without elements gives one holding an empty
    // array.
    if (list.isNull()) {
        return nullptr;
    }
    // The elements are collected before the attribute is allocated, so an exception from one of
    // them leaves no half-built attribute behind.
    std::vector<V> elements;
    elements.reserve(list->size());
    for (const Var& element : *list) {
        elements.emplace_back(ElementRule<V>::convert(element));
    }
    return new Data::Attribute<Data::AttributeValueArray<V>>(ownerId, name,
                                                             Data::AttributeValueArray<V>(std::move(elements)));
}

// The template body lives in this source file, so other files can link only against the value
// classes instantiated here. A new value class needs its own line.
template Data::AttributeBase* OrnalDataConverter::createAttribute<Data::AttributeValueStringable<Poco::UUID>>(
    long, const AttributeValue&);
template Data::AttributeBase* OrnalDataConverter::createAttribute<Data::AttributeValueStringable<Poco::URI>>(
    long, const AttributeValue&);
template Data::AttributeBase* OrnalDataConverter::createAttribute<Data::AttributeValueStringable<std::string>>(
    long, const AttributeValue&);
template Data::AttributeBase* OrnalDataConverter::createAttribute<Data::AttributeValueInteger>(long,
                                                                                               const AttributeValue&);
template Data::AttributeBase* OrnalDataConverter::createAttribute<Data::AttributeValueIntegerUnsigned>(
    long, const AttributeValue&);
template Data::AttributeBase* OrnalDataConverter::createAttribute<Data::AttributeValueNumber>(long,
                                                                                              const AttributeValue&);
template Data::AttributeBase* OrnalDataConverter::createAttribute<Data::AttributeValueBoolean>(long,
                                                                                               const AttributeValue&);
template Data::AttributeBase* OrnalDataConverter::createAttribute<ObjectValue>(long, const AttributeValue&);

// Chooses the value class; the template overload then decides between a single value and an array.
Data::AttributeBase* OrnalDataConverter::createAttribute(long ownerId, const AttributeValue& value) {
    const Poco::SharedPtr<Attribute>& definition = value.getAttribute();
    if (definition.isNull()) {
        return nullptr;
    }
    switch (definition->getType()) {
    case String:
        // Id and URI are stored as type String and are told apart by attribute name, so that they
        // get their native classes.
        if (definition->getName() == Data::XObjectBase::KEY_ID) {
            return createAttribute<Data::AttributeValueStringable<Poco::UUID>>(ownerId, value);
        }
        if (definition->getName() == Data::XObjectBase::KEY_URI) {
            return createAttribute<Data::AttributeValueStringable<Poco::URI>>(ownerId, value);
        }
        return createAttribute<Data::AttributeValueStringable<std::string>>(ownerId, value);
    case Integer:
        return createAttribute<Data::AttributeValueInteger>(ownerId, value);
    case Number:
        return createAttribute<Data::AttributeValueNumber>(ownerId, value);
    case Boolean:
        return createAttribute<Data::AttributeValueBoolean>(ownerId, value);
    case ObjectRef:
        return createAttribute<ObjectValue>(ownerId, value);
    case IntegerUnsigned:
        return createAttribute<Data::AttributeValueIntegerUnsigned>(ownerId, value);
    }
    // Reached when the type matches none of the cases; the caller sees the same null as for a
    // failed conversion.
    return nullptr;
}

template <>
Object OrnalDataConverter::extractValue<Object>(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) {
        throw Poco::InvalidArgumentException("Unable to create XObject from empty object reference");
    }
    // A resolved reference holds the stored object itself and is converted with its attributes.
    // Other forms are treated as a URI below.
    if (value.type() == typeid(Poco::SharedPtr<XObject>)) {
        const Poco::SharedPtr<XObject>& referenced = value.extract<Poco::SharedPtr<XObject>>();
        if (referenced.isNull()) {
            throw Poco::NullPointerException("Invalid value for object reference");
        }
        return createXObjectGeneric(*referenced);
    }
    // convertToObjectRef() changes its argument in place, so it gets a copy; the original is still
    // needed for the name below.
    Var reference(value);
    Attribute::convertToObjectRef(reference);
    const Poco::URI& uri = reference.extract<Poco::URI>();
    std::string name;
    // Only the JSON form can supply a name; otherwise it stays empty.
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        const Poco::JSON::Object::Ptr& json = value.extract<Poco::JSON::Object::Ptr>();
        if (json->has(Data::XObjectBase::KEY_NAME)) {
            name = json->get(Data::XObjectBase::KEY_NAME).convert<std::string>();
        }
    }
    // The id is read from the element part of the URL path, so a URI without a valid UUID there
    // throws.
    const Poco::UUID uuid(Command::UrlPath(uri).getElement());
    // Not resolved: no stored object behind it yet, so no id.
    return Object(name, uuid, uri, -1);
}

Object OrnalDataConverter::createXObjectGeneric(const XObject& object) {
    // The URI starts out empty and is expected from the KEY_URI value in the loop; without it the
    // check at the end fails.
    Object result(object.getName(), Poco::UUID(object.getUUID()), Poco::URI(), object.getDBID());
    Data::AttributeContainer& attributes = result.getAttributeContainer();
    for (const auto& value : object.getAttributeValues()) {
        // Skipping these here means that a null from createAttribute() below stands for a value
        // that could not be converted.
        if (value.isNull() || value->getAttribute().isNull() || value->getValue().isEmpty()) {
            continue;
        }
        const std::string& name = value->getName();
        const Var& content = value->getValue();
        // Name, id and URI are set directly, without createAttribute(). Stored content that is not
        // a std::string throws straight out of this method.
        if (name == Data::XObjectBase::KEY_NAME) {
            attributes.setValue(Data::XObjectBase::KEY_NAME,
                                Data::AttributeValueStringable<std::string>(content.extract<std::string>()));
            continue;
        }
        if (name == Data::XObjectBase::KEY_ID) {
            attributes.setValue(Data::XObjectBase::KEY_ID,
                                Data::AttributeValueStringable<Poco::UUID>(Poco::UUID(content.extract<std::string>())));
            continue;
        }
        if (name == Data::XObjectBase::KEY_URI) {
            attributes.setValue(Data::XObjectBase::KEY_URI,
                                Data::AttributeValueStringable<Poco::URI>(Poco::URI(content.extract<std::string>())));
            continue;
        }
        Poco::SharedPtr<Data::AttributeBase> attribute;
        // Array errors arrive as exceptions. They are logged and leave the pointer null, so they
        // end in the same DataException as a failed single value.
        try {
            attribute = createAttribute(result.id(), *value);
        } catch (const Poco::Exception& e) {
            ORNAL_LOG_ERROR("Failed to convert XObject attribute " << name << ": " << e.displayText());
        }
        if (attribute.isNull()) {
            throw Poco::DataException("Failed to convert XObject attribute " + name);
        }
        // An attribute that carries no value must not leave an earlier one of that name in the
        // container.
        if (attribute->getValueBase() == nullptr) {
            attributes.removeValue(name);
            continue;
        }
        // The name comes from the stored value, not from the attribute, so it is still usable for
        // the message after the move.
        if (!attributes.setAttribute(std::move(attribute))) {
            throw Poco::DataException("Failed to convert XObject attribute " + name);
        }
    }
    // The UUID text must occur somewhere in the URI path. The search is case-sensitive and
    // toString() writes lower-case digits, so a path with upper-case digits is refused.
    if (result.getUri().getPath().find(result.getId().toString()) == std::string::npos) {
        throw Poco::DataException("Invalid XObject - URI and UUID mismatch");
    }
    return result;
}

}  // namespace DBData
}  // namespace Ornal
