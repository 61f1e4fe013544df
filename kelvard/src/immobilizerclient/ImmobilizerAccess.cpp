/*
 * Turns the Tolm service's events and query results into calls on one assigned callback. The
 * listener functions that start() registers store or clear the service handle and report the
 * connection state, and GetImmobilizerVin queries through its own copy of that handle. An unready
 * service, a query error and an element without a VIN all end in an empty VIN, so the callback
 * must read empty as "no VIN". A shared_ptr must own the object before start() or
 * GetImmobilizerVin() runs: otherwise weak_from_this() is empty and events and answers are dropped
 * silently.
 */
#include "ImmobilizerAccess.h"

#include "lumo_logging/LUMOLogging.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/QueryOptions.h"
#include "tolm/TolmResponse.h"

#include <exception>

namespace immobilizerclient {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

ImmobilizerAccess::ImmobilizerAccess(std::shared_ptr<tolm::TolmClientServices> clientServices)
    : tolm::TolmClient(std::move(clientServices)) {}

ImmobilizerAccess::~ImmobilizerAccess() = default;

void ImmobilizerAccess::start() {
    std::weak_ptr<ImmobilizerAccess> weak = weak_from_this();
    tolm::ServiceListener<Service> listener;
    listener.serviceAvailable = [weak](std::shared_ptr<Service> service) {
        if (auto self = weak.lock()) {
            self->ServiceConnected(std::move(service));
        }
    };
    listener.serviceUnavailable = [weak] {
        if (auto self = weak.lock()) {
            self->ServiceDisconnected();
        }
    };
    listener.error = [](std::exception error) {
        LUMOLogging::LogError(std::string("Immobilizer Client: ServiceListener Error: ") + error.what());
    };
    getClientServices()->getServiceRegistry()->registerServiceListener<Service>(listener);
}

void ImmobilizerAccess::Start() {}

void ImmobilizerAccess::Stop() {}

// Null detaches the user, and later news is then dropped. The mutex is not recursive, so a
// callback must not call this from inside a notification.
void ImmobilizerAccess::AssignCallback(ImmobilizerCallbackIf* callback) {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mCallback = callback;
}

void ImmobilizerAccess::ServiceConnected(std::shared_ptr<Service> service) {
    // The handle is stored before the callback hears of the connection, so a VIN request made in
    // reaction to the news finds it.
    std::atomic_store(&mService, std::move(service));
    LUMOLogging::LogInfo("Immobilizer Client: Service connected");
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    if (mCallback != nullptr) {
        mCallback->ConnectionStateNotification(true);
    }
}

void ImmobilizerAccess::ServiceDisconnected() {
    // Cleared before the news goes out, so a later request is answered empty at once. A request
    // already running keeps the service alive through its own copy.
    std::atomic_store(&mService, std::shared_ptr<Service>());
    LUMOLogging::LogInfo("Immobilizer Client: Service disconnected");
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    if (mCallback != nullptr) {
        mCallback->ConnectionStateNotification(false);
    }
}

void ImmobilizerAccess::Answer(const std::string& vin) {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    if (mCallback != nullptr) {
        mCallback->ImmobilizerVinReceived(vin);
    }
}

void ImmobilizerAccess::GetImmobilizerVin() {
    auto service = std::atomic_load(&mService);
    if (!service) {
        LUMOLogging::LogError("Immobilizer Client: Not ready");
        // This answer comes on the caller's thread, before GetImmobilizerVin returns.
        Answer(std::string());
        return;
    }
    std::weak_ptr<ImmobilizerAccess> weak = weak_from_this();
    tolm::TolmAccessor::FirstCallback<Service::Info> onSuccess =
        [weak](std::shared_ptr<const Service::Info> element, std::shared_ptr<const tolm::TolmResponse>) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // The VIN field is optional: an element can arrive without it, and getValue() is read
            // only once isSet() has confirmed it.
            if (element && element->getVehicleIdentificationNumber().isSet()) {
                self->Answer(element->getVehicleIdentificationNumber().getValue());
                return;
            }
            LUMOLogging::LogError("Immobilizer Client: success callback returned empty vin element");
            self->Answer(std::string());
        };
    tolm::TolmAccessor::ErrorCallback onError = [weak](std::shared_ptr<const tolm::TolmResponse> response) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (response && response->getHttpException()) {
            LUMOLogging::LogError(std::string("Immobilizer Client: ErrorCb: ") + response->getHttpException()->what());
        } else {
            // A logged status of 0 means that there was no response object at all.
            LUMOLogging::LogError(LUMOLogEntry() << "Immobilizer Client: ErrorCb, response status: "
                                                 << (response ? static_cast<int>(response->getStatusCode()) : 0));
        }
        self->Answer(std::string());
    };
    try {
        Service::InfoDescriptor descriptor;
        descriptor.setQueryOptions(
            {Service::INFO_FIELDS_elementId, Service::INFO_FIELDS_vehicleIdentificationNumber},
            tolm::QueryOptions::EXPAND_LEVEL_0);
        service->getAccessor()->findFirst<Service::Info>(descriptor, onSuccess, onError);
    } catch (...) {
        // Catches what is thrown while the query is set up or handed over, so that the user still
        // gets an answer.
        LUMOLogging::LogError("Immobilizer Client: Jorrin exception");
        Answer(std::string());
    }
}

}  // namespace immobilizerclient
