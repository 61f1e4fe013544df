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
// own thread. Owns the registration thread (from the launch to Shutdown,
// which joins it); the registry monitor's timer thread reports missing
// entries, which only mark the registration's state and wake that thread.
// What the service knows of its entries at the registry is one
// Ornal::Service::RegistrationState under mRegistryMutex; every step with
// the registry (registration, removal, look-up, the stop's removals) is the
// one decision's (Ornal::Service::DecideRegistration), run with no lock
// held, its answer written back by the one write rule. Lock order:
// mRegistryMutex, then nothing (the monitor's own locks are taken with no
// lock of this class held). No thread is joined under a lock.

#include "Ornal/DBData/SarvindCollection.h"

#include "Ornal/MicroServiceInfo.h"
#include "Ornal/Net/HTTPServerFactory.h"
#include "Ornal/ServiceRegistryConnection.h"
#include "Ornal/Service/OrnalServiceRegistryRegistration.h"
#include "Ornal/Service/RegistrationDecision.h"
#include "Ornal/Service/SRServiceMonitor.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionTrigger.h"
#include "Ornal/Service/WebsocketSubsystem.h"
#include "Ornal/Util/MessageSync.h"
#include "Ornal/Util/SimpleErrorHandler.h"

#include <Poco/Clock.h>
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
        // After an exchange with the registry that failed, on `now`'s clock.
        std::chrono::milliseconds retryDelay{10000};
        // How long an entry of unknown effect holds the registrations back
        // when nothing settles it, on `now`'s clock: the first hold after a
        // settled entry; each that runs out unsettled doubles the next, up
        // to 16 times this.
        std::chrono::milliseconds holdTime{10 * 60 * 1000};
        // The longest real wait of the registration thread between two
        // decisions; 0: retryDelay.
        std::chrono::milliseconds tick{0};
        // The first registration attempt, too, on the registration thread:
        // the launch then returns once the servers listen, and the
        // program's start goes on while the registry answers.
        bool registerInBackground = false;
        // Test seam: runs on the registering thread right after each
        // registered id is handed to the monitor, with no lock held.
        std::function<void(const std::string& id)> afterIdMonitored;
        // Test seam: the clock of the decision (Poco::Clock's when empty).
        std::function<Poco::Clock()> now;
        // Test seam: false makes the registration thread's start fail as
        // when the system has no thread to give.
        std::function<bool()> threadMayStart;
        // Test seam: runs on the registration thread after each pass of
        // decisions, before it waits, with no lock held.
        std::function<void()> afterPass;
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
    // Starts the registration thread (after one pass of decisions on the
    // caller's thread unless in the background); false when it cannot start.
    bool StartRegistration();
    // Asks the decision and runs its steps until it says to wait; returns how
    // long it may wait, at most the tick; retry (when given) tells a wait
    // for a retry.
    std::chrono::milliseconds RegistrationPass(bool* retry);
    // Passes until the stop; a pass that throws is logged and the loop goes
    // on at the next tick.
    void RegistrationLoop();
    // One step against the registry, with no lock held.
    Ornal::Service::RegistrationAnswer RunStep(const Ornal::Service::RegistrationStep& step);
    // Runs step, decided at asked, and applies its answer; true when it
    // failed. A step cut by an exception is applied as one in doubt
    // (AnswerInDoubt, at asked) before the exception goes on.
    bool AnswerStep(const Ornal::Service::RegistrationStep& step, Poco::Clock::ClockVal asked);
    // Hands the monitor the registered ids it does not watch yet and takes
    // back those no longer registered; registration thread (or the stop,
    // after it joined that thread).
    void WatchRegisteredIds();
    void OnServiceRegistryStatusChanged(Ornal::Service::SRServiceMonitor::SRStatus& status);
    void OnServiceEntryGone(std::string& id);
    void StopWsSubSystem();
    void StopServiceRegistryServices();
    void ShutdownImpl();
    void GiveRegistrationTheDataCache();
    Poco::Clock::ClockVal Now() const;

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
    const Ornal::Service::RegistrationTimes mTimes;
    const std::chrono::milliseconds mTick;
    const bool mRegisterInBackground;
    const std::function<void(const std::string&)> mAfterIdMonitored;
    const std::function<Poco::Clock()> mNow;
    const std::function<bool()> mThreadMayStart;
    const std::function<void()> mAfterPass;

    // The services as registered, and their names; written by the launch
    // before the registration thread starts, read-only while it runs.
    std::vector<Ornal::MicroServiceInfo> mServices;
    std::vector<std::string> mServiceNames;
    // Guards mRegistration, mStopRegistration, mReported and the
    // registration thread's wait.
    std::mutex mRegistryMutex;
    std::condition_variable mRegistryWake;
    Ornal::Service::RegistrationState mRegistration;
    bool mStopRegistration = false;
    // A report came that the registration thread has not yet decided on.
    bool mReported = false;
    std::thread mRegistrationThread;
    // The ids handed to the monitor; registration thread only.
    std::set<std::string> mWatchedIds;
    bool mBootedUp = false;
    bool mServicesLaunched = false;
};

}  // namespace ketral
}  // namespace sarvind

#endif
