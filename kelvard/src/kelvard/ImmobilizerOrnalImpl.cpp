/*
 * Links the main state machine to the immobilizer client. GetVin only sends the question, and the
 * VIN comes back later through ImmobilizerVinReceived. Connection reports pass through here too,
 * and the latest one decides whether GetVin may ask at all.
 */
#include "kelvard/ImmobilizerOrnalImpl.h"

#include "lumo_logging/LUMOLogging.h"

namespace kelvard {

using lumo_logging::LUMOLogging;

std::shared_ptr<ImmobilizerIf> ImmobilizerIf::Create(ImmobilizerCbIf& cb) {
    return std::make_shared<ImmobilizerOrnalImpl>(cb);
}

ImmobilizerOrnalImpl::ImmobilizerOrnalImpl(ImmobilizerCbIf& cb)
    : mImmobilizerCb(cb), mImmobilizerClient(std::make_shared<immobilizerclient::ImmobilizerClient>()) {}

ImmobilizerOrnalImpl::~ImmobilizerOrnalImpl() {
    // Detached first: a late answer of the Tolm client's threads must not
    // reach this adapter once it is going (the client waits for a call
    // under way).
    mImmobilizerClient->AssignCallback(nullptr);
    mImmobilizerClient->Stop();
    mImmobilizerClient.reset();
}

bool ImmobilizerOrnalImpl::ImmobilizerInit() {
    // Set before Start, so that a report made right at the start finds its receiver.
    mImmobilizerClient->AssignCallback(this);
    mImmobilizerClient->Start();
    return true;
}

bool ImmobilizerOrnalImpl::GetVin() {
    if (!mIsConnected) {
        LUMOLogging::LogError("Immobilizer: Not connected to Immobilizer Service!");
        return false;
    }
    mImmobilizerClient->GetImmobilizerVin();
    return true;
}

void ImmobilizerOrnalImpl::ImmobilizerVinReceived(const std::string& vin) {
    if (vin.empty()) {
        LUMOLogging::LogError("Immobilizer: FAILED to get VIN from Immobilizer Service!");
    } else {
        LUMOLogging::LogInfo("Immobilizer: VIN received successfully");
    }
    // An empty VIN is passed on as well: the state machine ends its wait on it.
    mImmobilizerCb.ImmobilizerVinReceivedCb(vin);
}

void ImmobilizerOrnalImpl::ConnectionStateNotification(bool connected) {
    // Stored before the owner hears of it, so that a GetVin prompted by the report sees the new
    // state.
    mIsConnected = connected;
    LUMOLogging::LogInfo(std::string("Immobilizer: Service Connection state changed to ") +
                         (connected ? "Connected" : "Disconnected"));
    mImmobilizerCb.ImmobilizerConnectionStateChangeCb(connected);
}

}  // namespace kelvard
