#include "ImmobilizerClientImpl.h"

#include "immobilizerclient/ImmobilizerClient.h"
#include "lumo_logging/LUMOLogging.h"
#include "ornal_client/ClientServiceUtils.h"
#include "ornal_client/ConfigurationManager.h"

#include <exception>

namespace immobilizerclient {

using lumo_logging::LUMOLogging;

ImmobilizerClientImpl::ImmobilizerClientImpl(const std::string& configurationFile)
    : ImmobilizerClientImpl(configurationFile, [](std::shared_ptr<tolm::TolmClientServices> services) {
          return ornal_client::CreateClient<ImmobilizerAccess>(std::move(services));
      }) {}

ImmobilizerClientImpl::ImmobilizerClientImpl(const std::string& configurationFile, const AccessFactory& makeAccess)
    : mClientServiceBase(ornal_client::ClientServiceUtils::CreateClientServiceBase(configurationFile)) {
    try {
        const std::string& serviceName = tolmobjects_TOLM::ImmobilizerService::getServiceName();
        auto services = ornal_client::ClientServiceUtils::CreateClientServices(*mClientServiceBase, serviceName,
                                                                               "Immobilizer client started");
        mAccess = makeAccess(std::move(services));
    } catch (const std::exception& e) {
        LUMOLogging::LogError(std::string(" Exception: ") + e.what());
    } catch (...) {
        LUMOLogging::LogError("Unknown exception ");
    }
}

// Stops nothing: Stop ends this client's share of the infrastructure, and
// the last share's release (at process exit at the latest) tears it down.
ImmobilizerClientImpl::~ImmobilizerClientImpl() = default;

void ImmobilizerClientImpl::Start() {
    if (mAccess) {
        mAccess->start();
    }
}

// The infrastructure is shared with the process's other Tolm clients (the
// clamp control client): it is torn down only when its last user stops, so
// stopping this client leaves theirs working. The share was taken at
// construction, also when the access object could not be made: it is given
// back either way, or the infrastructure would outlive its last user.
void ImmobilizerClientImpl::Stop() {
    if (mStopped.exchange(true)) {
        return;
    }
    mClientServiceBase->Stop();
    if (mAccess) {
        mAccess->Stop();
    }
}

void ImmobilizerClientImpl::AssignCallback(ImmobilizerCallbackIf* callback) {
    if (mAccess) {
        mAccess->AssignCallback(callback);
    }
}

void ImmobilizerClientImpl::GetImmobilizerVin() {
    if (mAccess) {
        mAccess->GetImmobilizerVin();
    }
}

ImmobilizerClient::ImmobilizerClient()
    : mImpl(std::make_shared<ImmobilizerClientImpl>(ornal_client::ConfigurationManager::CLIENT_CONFIG_FILE)) {}

ImmobilizerClient::~ImmobilizerClient() = default;

void ImmobilizerClient::Start() { mImpl->Start(); }

void ImmobilizerClient::Stop() { mImpl->Stop(); }

void ImmobilizerClient::AssignCallback(ImmobilizerCallbackIf* callback) { mImpl->AssignCallback(callback); }

void ImmobilizerClient::GetImmobilizerVin() { mImpl->GetImmobilizerVin(); }

}  // namespace immobilizerclient
