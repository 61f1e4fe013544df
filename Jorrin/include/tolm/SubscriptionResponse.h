#ifndef TOLM_SUBSCRIPTIONRESPONSE_H
#define TOLM_SUBSCRIPTIONRESPONSE_H

// What a resource or root subscription's callback receives beside the list:
// the list's paging, absent for a list that came unpaged. Shared read-only
// between the receiving thread and the callback executor.

#include "tolm/JorrinExport.h"
#include "tolm/PagingObject.h"
#include "tolmutil/Optional.h"

namespace tolm {

struct JORRIN_EXPORT SubscriptionResponse {
    tolmutil::Optional<PagingObject> paging;
};

}  // namespace tolm

#endif
