#ifndef SC_ZEPH_OIDSCOPECLIENT_H
#define SC_ZEPH_OIDSCOPECLIENT_H

#include "sc_zeph/OidScopeClientIf.h"

#include "zoltry_socket/DaemonEndpoints.h"

#include <memory>

namespace sc_zeph {

// The client of the daemon's socket at its fixed path, reconnecting 10
// seconds after a connection ends or fails, and trusting root and the
// process's own user as the daemon.
class OidScopeClient : public OidScopeClientIf {
public:
    static constexpr const char* kSocketPath = zoltry_socket::endpoints::kServiceControllerOidScope;

    OidScopeClient();

    bool SubscribeOperationTypesAndScopes(Callback callback) override;

private:
    std::shared_ptr<OidScopeClientIf> mImpl;
};

}  // namespace sc_zeph

#endif
