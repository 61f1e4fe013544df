// Every generated data object class filled from arbitrary JSON: wrong types,
// null, missing members and huge arrays must end in warnings or in the JSON
// layer's exception from a constructor, never in a crash. Descriptors taken
// from the filled objects are copied and rendered too.

#include "TolmDataObjects_TOLM/Authentictime.h"
#include "TolmDataObjects_TOLM/Clampcontrol.h"
#include "TolmDataObjects_TOLM/Immobilizer.h"
#include "TolmDataObjects_TOLM/Servicemanagement.h"

#include "tolmutil/JsonArray.h"
#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using tolmobjects_TOLM::AuthentictimeService;
using tolmobjects_TOLM::ClampcontrolService;
using tolmobjects_TOLM::ImmobilizerService;
using tolmobjects_TOLM::ServicemanagementService;

template <typename T>
void Exercise(const std::shared_ptr<tolmutil::JsonObject>& json) {
    try {
        T object(json);
        object.fillFromJson(json);
        T copy(object);
        auto descriptor = copy.getDescriptor();
        descriptor.getAsTOLMBody();
        try {
            descriptor.getAsJson();
        } catch (const std::runtime_error&) {
            // A nested element without id or name cannot be referenced.
        }
        copy.copyWithIdFromUri("/a/b");
    } catch (const tolmutil::JsonException&) {
        // "id", "name" or "uri" that is no string refuses the constructor.
    }
}

void ExerciseAll(const std::shared_ptr<tolmutil::JsonObject>& json) {
    Exercise<ClampcontrolService::Clamp>(json);
    Exercise<ClampcontrolService::Notification>(json);
    Exercise<ClampcontrolService::SpecialState>(json);
    Exercise<ImmobilizerService::Info>(json);
    Exercise<ImmobilizerService::Notification>(json);
    Exercise<AuthentictimeService::Time>(json);
    Exercise<ServicemanagementService::AllUsersTransactionActivationType>(json);
    Exercise<ServicemanagementService::BinarySigned>(json);
    Exercise<ServicemanagementService::ConnectionState>(json);
    Exercise<ServicemanagementService::HttpOperationType>(json);
    Exercise<ServicemanagementService::MqttOperationType>(json);
    Exercise<ServicemanagementService::TransactionActivationType>(json);
    Exercise<ServicemanagementService::TransactionType>(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<tolmutil::JsonDocument> document;
    try {
        document = tolmutil::JsonFactory::createJsonParser()->parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const tolmutil::JsonException&) {
        return 0;
    }
    if (document->isObject()) {
        ExerciseAll(document->getObject());
    } else if (document->isArray()) {
        // A list as a subscription delivers it: each object element.
        auto array = document->getArray();
        for (unsigned long i = 0; i < array->size() && i < 64; ++i) {
            if (array->isObject(i)) {
                ExerciseAll(array->getObject(i));
            }
        }
    }
    return 0;
}
