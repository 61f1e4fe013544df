#ifndef SARVIND_SVNDORNALCONTROLLERIF_H
#define SARVIND_SVNDORNALCONTROLLERIF_H

// Used only while the web interface is not part of the build: the interface
// through which the root object owns it, so that the program builds, starts
// and stops as it will with the real one.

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

// The lifecycle state handed to the cache.
enum PlaProcessState : int {
    PREP_SHUTDOWN = 0,
    ON = 1,
};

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
};

class SVNDOrnalControllerIf {
public:
    // The two references must outlive the controller.
    static std::shared_ptr<SVNDOrnalControllerIf> Create(TokenFetcherIf& tokenFetcher,
                                                         storage::SecureStorageUpdateIf& storage,
                                                         OrnalControllerConfig config);
    virtual ~SVNDOrnalControllerIf() = default;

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
