#ifndef SARVIND_VUM_CLIENT_CLIENTSERVICEBASE_H
#define SARVIND_VUM_CLIENT_CLIENTSERVICEBASE_H

// The token service's Tolm client set-up, built in code (no configuration
// file): the factories, the static configuration, the executors
// "tolmExecutor" and "httpExecutor", the service registry (dynamic, through
// the registry at "http://[::1]:80", filtered to "VehicleUserManagement")
// and the element registry. Owned by the vehicle user management client,
// which calls it from one thread only (its Start and Stop). A set-up that
// fails part-way (an executor's thread that cannot start) is undone before
// the error leaves SetupJorrin: it counts as not in place.

#include "tolm/ConfigManager.h"
#include "tolm/DefaultWebsocketManagerFactory.h"
#include "tolm/ElementRegistry.h"
#include "tolm/HttpAccess.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/TolmClientServices.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/LoggerFactory.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace sarvind {
namespace vum_client {

class ClientServiceBase {
public:
    // The registry the token service asks for the vehicle's services.
    static constexpr const char* kRegistryUri = "http://[::1]:80";

    // Makes an executor of the given name over the logger; it is started
    // by the set-up.
    using ExecutorFactory = std::function<std::shared_ptr<tolmutil::ITaskExecutor>(
        const std::string& name, std::unique_ptr<tolmutil::ILogger> logger)>;

    // registryUri: where the registry service is found; makeExecutor: how
    // the two executors are made (empty: single-thread executors). Tests
    // only give other ones.
    explicit ClientServiceBase(std::string registryUri = kRegistryUri, ExecutorFactory makeExecutor = nullptr);
    virtual ~ClientServiceBase();
    ClientServiceBase(const ClientServiceBase&) = delete;
    ClientServiceBase& operator=(const ClientServiceBase&) = delete;

    // Builds the set-up unless it is in place.
    void SetupJorrin();
    // A new bundle over the set-up (built first when needed).
    std::shared_ptr<tolm::TolmClientServices> GetClientServices();
    // Undoes the set-up; nothing when there is none.
    void TearDownJorrin();

    std::shared_ptr<tolm::IServiceRegistry> GetServiceRegistry() const { return mServiceRegistry; }

private:
    // Undoes what is in place, member by member.
    void Release();

    const std::string mRegistryUri;
    const ExecutorFactory mMakeExecutor;
    std::shared_ptr<tolm::DefaultWebsocketManagerFactory> mWebsocketManagerFactory;
    std::shared_ptr<tolmutil::LoggerFactory> mLoggerFactory;
    std::shared_ptr<tolm::HttpAccessFactory> mTpAccessFactory;
    std::shared_ptr<tolm::ConfigManager> mConfigManager;
    std::shared_ptr<tolmutil::ITaskExecutor> mTolmExecutor;
    std::shared_ptr<tolmutil::ITaskExecutor> mHttpExecutor;
    std::shared_ptr<tolm::IServiceRegistry> mServiceRegistry;
    std::shared_ptr<tolm::ElementRegistry> mElementRegistry;
    std::atomic<bool> mStarted{false};
};

}  // namespace vum_client
}  // namespace sarvind

#endif
