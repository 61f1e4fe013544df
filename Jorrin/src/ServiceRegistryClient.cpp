#include "tolm/ServiceRegistryClient.h"

namespace tolm {

std::unique_ptr<ServiceRegistryService> ServiceRegistryClient::createTolmService(
    std::shared_ptr<tolmutil::JsonObject> json) {
    return std::make_unique<ServiceRegistryService>(std::move(json));
}

}  // namespace tolm
