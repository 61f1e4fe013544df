#ifndef KELVARD_IMMOBILIZERIF_H
#define KELVARD_IMMOBILIZERIF_H

// The registration program's view of the immobilizer service: its
// connection state and the vehicle identification number it reports.

#include <memory>
#include <string>

namespace kelvard {

// Implemented by the main state machine. Called on a thread of the Tolm
// client library: it only hands the value over to the dispatcher thread.
class ImmobilizerCbIf {
public:
    // The answer to one GetVin; empty when no VIN could be obtained.
    virtual void ImmobilizerVinReceivedCb(std::string vin) = 0;
    virtual void ImmobilizerConnectionStateChangeCb(bool connected) = 0;
    virtual ~ImmobilizerCbIf() = default;
};

class ImmobilizerIf {
public:
    // A new adapter reporting to cb, which outlives it.
    static std::shared_ptr<ImmobilizerIf> Create(ImmobilizerCbIf& cb);
    virtual ~ImmobilizerIf() = default;
    // Starts the client; connection changes reach the callback from then on.
    virtual bool ImmobilizerInit() = 0;
    // True when a request went out; its answer comes through
    // ImmobilizerVinReceivedCb. False (logged) while not connected: no
    // answer follows.
    virtual bool GetVin() = 0;
};

}  // namespace kelvard

#endif
