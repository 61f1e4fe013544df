#ifndef ORNAL_CLIENT_SUBSCRIBESYNC_H
#define ORNAL_CLIENT_SUBSCRIBESYNC_H

// Where one subscribing call meets the element callback it installs: the
// call decides (2: the first notification came in time, 1: it gave up) and
// the callback marks each notification. Shared between the two.

#include "ornal_client/CallbackFuture.h"

namespace ornal_client {

struct SubscribeSync {
    static constexpr CallbackFuture::FutureValue IN_TIME = static_cast<CallbackFuture::FutureValue>(2);
    static constexpr CallbackFuture::FutureValue TIMED_OUT = static_cast<CallbackFuture::FutureValue>(1);
    static constexpr CallbackFuture::FutureValue NOTIFIED = static_cast<CallbackFuture::FutureValue>(1);

    CallbackFuture decision;
    CallbackFuture notification;
};

}  // namespace ornal_client

#endif
