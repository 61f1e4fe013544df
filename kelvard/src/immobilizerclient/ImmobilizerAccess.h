#ifndef IMMOBILIZERCLIENT_IMMOBILIZERACCESS_H
#define IMMOBILIZERCLIENT_IMMOBILIZERACCESS_H

// The Tolm client of the service "Immobilizer": follows the service and
// reads the VIN of its "info" element.
//
// Threads: the service notifications and the answers of a request run on
// the Tolm executors; GetImmobilizerVin and AssignCallback on the user's
// thread. The service handle is read and replaced with the atomic
// shared-pointer operations. mCallbackMutex is held while the callback is
// called, so that AssignCallback returns only when no call of the old one
// is under way. Functions handed to the Tolm client hold this object
// weakly: a late answer after the client is gone is dropped.

#include "immobilizerclient/ImmobilizerCallbackIf.h"
#include "immobilizerclient/ImmobilizerClientIf.h"
#include "tolm/TolmClient.h"
#include "TolmDataObjects_TOLM/Immobilizer.h"

#include <memory>
#include <mutex>
#include <string>

namespace immobilizerclient {

class ImmobilizerAccess : public tolm::TolmClient,
                          public ImmobilizerClientIf,
                          public std::enable_shared_from_this<ImmobilizerAccess> {
public:
    using Service = tolmobjects_TOLM::ImmobilizerService;

    explicit ImmobilizerAccess(std::shared_ptr<tolm::TolmClientServices> clientServices);
    // Registers the service listener.
    void start() override;
    ~ImmobilizerAccess() override;

    // The implementation starts and stops the shared objects; these do nothing.
    void Start() override;
    void Stop() override;
    void AssignCallback(ImmobilizerCallbackIf* callback) override;
    void GetImmobilizerVin() override;

    void ServiceConnected(std::shared_ptr<Service> service);
    void ServiceDisconnected();

private:
    void Answer(const std::string& vin);

    std::mutex mCallbackMutex;
    ImmobilizerCallbackIf* mCallback = nullptr;
    std::shared_ptr<Service> mService;
};

}  // namespace immobilizerclient

#endif
