#ifndef SARVIND_KETRAL_SVNDSERVICEBOOTSTRAP_H
#define SARVIND_KETRAL_SVNDSERVICEBOOTSTRAP_H

// Brings the token service's three served services to life on the web
// framework and keeps them registered at the local service registry while
// the service runs: the service collection, its data handler (owner of the
// message worker) and data cache, the subscription trigger and WebSocket
// subsystem, one HTTP server per service on the loopback address, the
// registration with its retry thread, and the re-registration when the
// registry has lost the services' entries.
//
// Created once by the web-interface controller, which places it in the
// service locator and drives Bootup, LaunchServices and Shutdown from its
// own thread. Owns the registry retry thread (joined by Shutdown); the
// registry monitor's timer thread runs the two registry event handlers.
// Lock order: mAttemptMutex, then mRegistryMutex, then the monitor's own
// locks (the monitor reports with none of them held); mRetryMutex is never
// held together with another lock. No thread is joined under a lock.
//
// The registry holds one entry per service while the services run, and none
// of them after Shutdown: before each registration the services' own
// entries that are not kept (an answer that came too late) are removed, and
// Shutdown removes them after the kept ones. Only entries that hold exactly
// what the registration writes are removed; that removal takes at most a
// few seconds (OrnalServiceRegistryRegistration::CLEAN_UP_TIME) each time,
// runs under no lock that the stop or the monitor's reports wait for, and
// leaves what it has no time for, or cannot look up, to the next one; it
// never keeps the services from being registered. Once the stop begins, a
// registration attempt under way begins no further exchange, and the stop's
// own exchanges all end 10 s after it began; what they cannot remove by then
// is left (logged) for the next start's clean-up.

#include "Ornal/DBData/SarvindCollection.h"

#include "Ornal/MicroServiceInfo.h"
#include "Ornal/Net/HTTPServerFactory.h"
#include "Ornal/ServiceRegistryConnection.h"
#include "Ornal/Service/OrnalServiceRegistryRegistration.h"
#include "Ornal/Service/SRServiceMonitor.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionTrigger.h"
#include "Ornal/Service/WebsocketSubsystem.h"
#include "Ornal/Util/MessageSync.h"
#include "Ornal/Util/SimpleErrorHandler.h"

#include <Poco/SharedPtr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace ketral {

class SVNDServiceDataHandler;
class SVNDOrnalCache;

class SVNDServiceBootstrap : public Ornal::DBData::SarvindCollection {
public:
    // How often the registry is watched and retried; tests shorten it.
    struct RegistryTiming {
        Ornal::Service::SRServiceMonitor::Timing monitor;
        std::chrono::milliseconds retryDelay{10000};
        // The first registration attempt, too, on the retry thread: the
        // launch then returns once the servers listen, and the program's
        // start goes on while the registry answers.
        bool registerInBackground = false;
        // Test seam: runs on the registering thread right after each
        // registered id is handed to the monitor, with no lock held.
        std::function<void(const std::string& id)> afterIdMonitored;
    };

    // The ports of "tokenmanagement", "FactoryReset" and
    // "RefreshTokenManagement", in this order.
    SVNDServiceBootstrap(std::uint16_t tokenmanagementPort, std::uint16_t factoryResetPort,
                         std::uint16_t refreshTokenMgmtPort);
    SVNDServiceBootstrap(std::uint16_t tokenmanagementPort, std::uint16_t factoryResetPort,
                         std::uint16_t refreshTokenMgmtPort, const RegistryTiming& timing);
    ~SVNDServiceBootstrap() override;
    SVNDServiceBootstrap(const SVNDServiceBootstrap&) = delete;
    SVNDServiceBootstrap& operator=(const SVNDServiceBootstrap&) = delete;

    using SarvindCollection::initialise;

    // Client connection manager, subscription trigger, WebSocket subsystem,
    // error handler and message worker; true when booted (also again).
    bool Bootup();
    // WebSocket subsystem, HTTP servers and registration (or its retry);
    // false before Bootup or when the services cannot be offered.
    bool LaunchServices();
    // Takes down what Bootup and LaunchServices started; always true.
    bool Shutdown();
    // The data handler's message worker; Poco::NullPointerException without
    // a data handler.
    Ornal::Util::MessageSync& GetSyncQueue();

private:
    Poco::SharedPtr<Ornal::Service::SubscriptionTrigger> CreateSubscriptionInterface();
    bool RegisterAtServiceRegistry(std::vector<Ornal::MicroServiceInfo>& services);
    bool ServiceRegistrySingleAttempt(std::vector<Ornal::MicroServiceInfo>& services);
    // attemptFirst: one attempt before the first wait (a registration in
    // the background).
    void ServiceRegistryRetry(std::vector<Ornal::MicroServiceInfo> services, bool attemptFirst);
    void OnServiceRegistryStatusChanged(Ornal::Service::SRServiceMonitor::SRStatus& status);
    void OnServiceEntryGone(std::string& id);
    void SetRegistryFlag(bool value);
    void StopWsSubSystem();
    void StopServiceRegistryServices();
    void ShutdownImpl();
    void GiveRegistrationTheDataCache();
    // After the kept registrations are removed, with no lock held: the
    // services' own entries that are left, within the clean-up's time limit.
    void RemoveLeftEntries(const std::vector<Ornal::MicroServiceInfo>& services);

    std::unique_ptr<Ornal::Util::SimpleErrorHandler> mErrorHandler;
    Ornal::Service::SRServiceMonitor mRegistryMonitor;
    Poco::SharedPtr<Ornal::Service::WebsocketSubsystem> mWebsocketSubsystem;
    std::vector<Poco::SharedPtr<Ornal::Net::HTTPServerFactory>> mHttpServers;
    Poco::SharedPtr<SVNDServiceDataHandler> mDataHandler;
    Poco::SharedPtr<SVNDOrnalCache> mOrnalCache;
    // Set by the stop (any thread may read it): the end of every exchange
    // with the registry of the registration; declared before what follows it.
    Ornal::ServiceRegistryTimeLimit mRegistryTimeLimit;
    Poco::SharedPtr<Ornal::Service::OrnalServiceRegistryRegistration> mRegistryRegistration;
    const std::chrono::milliseconds mRetryDelay;
    const bool mRegisterInBackground;
    const std::function<void(const std::string&)> mAfterIdMonitored;

    // Guards mRegistryFlag, mMonitoredIds, a registration attempt and the
    // unregistration and service list of a re-registration.
    std::mutex mRegistryMutex;
    // Held through a registration attempt (never with another lock taken
    // first): attempts one at a time. Neither the stop nor the monitor's
    // reports take it.
    std::mutex mAttemptMutex;
    std::mutex mRetryMutex;  // guards mStopRetry and the retry thread's wait
    std::condition_variable mRetryCondition;
    std::condition_variable mRegistryIdleCondition;
    std::thread mRetryThread;
    std::atomic<bool> mKeepRegistered{false};
    bool mBootedUp = false;
    bool mServicesLaunched = false;
    // LaunchServices has begun since Bootup: only then can a registration
    // sequence be in progress that a shutdown must wait for.
    bool mLaunchBegun = false;
    bool mRegistryFlag = false;
    bool mStopRetry = false;
    // The ids the registry gave the services at the last registration; an
    // entry-gone report for any other id is stale.
    std::set<std::string> mMonitoredIds;
};

}  // namespace ketral
}  // namespace sarvind

#endif
