#ifndef CLAMPCONTROLCLIENT_CLAMPCONTROLCALLBACKIF_H
#define CLAMPCONTROLCLIENT_CLAMPCONTROLCALLBACKIF_H

// Implemented by the user of the clamp control client. Its operations run on
// the Tolm callback executor's thread, one after another; they must not call
// SubscribeClampControl (whose waits need that thread).

#include "ornal_client/HollenExport.h"

namespace clampcontrolclient {

class HOLLEN_EXPORT ClampControlCallbackIf {
public:
    virtual ~ClampControlCallbackIf();
    // The clamp control service became available (true) or went away.
    virtual void ConnectionStateNotification(bool connected) = 0;
    // The current state of clamp 15.
    virtual void ClampControlNotification(bool isSwitchedOn) = 0;
    // A notification of the subscribed element was accepted (before its state).
    virtual void ClampControlSubscribedNotification() = 0;
};

}  // namespace clampcontrolclient

#endif
