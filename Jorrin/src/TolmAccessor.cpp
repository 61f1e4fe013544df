/*
 * Turns blocking reads through an ITpAccess into asynchronous ones. A read is queued as a task;
 * that task calls the access object, converts the returned objects to their concrete type and
 * queues a second task on the callback executor to deliver the outcome. A response status of Ok
 * leads to the success callback, while any other status or a std::exception leads to the error
 * callback, if there is one. Both callbacks receive the same response object that the access call
 * was given.
 */
#include "tolm/TolmAccessor.h"

#include "SourceLocation.h"

#include "tolm/ServiceRegistryClient.h"

namespace tolm {

TolmAccessor::TolmAccessor(const std::string& name, std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                           std::shared_ptr<tolmutil::ITaskExecutor> callbackExecutor,
                           std::shared_ptr<tolmutil::ITaskExecutor> requestExecutor,
                           std::shared_ptr<ITpAccess> tpAccess)
    : m_tpAccess(std::move(tpAccess)),
      m_logger(loggerFactory->createLogger("TolmAccessor " + name)),
      m_callbackExecutor(std::move(callbackExecutor)),
      m_requestExecutor(std::move(requestExecutor)) {}

// A missing success callback ends the call before anything is queued, and the error callback is
// not told about it.
void TolmAccessor::readRoot(XObjectDescriptor descriptor, RootCallback success, ErrorCallback error) {
    if (!success) {
        m_logger->warning(TOLM_LOCATION("Jorrin/src/TolmAccessor") + "missing success callback");
        return;
    }
    // The task captures these shared copies instead of this, so it stays valid when the accessor
    // is destroyed while the read is still queued or running.
    auto access = m_tpAccess;
    auto logger = m_logger;
    auto callbacks = m_callbackExecutor;
    // The root read's request runs on the callback executor itself.
    m_callbackExecutor->add(
        [descriptor, success, error, access, logger, callbacks] {
            // Shared, because the callback task that receives it runs after this task may have
            // ended.
            auto response = std::make_shared<TolmResponse>();
            ITpAccess::Objects objects;
            try {
                objects = access->readRoot(&ServiceRegistryClient::createTolmService, descriptor, response);
            } catch (const std::exception& e) {
                if (error) {
                    // The TolmException copies the text of e while it is being constructed. That
                    // has to happen here, since e no longer exists when the queued callback runs.
                    response->setHttpException(std::make_shared<TolmException>("read root failed", "unknown", &e));
                    callbacks->add([error, response] { error(response); }, "readRoot callbackError");
                }
                return;
            }
            // Only the exact Ok status counts as success; every other code takes one of the
            // branches below, even if objects were returned.
            if (response->getStatusCode() == tolmutil::HttpResponse::Ok) {
                std::vector<std::shared_ptr<ServiceRegistryService>> entries;
                for (auto& object : objects) {
                    // Ownership passes from the unique pointer to the shared one. The cast is
                    // unchecked, so it relies on createTolmService, the factory passed above,
                    // producing ServiceRegistryService objects.
                    entries.emplace_back(static_cast<ServiceRegistryService*>(object.release()));
                }
                callbacks->add([success, entries, response] { success(entries, response); }, nullptr);
            } else if (error) {
                callbacks->add([error, response] { error(response); }, "readRoot callbackError");
            } else {
                logger->warning(TOLM_LOCATION("Jorrin/src/TolmAccessor") +
                                "readRoot: error occurred but no error callback given");
            }
        },
        nullptr);
}

void TolmAccessor::readRoot(XObjectDescriptor descriptor, RootCallback success,
                            std::shared_ptr<tolmutil::ITaskExecutor> /*executor*/, ErrorCallback error) {
    // Callbacks still go to the callback executor given to the constructor.
    readRoot(std::move(descriptor), std::move(success), std::move(error));
}

void TolmAccessor::readService(TolmServiceDescriptor descriptor, ServiceCallback success, ErrorCallback error) {
    if (!success) {
        m_logger->warning(TOLM_LOCATION("Jorrin/src/TolmAccessor") + "missing success callback");
        return;
    }
    auto access = m_tpAccess;
    auto logger = m_logger;
    auto callbacks = m_callbackExecutor;
    // Unlike the root read, the blocking request runs on the request executor; only the delivery
    // of its result goes to the callback executor.
    m_requestExecutor->add(
        [descriptor, success, error, access, logger, callbacks] {
            auto response = std::make_shared<TolmResponse>();
            ITpAccess::Objects objects;
            try {
                // The factory gets its own copy of the descriptor, so it does not depend on the
                // lifetime of the task's captures.
                const TolmServiceDescriptor requested = descriptor;
                // The service name comes from the request, while the object's name is taken from
                // its own JSON element.
                ITpAccess::ObjectFactory factory = [requested](std::shared_ptr<tolmutil::JsonObject> json) {
                    return std::unique_ptr<IXObject>(
                        new TolmService(json, requested.getService(), json->getString("name")));
                };
                objects = access->readService(factory, descriptor, response);
            } catch (const std::exception& e) {
                if (error) {
                    response->setHttpException(std::make_shared<TolmException>("read service failed", "unknown", &e));
                    callbacks->add([error, response] { error(response); }, "readService callbackError");
                }
                return;
            }
            if (response->getStatusCode() == tolmutil::HttpResponse::Ok) {
                std::vector<std::shared_ptr<TolmService>> services;
                for (auto& object : objects) {
                    // The downcast holds because the factory above creates nothing but TolmService
                    // objects.
                    services.emplace_back(static_cast<TolmService*>(object.release()));
                }
                callbacks->add([success, services, response] { success(services, response); }, nullptr);
            } else if (error) {
                callbacks->add([error, response] { error(response); }, "readService callbackError");
            } else {
                logger->warning(TOLM_LOCATION("Jorrin/src/TolmAccessor") +
                                "readService: error occurred but no error callback given");
            }
        },
        nullptr);
}

void TolmAccessor::readService(TolmServiceDescriptor descriptor, ServiceCallback success,
                               std::shared_ptr<tolmutil::ITaskExecutor> /*executor*/, ErrorCallback error) {
    readService(std::move(descriptor), std::move(success), std::move(error));
}

// Joins the parts as they are, without URL encoding: service "a", resource "b" and id "7" give
// "/a/b/7". An empty resource keeps both slashes, as in "/a//7".
std::string TolmAccessor::getRelativeUri(const XObjectDescriptor& descriptor) const {
    return "/" + descriptor.getService() + "/" + descriptor.getResource() + "/" + descriptor.getId().getValue();
}

}  // namespace tolm
