#ifndef TOLM_TOLMACCESSOR_H
#define TOLM_TOLMACCESSOR_H

// The asynchronous front of one service's REST transport. Each read copies
// its descriptor, its callbacks and the shared pointers it needs into a task
// and returns at once; the blocking transport call runs on the request
// executor (the root read on the callback executor), and exactly one
// callback, or a warning, follows as a task on the callback executor. No
// task holds the accessor, so a read completes when the accessor is gone.
// The accessor never changes after construction and takes no lock: any
// thread may call it.

#include "tolm/ITpAccess.h"
#include "tolm/JorrinExport.h"
#include "tolm/ServiceRegistryService.h"
#include "tolm/TolmException.h"
#include "tolm/TolmResponse.h"
#include "tolm/TolmService.h"
#include "tolmutil/ILogger.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/LoggerFactory.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT TolmAccessor {
public:
    using ErrorCallback = std::function<void(std::shared_ptr<const TolmResponse>)>;
    using RootCallback =
        std::function<void(std::vector<std::shared_ptr<ServiceRegistryService>>, std::shared_ptr<TolmResponse>)>;
    using ServiceCallback = std::function<void(std::vector<std::shared_ptr<TolmService>>, std::shared_ptr<TolmResponse>)>;
    template <typename T>
    using ResourceCallback =
        std::function<void(const std::vector<std::shared_ptr<const T>>&, std::shared_ptr<const TolmResponse>)>;
    template <typename T>
    using FirstCallback = std::function<void(std::shared_ptr<const T>, std::shared_ptr<const TolmResponse>)>;

    // loggerFactory must not be empty; the logger's facility is
    // "TolmAccessor " and the name.
    TolmAccessor(const std::string& name, std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                 std::shared_ptr<tolmutil::ITaskExecutor> callbackExecutor,
                 std::shared_ptr<tolmutil::ITaskExecutor> requestExecutor, std::shared_ptr<ITpAccess> tpAccess);

    void readRoot(XObjectDescriptor descriptor, RootCallback success, ErrorCallback error);
    // The executor is not used: the callbacks run on the callback executor.
    void readRoot(XObjectDescriptor descriptor, RootCallback success, std::shared_ptr<tolmutil::ITaskExecutor> executor,
                  ErrorCallback error);
    void readService(TolmServiceDescriptor descriptor, ServiceCallback success, ErrorCallback error);
    void readService(TolmServiceDescriptor descriptor, ServiceCallback success,
                     std::shared_ptr<tolmutil::ITaskExecutor> executor, ErrorCallback error);

    // T offers Desctype, a constructor from a JSON object, and IXObject as a
    // base that a static cast undoes.
    template <typename T>
    void readResource(typename T::Desctype descriptor, ResourceCallback<T> success, ErrorCallback error);
    template <typename T>
    void findFirst(typename T::Desctype descriptor, FirstCallback<T> success, ErrorCallback error);

    // "/" service "/" resource "/" id, unencoded by design (a reference
    // value for JSON bodies, as XObjectDescriptor::getRelativeUri, never a
    // request target); throws std::runtime_error "getValue called on
    // uninitialized Optional" without an id.
    std::string getRelativeUri(const XObjectDescriptor& descriptor) const;

    // The accessor's logger, never empty; typed readers of its service log
    // through it.
    const std::shared_ptr<tolmutil::ILogger>& getLogger() const { return m_logger; }

private:
    static std::string location(int line) { return "Jorrin/include/tolm/TolmAccessor:" + std::to_string(line) + " "; }

    std::shared_ptr<ITpAccess> m_tpAccess;
    std::shared_ptr<tolmutil::ILogger> m_logger;
    std::shared_ptr<tolmutil::ITaskExecutor> m_callbackExecutor;
    std::shared_ptr<tolmutil::ITaskExecutor> m_requestExecutor;
};

template <typename T>
void TolmAccessor::readResource(typename T::Desctype descriptor, ResourceCallback<T> success, ErrorCallback error) {
    if (!success) {
        m_logger->warning(location(__LINE__) + "missing success callback");
        return;
    }
    auto access = m_tpAccess;
    auto logger = m_logger;
    auto callbacks = m_callbackExecutor;
    m_requestExecutor->add(
        [descriptor, success, error, access, logger, callbacks] {
            auto response = std::make_shared<TolmResponse>();
            ITpAccess::Objects objects;
            try {
                ITpAccess::ObjectFactory factory = [](std::shared_ptr<tolmutil::JsonObject> json) {
                    return std::unique_ptr<IXObject>(new T(json));
                };
                objects = access->readResource(factory, descriptor, response);
            } catch (const std::exception& e) {
                if (error) {
                    response->setHttpException(std::make_shared<TolmException>("read resource failed", "unknown", &e));
                    callbacks->add([error, response] { error(response); }, "readResource callbackError");
                } else {
                    logger->warning(location(__LINE__) +
                                    "readResource: exception error occurred but no error callback given");
                }
                return;
            }
            if (response->getStatusCode() == tolmutil::HttpResponse::Ok) {
                std::vector<std::shared_ptr<const T>> results;
                for (auto& object : objects) {
                    results.emplace_back(static_cast<const T*>(object.release()));
                }
                callbacks->add([success, results, response] { success(results, response); }, nullptr);
            } else if (error) {
                callbacks->add([error, response] { error(response); }, "readResource callbackError");
            } else {
                logger->warning(location(__LINE__) + "readResource: error occurred but no error callback given");
            }
        },
        nullptr);
}

template <typename T>
void TolmAccessor::findFirst(typename T::Desctype descriptor, FirstCallback<T> success, ErrorCallback error) {
    if (!success) {
        m_logger->warning(location(__LINE__) + "missing success callback");
        return;
    }
    std::ostringstream name;
    name << "TolmAccessor::findFirst(): " << descriptor.getService() << "." << descriptor.getResource();
    auto access = m_tpAccess;
    auto logger = m_logger;
    auto callbacks = m_callbackExecutor;
    m_requestExecutor->add(
        [descriptor, success, error, access, logger, callbacks] {
            auto response = std::make_shared<TolmResponse>();
            std::unique_ptr<IXObject> object;
            try {
                ITpAccess::ObjectFactory factory = [](std::shared_ptr<tolmutil::JsonObject> json) {
                    return std::unique_ptr<IXObject>(new T(json));
                };
                object = access->findFirst(factory, descriptor, response);
            } catch (const std::exception& e) {
                if (error) {
                    response->setHttpException(std::make_shared<TolmException>("find first failed", "unknown", &e));
                    callbacks->add([error, response] { error(response); }, "findFirst callbackError");
                } else {
                    logger->warning(location(__LINE__) + "findFirst: exception error occurred but no error callback given");
                }
                return;
            }
            if (response->getStatusCode() == tolmutil::HttpResponse::Ok) {
                std::shared_ptr<const T> result(static_cast<const T*>(object.release()));
                callbacks->add([success, result, response] { success(result, response); }, "findFirst callbackSuccess");
            } else if (error) {
                callbacks->add([error, response] { error(response); }, "findFirst callbackError");
            } else {
                logger->warning(location(__LINE__) + "findFirst: error occurred but no error callback given");
            }
        },
        name.str().c_str());
}

}  // namespace tolm

#endif
