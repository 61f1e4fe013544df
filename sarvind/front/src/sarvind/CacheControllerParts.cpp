// The cache controller with the service's own parts: kept apart from the
// controller's logic, which works on any implementation of its parts.

#include "sarvind/CacheController.h"

#include "sarvind/FactoryResetOrnalCache.h"
#include "sarvind/OrnalTaskQueue.h"
#include "sarvind/RefreshTokenMgmtOrnalCache.h"
#include "sarvind/SVNDTokenHandler.h"

#include <utility>

namespace sarvind {

namespace {

// The token cache is made first because the token handler and the refresh token cache are both
// given that same object, so a user or token entered through one part is seen by the others. A
// null notifier is passed on as it is; the two ornal caches test for it before they use it.
CacheController::Parts ServiceParts(const std::shared_ptr<OrnalCacheNotifierIf>& notifier,
                                    storage::SecureStorageUpdateIf& secureStorage,
                                    const CacheControllerConfig& config) {
    CacheController::Parts parts;
    parts.tokenCache = TokenCacheIf::Create(config.tokenExpiryHorizon);
    parts.tokenHandler = std::make_shared<SVNDTokenHandler>(parts.tokenCache, notifier);
    parts.refreshTokenMgmtCache = std::make_shared<RefreshTokenMgmtOrnalCache>(parts.tokenCache, notifier,
                                                                               secureStorage);
    parts.factoryResetCache = std::make_shared<FactoryResetOrnalCache>(notifier);
    parts.taskQueue = std::make_unique<OrnalTaskQueue>();
    return parts;
}

}  // namespace

// Builds the parts and passes them to the constructor that takes them ready-made. The same
// secureStorage object goes to the controller and, through ServiceParts, to the refresh token
// cache.
CacheController::CacheController(std::shared_ptr<OrnalCacheNotifierIf> notifier, TokenFetcherIf& fetcher,
                                 storage::SecureStorageUpdateIf& secureStorage, const CacheControllerConfig& config)
    : CacheController(fetcher, secureStorage, config, ServiceParts(notifier, secureStorage, config)) {}

}  // namespace sarvind
