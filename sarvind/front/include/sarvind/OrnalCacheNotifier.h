#ifndef SARVIND_ORNALCACHENOTIFIER_H
#define SARVIND_ORNALCACHENOTIFIER_H

// The served services' way from their data-cache objects to the WebSocket
// subscribers: each change is handed to the subscription trigger that the
// service bootstrap registers in the service locator, looked up at every
// call. Keeps no state and takes no lock; called on the message worker.
// The web-interface controller creates the one instance and shares it with
// the cache controller's data-cache objects.

#include "sarvind/OrnalCacheNotifierIf.h"

#include <string>

namespace sarvind {

class OrnalCacheNotifier : public OrnalCacheNotifierIf {
public:
    OrnalCacheNotifier() = default;
    ~OrnalCacheNotifier() override = default;

    bool NotifyElementUpdate(const std::string& service, const std::string& resource,
                             const std::string& elementId) override;
    bool NotifyElementDelete(const std::string& service, const std::string& resource,
                             const std::string& elementId) override;
    bool NotifyResourceUpdate(const std::string& service, const std::string& resource) override;
};

}  // namespace sarvind

#endif
