#ifndef ORNAL_JSONDATACACHE_DBDATATOJSONTRANSFORMATOR_H
#define ORNAL_JSONDATACACHE_DBDATATOJSONTRANSFORMATOR_H

// Writes stored data straight into JSON for the data cache's answers: the
// service list at the root, one service (itself or its resources), and
// stored objects to an expansion level (below 0 only "id", "name" and "uri";
// each resolved reference one level lower; unresolved references and empty
// values are left out). JSON objects are made without insertion order, so
// members come out by name. Static operations only; called on the
// framework's message worker.

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/Service.h"
#include "Ornal/DBData/XObject.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

namespace Ornal {
namespace JSONDataCache {

class DBDataToJSONTransformator {
public:
    DBDataToJSONTransformator() = delete;

    // {"data": [one entry per service], "status": "ok"}; a service's "uri" is
    // basePath + "/" + name + "/".
    static bool transformServicesToJSONObject(const std::vector<Poco::SharedPtr<DBData::Service>>& services,
                                              Poco::SharedPtr<Poco::JSON::Object>& answer, const std::string& basePath);
    // serviceInfo: {"data": [], "service": {...}, "status", "timestamp"};
    // otherwise "data" lists the service's resources.
    static bool transformToServiceQueryAnswer(const DBData::Service& service, Poco::SharedPtr<Poco::JSON::Object>& answer,
                                              bool serviceInfo, const std::string& basePath);
    // Appends one object per stored object; an object without values empties
    // the whole array and gives false.
    static bool transformXObjectsToJSONArray(const std::vector<Poco::SharedPtr<DBData::XObject>>& objects,
                                             Poco::JSON::Array& array, int level);
    // False, output untouched, for an object without values. A stored "id"
    // that differs from the object's UUID text is corrupt data:
    // Poco::BugcheckException "Corrupt XObject in Database. UUID mismatch!".
    static bool transformXObjectToJSONObject(const DBData::XObject& object, Poco::JSON::Object& json, int level);
    // True when output is to be written as the member of that name.
    static bool handleAttributeValue(DBData::AttributeType type, const std::string& name, bool isArray,
                                     const Poco::Dynamic::Var& value, int level, Poco::Dynamic::Var& output);
};

}  // namespace JSONDataCache

// True for "id", "uri" and "name", written at every level.
bool isXObjAttribute(const std::string& name);

}  // namespace Ornal

#endif
