#ifndef ORNAL_MAPPING_PROCESSINGDATA_H
#define ORNAL_MAPPING_PROCESSINGDATA_H

// What a data handler receives with a created or changed element: its DB id,
// the changed attributes as generic attributes (empty pointer when there
// were none to hand over) and the posted JSON object (not owned).

#include "Ornal/Data/Attribute.h"

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <map>
#include <string>

namespace Ornal {
namespace Mapping {

struct ProcessingData {
    long dbId = -1;
    Poco::SharedPtr<std::map<std::string, Poco::SharedPtr<Data::AttributeBase>>> pAttributes;
    const Poco::JSON::Object* pJSONObject = nullptr;
};

}  // namespace Mapping
}  // namespace Ornal

#endif
