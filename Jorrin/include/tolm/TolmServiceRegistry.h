#ifndef TOLM_TOLMSERVICEREGISTRY_H
#define TOLM_TOLMSERVICEREGISTRY_H

// The service discovery of a client. For now its mode names, which the
// client bootstrap compares with its configuration's "mode" byte for byte.

#include "tolm/JorrinExport.h"

#include <string>

namespace tolm {

class JORRIN_EXPORT TolmServiceRegistry {
public:
    static const std::string STR_MODE_STATIC_ONLY;
    static const std::string STR_MODE_DYNAMIC_ONLY;
    static const std::string STR_MODE_STATIC_BEFORE_DYNAMIC;
};

}  // namespace tolm

#endif
