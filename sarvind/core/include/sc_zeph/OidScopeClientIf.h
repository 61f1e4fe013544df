#ifndef SC_ZEPH_OIDSCOPECLIENTIF_H
#define SC_ZEPH_OIDSCOPECLIENTIF_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sc_zeph {

// Subscribes the OID/scope list at the local daemon and calls the subscriber
// with every list that arrives, on a listening thread of its own; connects
// again when the connection ends. Destroying the client stops that thread.
class OidScopeClientIf {
public:
    struct OidScope {
        std::string oid;
        std::string scope;
        std::uint8_t authLevel = 0;  // 0 vehicle, 1 personalized
    };
    // Runs on the listening thread; must not block for long nor call back
    // into the client.
    using Callback = std::function<void(std::vector<OidScope>)>;

    virtual ~OidScopeClientIf() = default;

    // False, changing nothing, when already listening.
    virtual bool SubscribeOperationTypesAndScopes(Callback callback) = 0;
};

}  // namespace sc_zeph

#endif
