/*
 * Turns cached services, resources and objects into the JSON members that query answers carry.
 * Services and resources are copied field by field, while an object is written attribute by
 * attribute through a mutual recursion: transformXObjectToJSONObject calls handleAttributeValue
 * for a value, which calls back for a referenced object with a level one lower. The level
 * therefore bounds the depth, and below zero only the names accepted by isXObjAttribute remain.
 * References are expected to have been replaced by objects beforehand, since unresolved ones are
 * left out.
 */
#include "Ornal/JSONDataCache/DBDataToJSONTransformator.h"

#include "Ornal/Command/ResponseObject.h"
#include "Ornal/Data/ServiceBase.h"
#include "Ornal/Data/XObjectBase.h"
#include "Ornal/Timestamp.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include <typeinfo>

namespace Ornal {

bool isXObjAttribute(const std::string& name) {
    return Data::XObjectBase::isXObjectAttribute(name);
}

namespace JSONDataCache {

namespace {

using Command::ResponseObject;
using Poco::Dynamic::Var;

// The member of a service query answer that describes the service itself.
const std::string kFieldService = "service";

Poco::JSON::Array::Ptr textArray(const std::vector<std::string>& texts) {
    Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
    for (const std::string& text : texts) {
        array->add(text);
    }
    return array;
}

// The members every service entry has; the service object adds privileges.
Poco::JSON::Object::Ptr serviceEntry(const DBData::Service& service, const std::string& basePath) {
    Poco::JSON::Object::Ptr entry(new Poco::JSON::Object);
    entry->set(Data::ServiceBase::KEY_DESCRIPTION, service.getDescription());
    entry->set(Data::XObjectBase::KEY_ID, service.getUUID());
    entry->set(Data::XObjectBase::KEY_NAME, service.getName());
    entry->set(Data::ServiceBase::KEY_PORT, service.getPort());
    entry->set(Data::ServiceBase::KEY_SERVICE_CATEGORIES, textArray(service.getServiceCategories()));
    entry->set(Data::XObjectBase::KEY_URI, basePath + "/" + service.getName() + "/");
    entry->set(Data::ServiceBase::KEY_VERSIONS, textArray(service.getVersions()));
    return entry;
}

void setOk(Poco::JSON::Object& answer) {
    answer.set(Command::StatusObject::FIELD_STATUS, Command::StatusObject::STATUS_OK);
}

}  // namespace

// Entries must not be null, because each is dereferenced without a test and a null Poco::SharedPtr
// throws on that. An empty list still yields a data member, holding an empty array.
bool DBDataToJSONTransformator::transformServicesToJSONObject(
    const std::vector<Poco::SharedPtr<DBData::Service>>& services, Poco::SharedPtr<Poco::JSON::Object>& answer,
    const std::string& basePath) {
    setOk(*answer);
    Poco::JSON::Array::Ptr data(new Poco::JSON::Array);
    for (const auto& service : services) {
        data->add(serviceEntry(*service, basePath));
    }
    answer->set(ResponseObject::FIELD_DATA, data);
    return true;
}

// The answer has one of two shapes. With serviceInfo the service is described under a member of
// its own and data stays empty; without it data lists the resources. Callers can rely on data
// being present in both cases.
bool DBDataToJSONTransformator::transformToServiceQueryAnswer(const DBData::Service& service,
                                                              Poco::SharedPtr<Poco::JSON::Object>& answer,
                                                              bool serviceInfo, const std::string& basePath) {
    setOk(*answer);
    answer->set(ResponseObject::FIELD_TIMESTAMP, Timestamp::createTimestamp().asMilliseconds());
    Poco::JSON::Array::Ptr data(new Poco::JSON::Array);
    if (serviceInfo) {
        Poco::JSON::Object::Ptr described = serviceEntry(service, basePath);
        described->set(Data::ServiceBase::KEY_PRIVILEGES, textArray(service.getPrivileges()));
        answer->set(kFieldService, described);
    } else {
        for (const auto& entry : service.getResources()) {
            if (entry.second.isNull()) {
                continue;
            }
            const DBData::Resource& resource = *entry.second;
            Poco::JSON::Object::Ptr listed(new Poco::JSON::Object);
            listed->set(Data::ServiceBase::KEY_DESCRIPTION, resource.getDescription());
            listed->set(Data::XObjectBase::KEY_ID, resource.getUUID());
            listed->set(Data::XObjectBase::KEY_NAME, resource.getName());
            listed->set(Data::XObjectBase::KEY_URI, basePath + "/" + service.getName() + "/" + resource.getName() + "/");
            data->add(listed);
        }
    }
    answer->set(ResponseObject::FIELD_DATA, data);
    return true;
}

// All or nothing: one object that cannot be written empties the array, including what it held
// before the call. Null entries are skipped, so positions in array match those in objects only if
// the list holds no null, which renderAtLevel of the data cache depends on.
bool DBDataToJSONTransformator::transformXObjectsToJSONArray(const std::vector<Poco::SharedPtr<DBData::XObject>>& objects,
                                                             Poco::JSON::Array& array, int level) {
    for (const auto& object : objects) {
        if (object.isNull()) {
            continue;
        }
        Poco::JSON::Object::Ptr json(new Poco::JSON::Object);
        if (!transformXObjectToJSONObject(*object, *json, level)) {
            array.clear();
            return false;
        }
        array.add(json);
    }
    return true;
}

// An object without attribute values is refused, and json is then left as it was. Otherwise its
// former members are dropped first.
bool DBDataToJSONTransformator::transformXObjectToJSONObject(const DBData::XObject& object, Poco::JSON::Object& json,
                                                             int level) {
    if (object.getAttributeValues().empty()) {
        return false;
    }
    json.clear();
    Var output;
    for (const auto& value : object.getAttributeValues()) {
        if (value.isNull() || value->getAttribute().isNull()) {
            continue;
        }
        const DBData::Attribute& attribute = *value->getAttribute();
        // True with an empty output is possible, for an array that wrote no element, and sets the
        // member to null. False leaves the member out altogether.
        if (handleAttributeValue(attribute.getType(), attribute.getName(), attribute.isArray(), value->getValue(), level,
                                 output)) {
            json.set(attribute.getName(), output);
        }
    }
    if (json.has(Data::XObjectBase::KEY_ID)) {
        // The id attribute and the object's own UUID must agree; a difference raises a bugcheck
        // exception. Without an id member the UUID is filled in below, so a written object carries
        // its id either way.
        if (json.get(Data::XObjectBase::KEY_ID).convert<std::string>() != object.getUUID()) {
            poco_bugcheck_msg("Corrupt XObject in Database. UUID mismatch!");
        }
        return true;
    }
    json.set(Data::XObjectBase::KEY_ID, object.getUUID());
    return true;
}

bool DBDataToJSONTransformator::handleAttributeValue(DBData::AttributeType type, const std::string& name, bool isArray,
                                                     const Poco::Dynamic::Var& value, int level,
                                                     Poco::Dynamic::Var& output) {
    output.clear();
    // Below level 0 everything but the basic names is dropped, references under other names
    // included. This ends the recursion even when objects refer to each other in a circle.
    if (value.isEmpty() || (level < 0 && !isXObjAttribute(name))) {
        return false;
    }
    if (isArray) {
        const DBData::AttributeValue::ListPtr& list = value.extract<DBData::AttributeValue::ListPtr>();
        if (list.isNull()) {
            return false;
        }
        Poco::JSON::Array::Ptr written(new Poco::JSON::Array);
        Var element;
        for (const Var& item : *list) {
            // Elements are handled as single values at the same level, so a list uses up no level
            // of its own. Rejected elements, such as unresolved references, are dropped without
            // leaving gaps.
            if (handleAttributeValue(type, name, false, item, level, element)) {
                written->add(element);
            }
        }
        // An array that writes no element becomes a member holding null.
        if (written->size() != 0) {
            output = written;
        }
        return true;
    }
    if (type != DBData::ObjectRef) {
        output = value;
        return true;
    }
    // Only a resolved reference is written; a URI or text is left out.
    if (value.type() != typeid(Poco::SharedPtr<DBData::XObject>)) {
        return false;
    }
    const Poco::SharedPtr<DBData::XObject>& referenced = value.extract<Poco::SharedPtr<DBData::XObject>>();
    if (referenced.isNull()) {
        return false;
    }
    Poco::JSON::Object::Ptr json(new Poco::JSON::Object);
    // Starting at level 1, a referenced object is written at level 0 with its plain values, and
    // the objects it refers to at level -1 with basic names only.
    if (!transformXObjectToJSONObject(*referenced, *json, level - 1)) {
        return false;
    }
    output = json;
    return true;
}

}  // namespace JSONDataCache
}  // namespace Ornal
