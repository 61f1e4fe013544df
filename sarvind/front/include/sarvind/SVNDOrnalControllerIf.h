#ifndef SARVIND_SVNDORNALCONTROLLERIF_H
#define SARVIND_SVNDORNALCONTROLLERIF_H

// The token service's web interface as its root object owns it: the served
// services with their handlers, subscriptions, client authentication,
// registration and the cache controller behind them. The root object
// creates it once, sets it up at start and stops it at stop, on its own
// thread, and hands the cache controller's callback interfaces to the other
// components.

#include "sarvind/CacheController.h"
#include "sarvind/CacheUpdateIf.h"
#include "sarvind/TokenFetcherIf.h"
#include "sarvind/oid_scope/OidScopeCallbackIf.h"
#include "sarvind/storage/SecureStorageCallbackIf.h"
#include "sarvind/storage/SecureStorageUpdateIf.h"
#include "sarvind/vum_client/VehicleUserMgmtCallbackIf.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sarvind {

// The web interface's settings, filled by the root object from its
// configuration file.
struct OrnalControllerConfig {
    std::string svndZephPrefix;
    std::string veskarOnlineFqn;
    std::uint16_t sarvindPort = 0;
    std::uint16_t factoryResetPort = 0;
    std::uint16_t refreshTokenMgmtPort = 0;
    std::uint16_t tokenExpiryHorizon = 0;  // seconds
    std::uint8_t deleteRequestLimit = 0;
    bool skipFqnCheck = false;
    // SetupService returns once the servers listen; the registration at the
    // service registry goes on in the background.
    bool registerInBackground = false;
};

class SVNDOrnalControllerIf {
public:
    // The two references must outlive the controller.
    static std::shared_ptr<SVNDOrnalControllerIf> Create(TokenFetcherIf& tokenFetcher,
                                                         storage::SecureStorageUpdateIf& storage,
                                                         OrnalControllerConfig config);
    virtual ~SVNDOrnalControllerIf() = default;

    // True when the whole web interface started.
    virtual bool SetupService() = 0;
    virtual bool StopService() = 0;
    virtual void PlaStateChanged(PlaProcessState state) = 0;
    virtual bool CheckHealthStatus() = 0;  // true: healthy
    virtual CacheUpdateIf& GetCacheUpdateIf() const = 0;
    virtual storage::SecureStorageCallbackIf& GetSecureStorageCallbackIf() const = 0;
    virtual vum_client::VehicleUserMgmtCallbackIf& GetVehicleUserMgmtCallbackIf() const = 0;
    virtual oid_scope::OidScopeCallbackIf& GetOidScopeCallbackIf() const = 0;
};

}  // namespace sarvind

#endif
