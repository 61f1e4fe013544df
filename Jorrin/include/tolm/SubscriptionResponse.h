#ifndef TOLM_SUBSCRIPTIONRESPONSE_H
#define TOLM_SUBSCRIPTIONRESPONSE_H

// What a resource or root subscription's callback receives beside the list:
// the list's paging, absent for a list that came unpaged; or, with no list,
// the news that the library ended the subscription. Shared read-only between
// the receiving thread and the callback executor.

#include "tolm/JorrinExport.h"
#include "tolm/PagingObject.h"
#include "tolmutil/Optional.h"

namespace tolm {

struct JORRIN_EXPORT SubscriptionResponse {
    tolmutil::Optional<PagingObject> paging;
    // The library ended the subscription (its messages could not be read,
    // also after it was read afresh): the list is empty (a null pointer, not
    // an empty list: nothing is known of it), no further call follows, and
    // an owner that still wants the data subscribes again. An element
    // subscription's callback is told the same by an empty object pointer.
    bool ended = false;
};

}  // namespace tolm

#endif
