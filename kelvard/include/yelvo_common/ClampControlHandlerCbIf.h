#ifndef YELVO_COMMON_CLAMPCONTROLHANDLERCBIF_H
#define YELVO_COMMON_CLAMPCONTROLHANDLERCBIF_H

// Implemented by the owner of a ClampControlHandler (a program's clamp
// adapter). Called on the clamp control client's executor threads and on
// the handler's subscribe thread: hand the news over and return.

#include <string>

namespace yelvo_common {

class ClampControlHandlerCbIf {
public:
    virtual ~ClampControlHandlerCbIf() = default;
    // The state of the clamp named clampName ("Clamp15").
    virtual void ClampStateChangeCb(const std::string& clampName, bool isOn) = 0;
    // The clamp control service became reachable (true) or was lost.
    virtual void ClampControlConnectionStateChangeCb(bool connected) = 0;
    // A notification of the subscribed clamp element arrived (before its state).
    virtual void ClampSubscribedCb() = 0;
};

}  // namespace yelvo_common

#endif
