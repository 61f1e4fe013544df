#include "tolmutil/PocoHttpSessionFactory.h"

#include "tolmutil/PocoHttpSession.h"

namespace tolmutil {

std::shared_ptr<IHttpSession> PocoHttpSessionFactory::createSession(const std::string& uri) {
    Uri parsed;
    if (!UriParser::parseUri(uri, parsed) || parsed.scheme != "http") {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& session = m_sessions[parsed];
    if (!session) {
        auto created = std::make_shared<PocoHttpSession>(uri);
        created->openSession();
        session = created;
    }
    return session;
}

void PocoHttpSessionFactory::removeSession(const std::string& uri) {
    Uri parsed;
    if (!UriParser::parseUri(uri, parsed)) {
        return;
    }
    std::shared_ptr<IHttpSession> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_sessions.find(parsed);
        if (found == m_sessions.end()) {
            return;
        }
        removed = std::move(found->second);
        m_sessions.erase(found);
    }
    // Closed outside the factory's lock: closing waits for an exchange under
    // way on the session, and a stalled server must not hold the sessions
    // of the other servers meanwhile.
    removed->closeSession();
}

}  // namespace tolmutil
