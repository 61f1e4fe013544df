#ifndef IMMOBILIZERCLIENT_IMMOBILIZERCLIENTIF_H
#define IMMOBILIZERCLIENT_IMMOBILIZERCLIENTIF_H

// What the immobilizer client offers: the vehicle identification number
// that the Tolm service "Immobilizer" reports, and that service's
// connection state.

#include "immobilizerclient/ImmobilizerCallbackIf.h"

namespace immobilizerclient {

class ImmobilizerClientIf {
public:
    virtual ~ImmobilizerClientIf() = default;
    // Starts following the service.
    virtual void Start() = 0;
    // Ends this client's use of the process's Tolm client infrastructure.
    virtual void Stop() = 0;
    // null detaches; returns once no call of an earlier callback is under way.
    virtual void AssignCallback(ImmobilizerCallbackIf* callback) = 0;
    // One request; its answer comes through ImmobilizerVinReceived.
    virtual void GetImmobilizerVin() = 0;
};

}  // namespace immobilizerclient

#endif
