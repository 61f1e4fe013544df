#include "tolmutil/PocoHttpSessionFactory.h"

#include "tolmutil/PocoHttpSession.h"

namespace tolmutil {

std::shared_ptr<IHttpSession> PocoHttpSessionFactory::createSession(const std::string& uri) {
    Uri parsed;
    if (!UriParser::parseUri(uri, parsed) || parsed.scheme != "http") {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        return nullptr;
    }
    auto& session = m_sessions[parsed];
    // A session closed by one of its holders is never handed out again: it
    // would fail every request.
    if (!session || !session->isSessionOpened()) {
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
    // Closed outside the factory's lock: closing cancels the exchange under
    // way and waits for it to end, which another server's session need not.
    removed->closeSession();
}

void PocoHttpSessionFactory::closeAll() {
    std::map<Uri, std::shared_ptr<IHttpSession>> closed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        closed.swap(m_sessions);
    }
    for (const auto& entry : closed) {
        entry.second->closeSession();
    }
}

}  // namespace tolmutil
