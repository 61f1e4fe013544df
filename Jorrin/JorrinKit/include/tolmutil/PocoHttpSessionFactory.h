#ifndef TOLMUTIL_POCOHTTPSESSIONFACTORY_H
#define TOLMUTIL_POCOHTTPSESSIONFACTORY_H

// The session factory: one PocoHttpSession per scheme, host, port and path,
// from first use until removeSession, closeAll or the factory's end. Any
// thread; its mutex is never held while closing a session, so a session's
// close holds no other server's session.

#include "tolmutil/IHttpSessionFactory.h"
#include "tolmutil/TolmUtilExport.h"
#include "tolmutil/Uri.h"

#include <map>
#include <memory>
#include <mutex>

namespace tolmutil {

class TOLMUTIL_EXPORT PocoHttpSessionFactory : public IHttpSessionFactory {
public:
    // An empty pointer for a text that does not parse as a complete address,
    // and for any scheme but "http": nothing here speaks TLS, and a request
    // meant for https must not go out in clear text.
    std::shared_ptr<IHttpSession> createSession(const std::string& uri) override;
    void removeSession(const std::string& uri) override;
    void closeAll() override;

private:
    std::map<Uri, std::shared_ptr<IHttpSession>> m_sessions;
    bool m_closed = false;
    std::mutex m_mutex;
};

}  // namespace tolmutil

#endif
