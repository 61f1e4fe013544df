#ifndef IMMOBILIZERCLIENT_IMMOBILIZERCALLBACKIF_H
#define IMMOBILIZERCLIENT_IMMOBILIZERCALLBACKIF_H

// Implemented by the user of the immobilizer client; called on the Tolm
// client's executor threads.

#include <string>

namespace immobilizerclient {

class ImmobilizerCallbackIf {
public:
    virtual ~ImmobilizerCallbackIf() = default;
    // The answer to one GetImmobilizerVin; empty on any failure.
    virtual void ImmobilizerVinReceived(const std::string& vin) = 0;
    // The Tolm service "Immobilizer" was connected (true) or lost.
    virtual void ConnectionStateNotification(bool connected) = 0;
};

}  // namespace immobilizerclient

#endif
