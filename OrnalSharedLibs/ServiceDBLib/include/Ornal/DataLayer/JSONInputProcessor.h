#ifndef ORNAL_DATALAYER_JSONINPUTPROCESSOR_H
#define ORNAL_DATALAYER_JSONINPUTPROCESSOR_H

// Turns the members of one JSON object (a client's POST body, or values the
// service side writes) into new attribute values of one stored element's
// copy: each member names an attribute, its value is converted and checked
// by the attribute's type and constraints and placed into the copy, and the
// changed values go to the derived class, which decides what is done with
// them. A refusal stops at the first failing member; members before it have
// already changed the copy, which the caller then discards.
//
// No state and no lock: runs on the caller's thread (the service's worker).

#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/XObject.h"
#include "Ornal/Mapping/OperationResult.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <map>
#include <ostream>
#include <string>

namespace Ornal {
namespace Mapping {
std::ostream& operator<<(std::ostream& stream, OperationResult::Enum result);
}  // namespace Mapping

namespace DataLayer {

struct JSONProcessingContext {
    enum Enum {
        InputUserToMapper = 0,       // a client's change, carried out by the data handler
        InputUserToDB = 1,           // a client's new element, written and reported
        InputIPC = 2,                // the service side writes into the cache
        InputUserToMapperCache = 3,  // first pass of a client's change: to the mapper cache
    };
};

// The changed values by attribute name; each shares the value object of the
// element copy.
using JSONExtractionMap_t = std::map<std::string, Poco::SharedPtr<DBData::AttributeValue>>;

struct JSONProcessingData {
    Poco::SharedPtr<JSONExtractionMap_t> pExtractionMap;
    const Poco::JSON::Object* pJSONObject = nullptr;  // not owned
};

class JSONInputProcessor {
public:
    virtual Mapping::OperationResult::Enum processAttributeValues(JSONProcessingContext::Enum context,
                                                                  const std::string& service,
                                                                  const std::string& resource, DBData::XObject& object,
                                                                  Poco::SharedPtr<JSONExtractionMap_t> changes) = 0;
    virtual Mapping::OperationResult::Enum processAttributeValues(JSONProcessingContext::Enum context,
                                                                  const std::string& service,
                                                                  const std::string& resource, DBData::XObject& object,
                                                                  JSONProcessingData& data) = 0;
    virtual ~JSONInputProcessor() = default;
    // A copy of the stored object with that DB id; empty when there is none.
    virtual Poco::SharedPtr<DBData::XObject> resolveObjectReferenceByDbId(const long& id) = 0;

    // ObjectUnchanged when no member changes anything; ErrorOnUpdate at the
    // first member that fails; otherwise what the derived class answers.
    Mapping::OperationResult::Enum processJSONValues(JSONProcessingContext::Enum context, const std::string& service,
                                                     const std::string& resource, DBData::XObject& object,
                                                     JSONProcessingData& data);
    Mapping::OperationResult::Enum processJSONValues(JSONProcessingContext::Enum context, const std::string& service,
                                                     const std::string& resource, DBData::XObject& object,
                                                     const Poco::JSON::Object* json);

    // An integer becomes the stored object of that DB id (false when there
    // is none); anything else stays for the attribute's own conversion.
    bool resolveObjectRef(Poco::Dynamic::Var& value);
};

}  // namespace DataLayer
}  // namespace Ornal

#endif
