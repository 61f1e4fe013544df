// The web interface's place in the program while the web interface itself is
// not part of the build: it takes what the other components report, keeps
// nothing and serves nothing, so that the program still builds, starts, runs
// its backend, storage and OID/scope components, and stops in order.

#include "sarvind/SVNDOrnalControllerIf.h"

#include "lumo_logging/LUMOLogging.h"

#include <utility>

namespace sarvind {

namespace {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

// Behind four callback interfaces stands one object, so token results, stored refresh tokens, user
// updates and OID/scope lists all end here. The setters for single tokens and errors go through
// Dropped, which warns and returns false; the list callbacks log a size, and the user callbacks do
// nothing. The controller below owns the object and hands out references to it. The class has no
// data members, so no call depends on an earlier one.
class StandInCache : public CacheUpdateIf,
                     public storage::SecureStorageCallbackIf,
                     public vum_client::VehicleUserMgmtCallbackIf,
                     public oid_scope::OidScopeCallbackIf {
public:
    // Of the arguments only the scope is passed on to the log, here and in the setters below; the
    // unnamed ones never reach it.
    bool SetToken(const std::string& scope, const std::string&, int) override { return Dropped("SetToken", scope); }
    bool SetTokenError(const std::string& scope, int, const std::string&) override {
        return Dropped("SetTokenError", scope);
    }
    bool SetUserToken(const std::string& scope, const std::string&, const std::string&, int) override {
        return Dropped("SetUserToken", scope);
    }
    bool SetUserTokenError(const std::string& scope, const std::string&, int, const std::string&) override {
        return Dropped("SetUserTokenError", scope);
    }
    bool SetRefreshToken(const std::string&, const std::string&, int) override {
        return Dropped("SetRefreshToken", "");
    }
    bool SetRefreshTokenError(const std::string&, BackendStatusCode, const std::string&) override {
        return Dropped("SetRefreshTokenError", "");
    }
    // No token is kept, so none can expire and the result is always empty.
    ExpiringScopes UpdateExpiredTokens() override { return {}; }

    // The lifecycle test waits for this method's first log text as the sign that the storage has
    // read its tokens, so keep the wording.
    void SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) override {
        LUMOLogging::LogDebug("CacheController::SetRefreshTokens");
        LUMOLogging::LogInfo(LUMOLogEntry("CacheController: stored refresh tokens: ")
                             << static_cast<unsigned int>(tokens.size()));
    }
    void ActiveUserObjectUpdated(std::string const&) override {}
    void UserObjectUpdated(std::shared_ptr<std::vector<std::string>>) override {}
    // With two entries the line ends in "size: 2", which the end-to-end test waits for.
    void UpdateOidAndScopeList(std::vector<oid_scope::OidScope> list) override {
        LUMOLogging::LogInfo(LUMOLogEntry("CacheController: Received OID-scope list with size: ")
                             << static_cast<unsigned int>(list.size()));
    }

private:
    static bool Dropped(const char* what, const std::string& scope) {
        // Scope "scope-a" adds ", scope: scope-a"; an empty scope adds nothing, not even the
        // label.
        LUMOLogging::LogWarning(LUMOLogEntry("CacheController: ") << what << " dropped, no cache in this build"
                                                                  << (scope.empty() ? "" : ", scope: ") << scope);
        return false;
    }
};

class StandInOrnalController : public SVNDOrnalControllerIf {
public:
    // Returns true though no port is opened, so the caller sees no failed step.
    bool SetupService() override {
        LUMOLogging::LogWarning("SVNDOrnalController: the web interface is not part of this build; nothing is served");
        return true;
    }
    bool StopService() override { return true; }
    void PlaStateChanged(PlaProcessState state) override {
        // The std::string is needed because two character pointers cannot be added. Any state but
        // PREP_SHUTDOWN is logged as ON.
        LUMOLogging::LogDebug(std::string("CacheController: PlaStateChanged: state: ") +
                              (state == PREP_SHUTDOWN ? "PREP_SHUTDOWN" : "ON"));
    }
    bool CheckHealthStatus() override { return true; }
    CacheUpdateIf& GetCacheUpdateIf() const override { return mCache; }
    storage::SecureStorageCallbackIf& GetSecureStorageCallbackIf() const override { return mCache; }
    vum_client::VehicleUserMgmtCallbackIf& GetVehicleUserMgmtCallbackIf() const override { return mCache; }
    oid_scope::OidScopeCallbackIf& GetOidScopeCallbackIf() const override { return mCache; }

private:
    // Mutable because the const getters return non-const references to it. Those references are
    // valid only while the controller lives.
    mutable StandInCache mCache;
};

}  // namespace

// The arguments are ignored, so this controller never calls the token fetcher or the storage.
std::shared_ptr<SVNDOrnalControllerIf> SVNDOrnalControllerIf::Create(TokenFetcherIf&, storage::SecureStorageUpdateIf&,
                                                                     OrnalControllerConfig) {
    return std::make_shared<StandInOrnalController>();
}

}  // namespace sarvind
