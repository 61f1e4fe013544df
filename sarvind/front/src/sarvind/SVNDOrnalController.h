#ifndef SARVIND_SVNDORNALCONTROLLER_H
#define SARVIND_SVNDORNALCONTROLLER_H

// The one implementation of SVNDOrnalControllerIf. Owns the cache
// controller, its notifier, the three resource handlers and the
// authenticator; the OEM dispatcher and the service bootstrap live in the
// service locator, where it places them at construction. Runs no thread of
// its own; SetupService and StopService run on the root object's thread.

#include "sarvind/SVNDOrnalControllerIf.h"

#include "sarvind/CacheController.h"
#include "sarvind/OrnalCacheNotifierIf.h"
#include "sarvind/RefreshTokenMgmtHandler.h"
#include "sarvind/SVNDAuthenticatorIf.h"
#include "sarvind/SVNDFactoryResetHandler.h"
#include "sarvind/SVNDRequestHandler.h"
#include "sarvind/ketral/SVNDServiceBootstrap.h"

#include <Poco/SharedPtr.h>

#include <atomic>
#include <functional>
#include <memory>

namespace sarvind {

class SVNDOrnalController : public SVNDOrnalControllerIf {
public:
    // Tests give the cache controller other parts and the bootstrap other
    // timing; empty factories build the service's own.
    using CacheControllerFactory =
        std::function<std::shared_ptr<CacheController>(std::shared_ptr<OrnalCacheNotifierIf> notifier)>;
    using BootstrapFactory = std::function<Poco::SharedPtr<ketral::SVNDServiceBootstrap>(const OrnalControllerConfig&)>;

    SVNDOrnalController(TokenFetcherIf& tokenFetcher, storage::SecureStorageUpdateIf& storage,
                        OrnalControllerConfig config,
                        const CacheControllerFactory& cacheController = CacheControllerFactory(),
                        const BootstrapFactory& bootstrap = BootstrapFactory());
    ~SVNDOrnalController() override;
    SVNDOrnalController(const SVNDOrnalController&) = delete;
    SVNDOrnalController& operator=(const SVNDOrnalController&) = delete;

    bool SetupService() override;
    bool StopService() override;
    void PlaStateChanged(PlaProcessState state) override;
    bool CheckHealthStatus() override;
    CacheUpdateIf& GetCacheUpdateIf() const override;
    storage::SecureStorageCallbackIf& GetSecureStorageCallbackIf() const override;
    vum_client::VehicleUserMgmtCallbackIf& GetVehicleUserMgmtCallbackIf() const override;
    oid_scope::OidScopeCallbackIf& GetOidScopeCallbackIf() const override;

private:
    void RegisterCallbacks() const;
    Poco::SharedPtr<ketral::SVNDServiceBootstrap> GetBootCtl() const;
    void SetupSubscribeHandler() const;
    bool RegisterHttpServices() const;
    void UnregisterHttpServices() const;

    Poco::SharedPtr<SVNDRequestHandler> mRequestHandler;
    Poco::SharedPtr<SVNDFactoryResetHandler> mFactoryResetHandler;
    Poco::SharedPtr<SVNDAuthenticatorIf> mAuthenticator;
    Poco::SharedPtr<RefreshTokenMgmtHandler> mRefreshTokenMgmtHandler;
    std::shared_ptr<CacheController> mCacheController;
    std::shared_ptr<OrnalCacheNotifierIf> mCacheNotifier;
    // The framework's lines go straight to the service log from the
    // registration of the log callback until the dispatcher leaves.
    mutable std::atomic<bool> mFrameworkLogAttached{false};
};

}  // namespace sarvind

#endif
