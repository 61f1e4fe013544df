#ifndef SARVIND_ORNALCACHENOTIFIERIF_H
#define SARVIND_ORNALCACHENOTIFIERIF_H

// Reports changes of the served services' elements and resources to their
// WebSocket subscribers. Called on the message worker; false when nothing
// could be sent (no subscription trigger registered yet, or any more).

#include <string>

namespace sarvind {

class OrnalCacheNotifierIf {
public:
    virtual ~OrnalCacheNotifierIf() = default;
    virtual bool NotifyElementUpdate(const std::string& service, const std::string& resource,
                                     const std::string& elementId) = 0;
    virtual bool NotifyElementDelete(const std::string& service, const std::string& resource,
                                     const std::string& elementId) = 0;
    virtual bool NotifyResourceUpdate(const std::string& service, const std::string& resource) = 0;
};

}  // namespace sarvind

#endif
