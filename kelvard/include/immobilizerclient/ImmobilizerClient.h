#ifndef IMMOBILIZERCLIENT_IMMOBILIZERCLIENT_H
#define IMMOBILIZERCLIENT_IMMOBILIZERCLIENT_H

// The immobilizer client: reads the vehicle identification number from the
// element of the Tolm service "Immobilizer"'s resource "info". It keeps no
// time-out and makes no retry; every failed request is answered with an
// empty VIN. It shares the process's Tolm client infrastructure (built from
// "/var/run/lumo/config/ornal-client/ClientConfig.json") with the other
// client libraries of the process; Stop ends this client's use of it.
//
// Use: construct (bootstrap errors are thrown), AssignCallback, Start,
// GetImmobilizerVin as often as needed, AssignCallback(nullptr), Stop.

#include "immobilizerclient/ImmobilizerClientIf.h"

#include <memory>

namespace immobilizerclient {

class ImmobilizerClient : public ImmobilizerClientIf {
public:
    ImmobilizerClient();
    ~ImmobilizerClient() override;
    ImmobilizerClient(const ImmobilizerClient&) = delete;
    ImmobilizerClient& operator=(const ImmobilizerClient&) = delete;

    void Start() override;
    void Stop() override;
    void AssignCallback(ImmobilizerCallbackIf* callback) override;
    void GetImmobilizerVin() override;

private:
    std::shared_ptr<ImmobilizerClientIf> mImpl;
};

}  // namespace immobilizerclient

#endif
