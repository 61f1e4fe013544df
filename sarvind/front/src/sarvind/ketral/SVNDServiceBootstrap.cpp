#include "sarvind/ketral/SVNDServiceBootstrap.h"

#include "sarvind/LocatorEntries.h"
#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDSubscribeTrigger.h"
#include "sarvind/ketral/RequestHandlerFactory.h"
#include "sarvind/ketral/SVNDOrnalCache.h"
#include "sarvind/ketral/SVNDServiceDataHandler.h"

#include "Ornal/Mapping/DataHandler/DiagnosisDataHandler.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/ServiceRegistryConnection.h"
#include "Ornal/Timestamp.h"

#include <Poco/Clock.h>
#include <Poco/Delegate.h>
#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <Poco/Timespan.h>

#include <set>
#include <system_error>

namespace sarvind {
namespace ketral {

namespace {

using Ornal::Service::SRServiceMonitor;

const char* const kPrefix = "SVNDServiceBootstrap: ";
const char* const kRetry = "ServiceRegistryRetry";
// How long after the stop began the stop's own exchanges with the registry
// (removing the kept entries, then the left ones) may last; with the one
// exchange of an attempt that may still be under way (at most the exchange
// time-out), the stop stays well within the 15 s it may take.
const Poco::Timespan kStopRegistryTime(10, 0);

// The served services answer local clients only: tokens never leave the
// machine, so the servers listen on the loopback address and follow no
// network adapters.
Ornal::Net::HTTPServerFactory::Parameter ServerParameter(const Ornal::MicroServiceInfo& service) {
    Ornal::Net::HTTPServerFactory::Parameter parameter;
    parameter.name = service.getName();
    parameter.host = "::1";
    parameter.port = static_cast<std::uint16_t>(service.getPort());
    parameter.keepAliveTimeout = 0;
    parameter.localhostOnly = true;
    // One thread serves the first connection; more start as more
    // connections come, and go again once idle.
    parameter.minThreads = 1;
    parameter.maxThreads = 0;
    return parameter;
}

// Poco keeps its default handler to its own kind.
struct DefaultErrorHandler : Poco::ErrorHandler {
    static Poco::ErrorHandler* Get() { return defaultHandler(); }
};

}  // namespace

SVNDServiceBootstrap::SVNDServiceBootstrap(std::uint16_t tokenmanagementPort, std::uint16_t factoryResetPort,
                                           std::uint16_t refreshTokenMgmtPort)
    : SVNDServiceBootstrap(tokenmanagementPort, factoryResetPort, refreshTokenMgmtPort, RegistryTiming()) {}

SVNDServiceBootstrap::SVNDServiceBootstrap(std::uint16_t tokenmanagementPort, std::uint16_t factoryResetPort,
                                           std::uint16_t refreshTokenMgmtPort, const RegistryTiming& timing)
    : mRegistryMonitor(timing.monitor),
      mRetryDelay(timing.retryDelay),
      mRegisterInBackground(timing.registerInBackground),
      mAfterIdMonitored(timing.afterIdMonitored) {
    initialise(tokenmanagementPort, factoryResetPort, refreshTokenMgmtPort);
    Ornal::Timestamp::initSystemTime(Poco::Timestamp());
    locator::Register(Poco::SharedPtr<Ornal::Mapping::DataHandler::DiagnosisDataHandler>(
        new Ornal::Mapping::DataHandler::DiagnosisDataHandler()));
    mDataHandler = new SVNDServiceDataHandler();
    locator::Register(mDataHandler);
    mRegistryRegistration = new Ornal::Service::OrnalServiceRegistryRegistration();
    mOrnalCache = new SVNDOrnalCache(mDataHandler.get(), getServices());
    mRegistryRegistration->setCache(*mOrnalCache);
    mRegistryRegistration->followTimeLimit(mRegistryTimeLimit);
    locator::Register(mOrnalCache);
}

SVNDServiceBootstrap::~SVNDServiceBootstrap() {
    Shutdown();
    if (ApplicationServices::getService<SVNDOrnalCache>().get() == mOrnalCache.get()) {
        locator::Remove<SVNDOrnalCache>();
    }
    if (ApplicationServices::getService<SVNDServiceDataHandler>().get() == mDataHandler.get()) {
        locator::Remove<SVNDServiceDataHandler>();
    }
    locator::Remove<Ornal::Mapping::DataHandler::DiagnosisDataHandler>();
    if (mErrorHandler && Poco::ErrorHandler::get() == mErrorHandler.get()) {
        Poco::ErrorHandler::set(DefaultErrorHandler::Get());
    }
    mErrorHandler.reset();
    // The registration points into the data cache, the data cache into the
    // data handler: released in that order.
    mRegistryRegistration.reset();
    mOrnalCache.reset();
    mDataHandler.reset();
}

Ornal::Util::MessageSync& SVNDServiceBootstrap::GetSyncQueue() {
    if (!mDataHandler) {
        throw Poco::NullPointerException("SVNDServiceBootstrap: no data handler");
    }
    return mDataHandler->getMessageSync();
}

bool SVNDServiceBootstrap::Bootup() {
    if (mBootedUp) {
        return true;
    }
    if (!ApplicationServices::getService<Ornal::Net::ClientConnectionManager>() &&
        !locator::Register(Poco::SharedPtr<Ornal::Net::ClientConnectionManager>(new Ornal::Net::ClientConnectionManager()))) {
        SVNDLogWrapper::LogE("Failed to register ClientConnectionManager");
        return false;
    }
    if (!mWebsocketSubsystem) {
        Poco::SharedPtr<Ornal::Service::SubscriptionTrigger> trigger = CreateSubscriptionInterface();
        if (!trigger) {
            SVNDLogWrapper::LogE("Unable to start service without SubscriptionInterface");
            throw Poco::AssertionViolationException("No subscription interface provided");
        }
        mWebsocketSubsystem = Ornal::Service::WebsocketSubsystem::create(
            trigger, Poco::SharedPtr<Ornal::Service::ISubscriptionDelegateFactory>());
    }
    if (Poco::ErrorHandler::get() == DefaultErrorHandler::Get()) {
        mErrorHandler = std::make_unique<Ornal::Util::SimpleErrorHandler>();
        Poco::ErrorHandler::set(mErrorHandler.get());
    }
    if (!mDataHandler) {
        throw Poco::NullPointerException("SVNDServiceBootstrap: no data handler");
    }
    mDataHandler->notifyStartup();
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        mLaunchBegun = false;
    }
    mBootedUp = true;
    return true;
}

Poco::SharedPtr<Ornal::Service::SubscriptionTrigger> SVNDServiceBootstrap::CreateSubscriptionInterface() {
    Poco::SharedPtr<SVNDSubscribeTrigger> trigger = new SVNDSubscribeTrigger(GetSyncQueue());
    if (!locator::Register(trigger)) {
        SVNDLogWrapper::LogE("Failed to register SVNDSubscribeTrigger");
        return Poco::SharedPtr<Ornal::Service::SubscriptionTrigger>();
    }
    return trigger;
}

void SVNDServiceBootstrap::GiveRegistrationTheDataCache() {
    if (mRegistryRegistration->getCache() != nullptr) {
        return;
    }
    Poco::SharedPtr<SVNDOrnalCache> cache = ApplicationServices::getService<SVNDOrnalCache>();
    if (cache) {
        mRegistryRegistration->setCache(*cache);
    }
}

bool SVNDServiceBootstrap::LaunchServices() {
    if (!mBootedUp) {
        return false;
    }
    if (!mRegistryRegistration) {
        throw Poco::NullPointerException("SVNDServiceBootstrap: no registry registration");
    }
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        mLaunchBegun = true;
    }
    // An earlier stop's limit; no attempt runs now (the stop joined it).
    mRegistryTimeLimit.clear();
    {
        std::lock_guard<std::mutex> lock(mRetryMutex);
        mStopRetry = false;
    }
    if (!mWebsocketSubsystem || !mWebsocketSubsystem->initializeSystem()) {
        SVNDLogWrapper::LogE("Failed to initialize websocket subsystem");
        SetRegistryFlag(true);
        mRegistryIdleCondition.notify_one();
        return false;
    }
    GiveRegistrationTheDataCache();
    std::vector<Ornal::MicroServiceInfo> services;
    if (!mRegistryRegistration->getServiceListImpl(services)) {
        SVNDLogWrapper::LogE("Failed to get service list for TokenManagement! Startup not possible");
        SetRegistryFlag(true);
        mRegistryIdleCondition.notify_one();
        StopWsSubSystem();
        return false;
    }
    // Every server dispatches every service by its path, and a port has one
    // listening socket: services that share a port share its server.
    std::set<std::uint16_t> servedPorts;
    for (const Ornal::MicroServiceInfo& service : services) {
        const Ornal::Net::HTTPServerFactory::Parameter parameter = ServerParameter(service);
        if (!servedPorts.insert(parameter.port).second) {
            SVNDLogWrapper::LogD(parameter.name + " is served on Port " + std::to_string(parameter.port) +
                                 " with the services before it");
            continue;
        }
        Poco::SharedPtr<Ornal::Net::HTTPServerFactory> server = new Ornal::Net::HTTPServerFactory(
            parameter, new RequestHandlerFactory(GetSyncQueue(), getServices()));
        SVNDLogWrapper::LogD(parameter.name + " starting to listen on Port " + std::to_string(parameter.port));
        if (server->startup()) {
            mHttpServers.push_back(server);
        }
    }
    mRegistryMonitor.m_serviceEntryGoneEvent += Poco::delegate(this, &SVNDServiceBootstrap::OnServiceEntryGone);
    mRegistryMonitor.m_statusChangedEvent +=
        Poco::delegate(this, &SVNDServiceBootstrap::OnServiceRegistryStatusChanged);

    if (mRegisterInBackground) {
        // The attempt holds mRegistryMutex while the registry answers, so the
        // launch is marked done before it begins; a shutdown still waits for
        // it, as it joins the thread that makes it.
        SetRegistryFlag(true);
        mRegistryIdleCondition.notify_one();
        // Before the attempt: an entry it makes may be reported gone at once.
        mKeepRegistered = true;
    }
    const bool registered = RegisterAtServiceRegistry(services);
    if (registered) {
        mServicesLaunched = true;
        mKeepRegistered = true;
    } else {
        mKeepRegistered = false;
        SVNDLogWrapper::LogE("Failed to register SVND at ServiceRegistry. Startup not possible");
        StopServiceRegistryServices();
        StopWsSubSystem();
    }
    if (!mRegisterInBackground) {
        SetRegistryFlag(true);
        mRegistryIdleCondition.notify_one();
    }
    return registered;
}

bool SVNDServiceBootstrap::RegisterAtServiceRegistry(std::vector<Ornal::MicroServiceInfo>& services) {
    SVNDLogWrapper::LogD("RegisterAtServiceRegistry");
    if (mRetryThread.joinable()) {
        mRetryThread.join();
    }
    if (!mRegisterInBackground && ServiceRegistrySingleAttempt(services)) {
        return true;
    }
    try {
        mRetryThread =
            std::thread(&SVNDServiceBootstrap::ServiceRegistryRetry, this, services, mRegisterInBackground);
    } catch (const std::system_error&) {
        SVNDLogWrapper::LogE("No resource available - thread could not be started");
        return false;
    }
    return true;
}

bool SVNDServiceBootstrap::ServiceRegistrySingleAttempt(std::vector<Ornal::MicroServiceInfo>& services) {
    using Registration = Ornal::Service::OrnalServiceRegistryRegistration;
    std::vector<std::string> newIds;
    {
        // One attempt at a time, so that no registration is made between
        // the look-up of what is kept and the removal of what is not.
        std::lock_guard<std::mutex> attempt(mAttemptMutex);
        std::set<std::string> kept;
        {
            std::lock_guard<std::mutex> lock(mRegistryMutex);
            GiveRegistrationTheDataCache();
            kept = mRegistryRegistration->keptIds();
        }
        // Only a test that the registry answers at all. Once the stop has
        // begun, no exchange of an attempt begins (mRegistryTimeLimit).
        Poco::SharedPtr<Poco::Net::StreamSocket> connection;
        if (!mRegistryTimeLimit.passed()) {
            connection = Ornal::ServiceRegistryConnection::connect(
                mRegistryTimeLimit.shorten(Ornal::ServiceRegistryConnection::CONNECT_TIMEOUT));
        }
        if (!connection) {
            SVNDLogWrapper::LogD("Unable to register at ServiceRegistry");
            return false;
        }
        connection->close();
        // Outside mRegistryMutex: neither a stop nor the monitor's report
        // waits for this removal, which is bounded in time besides. One that
        // cannot run (a registry whose look-ups fail) does not keep the
        // services from being registered: what it left the next one removes.
        // After a failed registration, whose entry may be stored, it holds
        // them back for a bounded time (mayRegisterAfter): else every attempt
        // would add one entry that no look-up can find.
        const Registration::CleanUp cleanUp =
            Registration::removeEntriesLeftBehind(services, kept, Registration::CLEAN_UP_TIME, &mRegistryTimeLimit);
        if (cleanUp == Registration::CleanUp::Failed || cleanUp == Registration::CleanUp::Partial) {
            SVNDLogWrapper::LogE("Earlier registrations at ServiceRegistry could not be removed");
        }
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        if (!mRegistryRegistration->mayRegisterAfter(cleanUp) ||
            !mRegistryRegistration->registerListedServices(services)) {
            SVNDLogWrapper::LogD("Unable to register at ServiceRegistry");
            return false;
        }
        SVNDLogWrapper::LogD("Successfully registered at ServiceRegistry");
        // Every service's entry is watched: the registry may lose any of them.
        for (const Ornal::MicroServiceInfo& service : services) {
            const std::string id = service.getIdString();
            if (mMonitoredIds.insert(id).second) {
                newIds.push_back(id);
            }
        }
    }
    // A re-registration may start between these adds (the monitor reports
    // with no lock held, so this thread never waits for its report); ids it
    // has replaced meanwhile are reported gone later and ignored as stale.
    for (const std::string& id : newIds) {
        mRegistryMonitor.addUUID(id);
        if (mAfterIdMonitored) {
            mAfterIdMonitored(id);
        }
    }
    return true;
}

void SVNDServiceBootstrap::ServiceRegistryRetry(std::vector<Ornal::MicroServiceInfo> services, bool attemptFirst) {
    if (attemptFirst && ServiceRegistrySingleAttempt(services)) {
        return;
    }
    const std::string prefix = kRetry;
    SVNDLogWrapper::LogI(prefix + ": started");
    for (;;) {
        SVNDLogWrapper::LogI(prefix + ": wait for " + std::to_string(mRetryDelay.count() / 1000) +
                             " seconds before retry");
        {
            std::unique_lock<std::mutex> lock(mRetryMutex);
            if (mRetryCondition.wait_for(lock, mRetryDelay, [this] { return mStopRetry; })) {
                SVNDLogWrapper::LogD(prefix + ": interrupted");
                return;
            }
        }
        if (ServiceRegistrySingleAttempt(services) || !mKeepRegistered) {
            break;
        }
    }
    SVNDLogWrapper::LogI(prefix + ": complete");
}

void SVNDServiceBootstrap::OnServiceRegistryStatusChanged(SRServiceMonitor::SRStatus& status) {
    if (status == SRServiceMonitor::SR_AVAILABLE) {
        SVNDLogWrapper::LogI("ServiceRegistry is available again");
    } else if (status == SRServiceMonitor::SR_NOT_REACHABLE) {
        SVNDLogWrapper::LogI("ServiceRegistry not reachable");
    }
}

void SVNDServiceBootstrap::OnServiceEntryGone(std::string& id) {
    std::vector<Ornal::MicroServiceInfo> services;
    bool listed = false;
    {
        // Tested and acted on under the mutex under which Shutdown clears
        // mKeepRegistered: a shutdown either stops this re-registration
        // before it begins or waits until it has ended.
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        if (!mKeepRegistered) {
            SVNDLogWrapper::LogD("Service with UUID " + id +
                                 " not registered at ServiceRegistry. ServiceBootstrap is stopping");
            return;
        }
        // One lost entry re-registers all three services; the reports of
        // the other ids of the same registration are stale then.
        if (mMonitoredIds.erase(id) == 0) {
            return;
        }
        SVNDLogWrapper::LogD("Service with UUID " + id + " not registered at ServiceRegistry. Registering SVND again");
        mRegistryFlag = false;
        mMonitoredIds.clear();
        mRegistryMonitor.removeUUIDs();
        // Removed first: the monitor reports any answer but 200 as missing,
        // a busy registry's too, and an entry forgotten while still stored
        // would be left behind at every such report. One whose removal
        // failed is forgotten all the same: else its service would not be
        // registered again.
        mRegistryRegistration->unregisterServices();
        mRegistryRegistration->forgetRegistration(id);
        GiveRegistrationTheDataCache();
        listed = mRegistryRegistration->getServiceListImpl(services);
    }
    if (!listed) {
        SVNDLogWrapper::LogE("Failed to get service list for TokenManagement! Failed to register SVND at ServiceRegistry");
    } else if (!RegisterAtServiceRegistry(services)) {
        SVNDLogWrapper::LogE("Failed to register SVND at ServiceRegistry");
    }
    SetRegistryFlag(true);
    mRegistryIdleCondition.notify_one();
}

void SVNDServiceBootstrap::SetRegistryFlag(bool value) {
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    mRegistryFlag = value;
}

void SVNDServiceBootstrap::StopWsSubSystem() {
    if (mWebsocketSubsystem) {
        mWebsocketSubsystem->uninitializeSystem();
    }
}

void SVNDServiceBootstrap::StopServiceRegistryServices() {
    mRegistryMonitor.m_serviceEntryGoneEvent -= Poco::delegate(this, &SVNDServiceBootstrap::OnServiceEntryGone);
    mRegistryMonitor.m_statusChangedEvent -=
        Poco::delegate(this, &SVNDServiceBootstrap::OnServiceRegistryStatusChanged);
    mRegistryMonitor.removeUUIDs();
    std::vector<Ornal::MicroServiceInfo> services;
    bool sweep = false;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        mMonitoredIds.clear();
        if (mRegistryRegistration) {
            mRegistryRegistration->unregisterServices();
            // A kept registration that could not be removed means the
            // registry does not answer, or the stop's time for it is up:
            // asking it for more would only lengthen the stop. What is left
            // the next start's clean-up removes.
            GiveRegistrationTheDataCache();
            sweep = mRegistryRegistration->getRegisteredServices().empty() &&
                    mRegistryRegistration->getServiceListImpl(services);
            if (!mRegistryRegistration->getRegisteredServices().empty()) {
                SVNDLogWrapper::LogE("Entries of the services may be left at ServiceRegistry");
            }
        }
    }
    if (sweep) {
        RemoveLeftEntries(services);
    }
    SVNDLogWrapper::LogD(std::string(kPrefix) + "shutdown servers");
    for (Poco::SharedPtr<Ornal::Net::HTTPServerFactory>& server : mHttpServers) {
        server->shutdown();
    }
    mHttpServers.clear();
}

void SVNDServiceBootstrap::RemoveLeftEntries(const std::vector<Ornal::MicroServiceInfo>& services) {
    using Registration = Ornal::Service::OrnalServiceRegistryRegistration;
    // Nothing is kept any more, and no attempt runs: the stop has waited
    // for the last one.
    if (Registration::removeEntriesLeftBehind(services, {}, Registration::CLEAN_UP_TIME, &mRegistryTimeLimit) !=
        Registration::CleanUp::Done) {
        SVNDLogWrapper::LogE("Entries of the services may be left at ServiceRegistry");
    }
}

void SVNDServiceBootstrap::ShutdownImpl() {
    SVNDLogWrapper::LogD("ShutdownImpl");
    // An attempt under way begins no further exchange: what it would still
    // register the stop would only remove again. Its exchange in progress
    // ends by its own time-out; a registration it leaves behind is removed by
    // the sweep below or by the next start's clean-up.
    const Poco::Clock stopBegan;
    mRegistryTimeLimit.setEnd(stopBegan);
    {
        std::lock_guard<std::mutex> lock(mRetryMutex);
        mStopRetry = true;
    }
    mRetryCondition.notify_one();
    {
        // Nothing to wait for when nothing was launched: only a launch or a
        // re-registration after it clears the flag.
        std::unique_lock<std::mutex> lock(mRegistryMutex);
        mRegistryIdleCondition.wait(lock, [this] { return mRegistryFlag || !mLaunchBegun; });
    }
    SVNDLogWrapper::LogI(std::string(kPrefix) + "wait ServiceRegistryRetry to stop");
    if (mRetryThread.joinable()) {
        mRetryThread.join();
    }
    SVNDLogWrapper::LogI(std::string(kPrefix) + "stop message queue");
    if (mDataHandler) {
        mDataHandler->notifyShutDown();
    }
    if (mServicesLaunched) {
        mServicesLaunched = false;
        // The stop's own exchanges, all ending by one time point.
        Poco::Clock end = stopBegan;
        end += kStopRegistryTime.totalMicroseconds();
        mRegistryTimeLimit.setEnd(end);
        SVNDLogWrapper::LogI(std::string(kPrefix) + "unregister from ServiceRegistry");
        StopServiceRegistryServices();
        SVNDLogWrapper::LogI(std::string(kPrefix) + "stop Websocket subsystem");
        StopWsSubSystem();
    }
}

bool SVNDServiceBootstrap::Shutdown() {
    if (!mBootedUp) {
        return true;
    }
    // An attempt holds mRegistryMutex while it registers: it must see the
    // stop before the lock below waits for it, so that it begins no further
    // registration and lets go within its exchange in progress. ShutdownImpl
    // sets the limit again once it has the lock.
    mRegistryTimeLimit.setEnd(Poco::Clock());
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        mKeepRegistered = false;
    }
    ShutdownImpl();
    mWebsocketSubsystem.reset();
    locator::Remove<Ornal::Net::ClientConnectionManager>();
    locator::Remove<SVNDSubscribeTrigger>();
    SVNDLogWrapper::LogD("Ketral services stopped");
    mBootedUp = false;
    return true;
}

}  // namespace ketral
}  // namespace sarvind
