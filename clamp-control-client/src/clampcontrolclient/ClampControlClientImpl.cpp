#include "ClampControlClientImpl.h"

#include "clampcontrolclient/ClampControlClient.h"
#include "lumo_logging/LUMOLogging.h"
#include "ornal_client/ClientServiceUtils.h"
#include "ornal_client/ConfigurationManager.h"

#include <stdexcept>

namespace clampcontrolclient {

using lumo_logging::LUMOLogging;

ClampControlCallbackIf::~ClampControlCallbackIf() = default;

ClampControlClientIf::~ClampControlClientIf() = default;

ClampControlClientImpl::ClampControlClientImpl(const std::string& configurationFile)
    : mBase(ornal_client::ClientServiceUtils::CreateClientServiceBase(configurationFile)) {
    try {
        const std::string& serviceName = tolmobjects_TOLM::ClampcontrolService::getServiceName();
        auto services = ornal_client::ClientServiceUtils::CreateClientServices(*mBase, serviceName, "ClampControl client");
        mAccess = ornal_client::CreateClient<ClampControlAccess>(services);
    } catch (const std::exception& e) {
        LUMOLogging::LogError(std::string(" Exception: ") + e.what());
    } catch (...) {
        LUMOLogging::LogError("Unknown exception ");
    }
}

// Stops nothing: the shared infrastructure stays for the process's other
// clients, and is torn down at the last Stop or at process exit.
ClampControlClientImpl::~ClampControlClientImpl() = default;

void ClampControlClientImpl::Start() {
    if (mAccess) {
        mAccess->start();
    }
}

// The share of the infrastructure was taken at construction, also by a
// construction that then failed: it is given back in either case.
void ClampControlClientImpl::Stop() {
    if (mStopped.exchange(true)) {
        return;
    }
    // The access first: a subscription ended meanwhile is not made again on
    // the infrastructure going down.
    if (mAccess) {
        mAccess->Stop();
    }
    mBase->Stop();
}

void ClampControlClientImpl::AssignCallback(ClampControlCallbackIf* callback) {
    if (mAccess) {
        mAccess->AssignCallback(callback);
    }
}

std::string ClampControlClientImpl::SubscribeClampControl() {
    if (!mAccess) {
        LUMOLogging::LogError("Clamp Control Client: Not ready");
        throw std::runtime_error("ClampControl client not ready");
    }
    return mAccess->SubscribeClampControl();
}

void ClampControlClientImpl::UnsubscribeClampControl(const std::string& uuid) {
    if (mAccess) {
        mAccess->UnsubscribeClampControl(uuid);
    }
}

ClampControlClient::ClampControlClient()
    : mImpl(std::make_shared<ClampControlClientImpl>(ornal_client::ConfigurationManager::CLIENT_CONFIG_FILE)) {}

ClampControlClient::~ClampControlClient() = default;

void ClampControlClient::Start() { mImpl->Start(); }

void ClampControlClient::Stop() { mImpl->Stop(); }

void ClampControlClient::AssignCallback(ClampControlCallbackIf* callback) { mImpl->AssignCallback(callback); }

std::string ClampControlClient::SubscribeClampControl() { return mImpl->SubscribeClampControl(); }

void ClampControlClient::UnsubscribeClampControl(const std::string& uuid) { mImpl->UnsubscribeClampControl(uuid); }

}  // namespace clampcontrolclient
