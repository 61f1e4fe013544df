#ifndef TOLM_HTTPACCESS_H
#define TOLM_HTTPACCESS_H

// The REST transport of one Tolm service over the session factory's cached
// keep-alive session of the service's server, and the factory that makes one
// per service. An access never changes after construction and takes no lock:
// its operations may run on several threads at once, the shared session
// serialises the exchanges.
//
// Names and ids from callers, servers and the registry are percent-encoded
// path segments ("." and ".." and an empty element id are refused), so no
// value can redirect a request or add one to the shared connection. An
// answer body beyond MAX_ANSWER_BODY_BYTES fails the request and drops the
// connection.

#include "tolm/ITpAccess.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/HttpResponse.h"
#include "tolmutil/IHttpSessionFactory.h"
#include "tolmutil/ILogger.h"

#include <cstddef>
#include <memory>
#include <string>

namespace tolm {

class JORRIN_EXPORT HttpAccess : public ITpAccess {
public:
    static constexpr std::size_t MAX_ANSWER_BODY_BYTES = 16u << 20;

    // Takes the service's configuration once; what the configuration
    // manager throws passes on.
    HttpAccess(const std::string& serviceName, std::shared_ptr<const IConfigManager> configManager,
               std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
               std::shared_ptr<tolmutil::IHttpSessionFactory> sessionFactory);
    ~HttpAccess() override;

    std::unique_ptr<IXObject> findFirst(ObjectFactory factory, const XObjectDescriptor& descriptor,
                                        std::shared_ptr<TolmResponse> response) override;
    std::unique_ptr<IXObject> createElement(const XObjectDescriptor& descriptor, ObjectCreator creator,
                                            std::shared_ptr<TolmResponse> response) override;
    std::unique_ptr<IXObject> getElement(ObjectFactory factory, const XObjectDescriptor& descriptor,
                                         std::shared_ptr<TolmResponse> response) override;
    void deleteElement(const XObjectDescriptor& descriptor, std::shared_ptr<TolmResponse> response) override;
    void updateElement(const XObjectDescriptor& descriptor, std::shared_ptr<TolmResponse> response) override;
    Objects readResource(ObjectFactory factory, const XObjectDescriptor& descriptor,
                         std::shared_ptr<TolmResponse> response) override;
    Objects readService(ObjectFactory factory, const TolmServiceDescriptor& descriptor,
                        std::shared_ptr<TolmResponse> response) override;
    Objects readRoot(ObjectFactory factory, const XObjectDescriptor& descriptor,
                     std::shared_ptr<TolmResponse> response) override;
    void resolveService(const std::string& serviceName, std::shared_ptr<TolmResponse> response) override;

    // The common collection read: one GET of target.
    Objects read(ObjectFactory factory, const std::string& target, std::shared_ptr<TolmResponse> response);
    // One line per status, at the level the status deserves.
    void loggingStatusCode(int statusCode);
    // Copies "event", "status", "message", "type", "service", "timestamp" and
    // "paging" of an answer's root into the response.
    void buildTolmResponseObject(std::shared_ptr<tolmutil::JsonObject> root, std::shared_ptr<TolmResponse> response);

    const IConfigManager::ServiceConfiguration& getServiceConfiguration() const { return m_serviceConfiguration; }

private:
    struct Answer {
        tolmutil::HttpResponse record;
        std::string body;
    };
    enum class Method { Get, Post, Delete };

    Answer exchange(Method method, const std::string& target, const std::string& content);
    void recordStatus(const Answer& answer, TolmResponse& response);
    std::shared_ptr<tolmutil::JsonObject> decode(const std::string& body, const std::shared_ptr<TolmResponse>& response);
    // The objects the factory makes of a list answer's elements, in order,
    // at most limit of them (0: all). An element it cannot read (not a JSON
    // object, a member of another type) is left out with a warning; the
    // rest still count.
    Objects readable(const ObjectFactory& factory, const tolmutil::JsonArray& data, const std::string& target,
                     std::size_t limit);
    // Base path, "service/resource", and for an element "/id".
    std::string collectionTarget(const XObjectDescriptor& descriptor) const;
    std::string elementTarget(const XObjectDescriptor& descriptor) const;
    std::string serviceTarget(const std::string& serviceName) const;

    std::shared_ptr<const IConfigManager> m_configManager;
    IConfigManager::ServiceConfiguration m_serviceConfiguration;
    std::shared_ptr<tolmutil::IHttpSessionFactory> m_sessionFactory;
    std::unique_ptr<tolmutil::ILogger> m_logger;
};

class JORRIN_EXPORT HttpAccessFactory : public ITpAccessFactory {
public:
    explicit HttpAccessFactory(std::shared_ptr<tolmutil::IHttpSessionFactory> sessionFactory);
    std::shared_ptr<ITpAccess> createTpAccess(const std::string& serviceName,
                                              std::shared_ptr<const IConfigManager> configManager,
                                              std::shared_ptr<tolmutil::LoggerFactory> loggerFactory) override;
    // Drops the cached session of the service's server, unless told not to;
    // the exchange under way on it ends at once (it runs on the callback
    // executor, which must not wait on a peer).
    void serviceDisconnected(const std::string& serviceName,
                             std::shared_ptr<const IConfigManager> configManager) override;
    // The owner's stop: every exchange of every access ends at once, and
    // later ones fail without reaching a server.
    void closeAllSessions();
    // Set before the factory is used; no lock.
    void removeSessionOnServiceDisconnected(bool remove) { m_removeSessionOnServiceDisconnected = remove; }

private:
    std::shared_ptr<tolmutil::IHttpSessionFactory> m_sessionFactory;
    bool m_removeSessionOnServiceDisconnected = true;
};

}  // namespace tolm

#endif
