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
    virtual void removeSession(const std::string& uri) = 0;
};

}  // namespace tolmutil

#endif
