#ifndef IMMOBILIZERCLIENT_IMMOBILIZERCLIENTIMPL_H
#define IMMOBILIZERCLIENT_IMMOBILIZERCLIENTIMPL_H

// The immobilizer client's implementation: one user of the process's Tolm
// client infrastructure, and the access object. A construction that failed
// leaves no access object: every operation then does nothing and the
// service never connects.

#include "ImmobilizerAccess.h"
#include "immobilizerclient/ImmobilizerClientIf.h"
#include "ornal_client/ClientServiceBase.h"
#include "tolm/TolmClientServices.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace immobilizerclient {

class ImmobilizerClientImpl : public ImmobilizerClientIf {
public:
    using AccessFactory =
        std::function<std::shared_ptr<ImmobilizerAccess>(std::shared_ptr<tolm::TolmClientServices> services)>;

    explicit ImmobilizerClientImpl(const std::string& configurationFile);
    // As above, with the access object made by makeAccess (tests make it fail).
    ImmobilizerClientImpl(const std::string& configurationFile, const AccessFactory& makeAccess);
    ~ImmobilizerClientImpl() override;

    void Start() override;
    // Ends this client's use of the shared infrastructure, once.
    void Stop() override;
    void AssignCallback(ImmobilizerCallbackIf* callback) override;
    void GetImmobilizerVin() override;

private:
    std::shared_ptr<ornal_client::ClientServiceBase> mClientServiceBase;
    std::shared_ptr<ImmobilizerAccess> mAccess;
    std::atomic<bool> mStopped{false};
};

}  // namespace immobilizerclient

#endif
