#ifndef TOLM_SERVICEREGISTRYCLIENT_H
#define TOLM_SERVICEREGISTRYCLIENT_H

// The client of the registry service. For now only its factory of registry
// entries, which the accessor's root read uses as its object factory.

#include "tolm/JorrinExport.h"
#include "tolm/ServiceRegistryService.h"
#include "tolmutil/JsonObject.h"

#include <memory>

namespace tolm {

class JORRIN_EXPORT ServiceRegistryClient {
public:
    // A new entry from one element of the registry's root answer; what the
    // entry's constructor throws passes on.
    static std::unique_ptr<ServiceRegistryService> createTolmService(std::shared_ptr<tolmutil::JsonObject> json);
};

}  // namespace tolm

#endif
