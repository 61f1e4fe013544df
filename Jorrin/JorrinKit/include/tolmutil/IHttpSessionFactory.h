#ifndef TOLMUTIL_IHTTPSESSIONFACTORY_H
#define TOLMUTIL_IHTTPSESSIONFACTORY_H

// Hands out one shared session per service address and forgets it on
// request.

#include "tolmutil/IHttpSession.h"
#include "tolmutil/TolmUtilExport.h"

#include <memory>
#include <string>

namespace tolmutil {

class TOLMUTIL_EXPORT IHttpSessionFactory {
public:
    virtual ~IHttpSessionFactory() = default;
    // The open session of uri, an empty pointer for an address it cannot use.
    virtual std::shared_ptr<IHttpSession> createSession(const std::string& uri) = 0;
    // Closes and forgets the session of uri; its holders keep a closed one.
    // The exchange under way on it ends at once, whatever its peer does.
    virtual void removeSession(const std::string& uri) = 0;
    // The owner's stop: closes every session as removeSession does, and
    // hands out none from now on (createSession gives an empty pointer).
    virtual void closeAll() = 0;
};

}  // namespace tolmutil

#endif
