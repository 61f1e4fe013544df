#ifndef SARVIND_OID_SCOPE_OIDSCOPECALLBACKIF_H
#define SARVIND_OID_SCOPE_OIDSCOPECALLBACKIF_H

#include "sarvind/oid_scope/OidScope.h"

#include <vector>

namespace sarvind {
namespace oid_scope {

// Implemented by the cache controller. The OID/scope listener calls it on the
// event dispatcher thread with every complete list it receives.
class OidScopeCallbackIf {
public:
    virtual ~OidScopeCallbackIf() = default;

    virtual void UpdateOidAndScopeList(std::vector<OidScope> list) = 0;
};

}  // namespace oid_scope
}  // namespace sarvind

#endif
