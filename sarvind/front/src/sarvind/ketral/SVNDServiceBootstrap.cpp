#include "sarvind/ketral/SVNDServiceBootstrap.h"

#include "sarvind/LocatorEntries.h"
#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDSubscribeTrigger.h"
#include "sarvind/ketral/RequestHandlerFactory.h"
#include "sarvind/ketral/SVNDOrnalCache.h"
#include "sarvind/ketral/SVNDServiceDataHandler.h"

#include "Ornal/Mapping/DataHandler/DiagnosisDataHandler.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Service/ServiceRegistryAbstraction.h"
#include "Ornal/ServiceRegistryConnection.h"
#include "Ornal/Timestamp.h"

#include <Poco/Clock.h>
#include <Poco/Delegate.h>
#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <Poco/Timespan.h>

#include <algorithm>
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
// A hold doubles until a look-up clears the name, four times at most (10
// to 160 minutes): a registry whose look-ups never clear it then costs one
// entry per service every 16 first holds.
const Poco::Clock::ClockDiff kLongestHoldFactor = 16;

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
      mTimes{static_cast<Poco::Clock::ClockDiff>(timing.retryDelay.count()) * 1000,
             static_cast<Poco::Clock::ClockDiff>(timing.holdTime.count()) * 1000,
             static_cast<Poco::Clock::ClockDiff>(timing.holdTime.count()) * 1000 * kLongestHoldFactor},
      mTick(timing.tick.count() > 0 ? timing.tick : timing.retryDelay),
      mRegisterInBackground(timing.registerInBackground),
      mAfterIdMonitored(timing.afterIdMonitored),
      mNow(timing.now),
      mThreadMayStart(timing.threadMayStart),
      mAfterPass(timing.afterPass) {
    initialise(tokenmanagementPort, factoryResetPort, refreshTokenMgmtPort);
    Ornal::Timestamp::initSystemTime(Poco::Timestamp());
    locator::Register(Poco::SharedPtr<Ornal::Mapping::DataHandler::DiagnosisDataHandler>(
        new Ornal::Mapping::DataHandler::DiagnosisDataHandler()));
    mDataHandler = new SVNDServiceDataHandler();
    locator::Register(mDataHandler);
    mRegistryRegistration = new Ornal::Service::OrnalServiceRegistryRegistration();
    mOrnalCache = new SVNDOrnalCache(mDataHandler.get(), getServices());
    mRegistryRegistration->setCache(*mOrnalCache);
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
    // Launched already: its registration thread runs (a second one would
    // replace it unjoined).
    if (mServicesLaunched) {
        return true;
    }
    if (!mRegistryRegistration) {
        throw Poco::NullPointerException("SVNDServiceBootstrap: no registry registration");
    }
    // An earlier stop's limit; no registration runs now (the stop joined it).
    mRegistryTimeLimit.clear();
    if (!mWebsocketSubsystem || !mWebsocketSubsystem->initializeSystem()) {
        SVNDLogWrapper::LogE("Failed to initialize websocket subsystem");
        return false;
    }
    GiveRegistrationTheDataCache();
    std::vector<Ornal::MicroServiceInfo> services;
    if (!mRegistryRegistration->getServiceListImpl(services) || services.empty()) {
        SVNDLogWrapper::LogE("Failed to get service list for TokenManagement! Startup not possible");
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
    mServices = services;
    mServiceNames.clear();
    for (const Ornal::MicroServiceInfo& service : mServices) {
        mServiceNames.push_back(service.getName());
    }
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        mRegistration = Ornal::Service::RegistrationState();
        mRegistration.services.resize(mServices.size());
        mStopRegistration = false;
    }
    mRegistryMonitor.m_serviceEntryGoneEvent += Poco::delegate(this, &SVNDServiceBootstrap::OnServiceEntryGone);
    mRegistryMonitor.m_statusChangedEvent +=
        Poco::delegate(this, &SVNDServiceBootstrap::OnServiceRegistryStatusChanged);
    mServicesLaunched = true;
    if (!StartRegistration()) {
        SVNDLogWrapper::LogE("Failed to register SVND at ServiceRegistry. Startup not possible");
        mServicesLaunched = false;
        StopServiceRegistryServices();
        StopWsSubSystem();
        return false;
    }
    return true;
}

bool SVNDServiceBootstrap::StartRegistration() {
    SVNDLogWrapper::LogD("RegisterAtServiceRegistry");
    if (!mRegisterInBackground) {
        RegistrationPass(nullptr);
    }
    // The one thread of the registration, for as long as the services run:
    // a report of the monitor, a retry and a hold's end are decided on it,
    // so none of them waits on a thread's start.
    try {
        if (mThreadMayStart && !mThreadMayStart()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        mRegistrationThread = std::thread(&SVNDServiceBootstrap::RegistrationLoop, this);
    } catch (const std::system_error&) {
        SVNDLogWrapper::LogE("No resource available - thread could not be started");
        return false;
    }
    return true;
}

Poco::Clock::ClockVal SVNDServiceBootstrap::Now() const {
    return mNow ? mNow().raw() : Poco::Clock().raw();
}

std::chrono::milliseconds SVNDServiceBootstrap::RegistrationPass(bool* retry) {
    using Ornal::Service::RegistrationStep;
    // Also what a step that failed half-way left unhanded.
    WatchRegisteredIds();
    // Each step changes what is known, so a pass ends within a few steps;
    // the bound only keeps a registry that answers everything
    // contradictorily from holding the thread.
    for (int steps = 0; steps < 16; ++steps) {
        RegistrationStep step;
        const Poco::Clock::ClockVal asked = Now();
        {
            std::lock_guard<std::mutex> lock(mRegistryMutex);
            if (mStopRegistration) {
                return mTick;
            }
            step = Ornal::Service::DecideRegistration(mRegistration, asked, mTimes);
        }
        if (step.kind == RegistrationStep::Kind::Nothing) {
            return mTick;
        }
        if (step.kind == RegistrationStep::Kind::Wait) {
            if (retry != nullptr) {
                *retry = true;
            }
            const auto left = std::chrono::milliseconds((step.until - Now()) / 1000 + 1);
            return std::min(mTick, left);
        }
        AnswerStep(step, asked);
        WatchRegisteredIds();
    }
    return mTick;
}

bool SVNDServiceBootstrap::AnswerStep(const Ornal::Service::RegistrationStep& step, Poco::Clock::ClockVal asked) {
    // Made before the exchange, so that applying it needs no memory.
    const Ornal::Service::RegistrationAnswer inDoubt = Ornal::Service::AnswerInDoubt(step);
    try {
        const Ornal::Service::RegistrationAnswer answer = RunStep(step);
        const Poco::Clock::ClockVal answered = Now();
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        Ornal::Service::ApplyRegistration(mRegistration, step, answer, mServiceNames, answered, mTimes);
        return answer.failed;
    } catch (...) {
        // What the step stored or removed before it was cut is unknown:
        // taken as "as known before", a registration's stored entries would
        // stay beside the next ones with no look-up to find them. Dated
        // when the step was asked: the clock itself may be what threw.
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        Ornal::Service::ApplyRegistration(mRegistration, step, inDoubt, mServiceNames, asked, mTimes);
        throw;
    }
}

void SVNDServiceBootstrap::RegistrationLoop() {
    const std::string prefix = kRetry;
    bool retrying = false;
    for (;;) {
        bool retry = false;
        std::chrono::milliseconds wait = mTick;
        try {
            wait = RegistrationPass(&retry);
            if (mAfterPass) {
                mAfterPass();
            }
        } catch (...) {
            // A step that could not be completed (out of memory, say) ends
            // neither the loop nor the program: AnswerStep applied it as
            // one in doubt, and the next tick asks the decision again. What
            // the step may have stored unanswered, the look-up its doubt
            // asks for removes.
            try {
                SVNDLogWrapper::LogE(std::string(kRetry) +
                                     ": a registration step failed; asked again at the next tick");
            } catch (...) {
            }
        }
        std::unique_lock<std::mutex> lock(mRegistryMutex);
        if (mStopRegistration) {
            break;
        }
        if (retry) {
            if (!retrying) {
                SVNDLogWrapper::LogI(prefix + ": started");
            }
            retrying = true;
            SVNDLogWrapper::LogI(prefix + ": wait for " + std::to_string(mTimes.retry / 1000000) +
                                 " seconds before retry");
        } else if (retrying && Ornal::Service::AllRegistered(mRegistration)) {
            retrying = false;
            SVNDLogWrapper::LogI(prefix + ": complete");
        }
        // A report of the monitor wakes it before the tick, also one that
        // came during the pass.
        mRegistryWake.wait_for(lock, wait, [this] { return mStopRegistration || mReported; });
        mReported = false;
        if (mStopRegistration) {
            break;
        }
    }
    SVNDLogWrapper::LogD(std::string(kRetry) + ": interrupted");
}

Ornal::Service::RegistrationAnswer SVNDServiceBootstrap::RunStep(const Ornal::Service::RegistrationStep& step) {
    using Ornal::Service::RegistrationAnswer;
    using Ornal::Service::RegistrationStep;
    using Registration = Ornal::Service::OrnalServiceRegistryRegistration;
    RegistrationAnswer answer;
    switch (step.kind) {
    case RegistrationStep::Kind::Register: {
        // Only a test that the registry answers at all: a registration sent
        // to a registry that is down would be one of unknown effect.
        Poco::SharedPtr<Poco::Net::StreamSocket> connection;
        if (!mRegistryTimeLimit.passed()) {
            connection = Ornal::ServiceRegistryConnection::connect(
                mRegistryTimeLimit.shorten(Ornal::ServiceRegistryConnection::CONNECT_TIMEOUT));
        }
        if (!connection) {
            SVNDLogWrapper::LogD("Unable to register at ServiceRegistry");
            answer.failed = true;
            return answer;
        }
        connection->close();
        std::vector<Ornal::MicroServiceInfo> infos;
        for (std::size_t i : step.services) {
            infos.push_back(mServices[i]);
        }
        std::size_t accepted = 0;
        bool refused = false;
        const bool complete =
            Ornal::Service::ServiceRegistryAbstraction::registerServices(infos, &accepted, &mRegistryTimeLimit, &refused);
        for (std::size_t k = 0; k < accepted && k < infos.size(); ++k) {
            answer.puts.push_back(RegistrationAnswer::Put::Stored);
            answer.ids.push_back(infos[k].getIdString());
            if (Ornal::JSONDataCache::ServiceRecordCacheIf* cache = mRegistryRegistration->getCache()) {
                if (!cache->updateServiceUUID(infos[k].getName(), infos[k].getIdString())) {
                    SVNDLogWrapper::LogE("Failed to update id of service '" + infos[k].getName() + "'");
                }
            }
        }
        if (!complete && accepted < infos.size()) {
            answer.puts.push_back(refused ? RegistrationAnswer::Put::Refused : RegistrationAnswer::Put::Unknown);
            answer.ids.emplace_back();
        }
        SVNDLogWrapper::LogD(complete ? "Successfully registered at ServiceRegistry"
                                      : "Unable to register at ServiceRegistry");
        return answer;
    }
    case RegistrationStep::Kind::Remove: {
        Ornal::MicroServiceInfo info = mServices[step.services.front()];
        info.getAttributeContainer().setValue(Ornal::Data::XObjectBase::KEY_ID,
                                              Ornal::Data::AttributeValueStringable<Poco::UUID>(Poco::UUID(step.id)));
        answer.removed = Ornal::Service::ServiceRegistryAbstraction::unregisterService(info, &mRegistryTimeLimit);
        answer.failed = !answer.removed;
        return answer;
    }
    case RegistrationStep::Kind::LookUp: {
        Registration::LookedUp lookedUp;
        const Registration::CleanUp cleanUp = Registration::removeEntriesLeftBehind(
            mServices, step.kept, Registration::CLEAN_UP_TIME, &mRegistryTimeLimit, &lookedUp);
        if (cleanUp != Registration::CleanUp::Done) {
            SVNDLogWrapper::LogE("Earlier registrations at ServiceRegistry could not be removed");
        }
        answer.failed = cleanUp != Registration::CleanUp::Done;
        answer.namesRead = std::move(lookedUp.namesRead);
        answer.namesCleared = std::move(lookedUp.namesCleared);
        answer.idsListed = std::move(lookedUp.idsListed);
        answer.namesWithLookAlikes = std::move(lookedUp.namesWithLookAlikes);
        return answer;
    }
    case RegistrationStep::Kind::Nothing:
    case RegistrationStep::Kind::Wait:
        break;
    }
    return answer;
}

void SVNDServiceBootstrap::WatchRegisteredIds() {
    std::set<std::string> registered;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        registered = Ornal::Service::WatchedIds(mRegistration);
    }
    for (auto watched = mWatchedIds.begin(); watched != mWatchedIds.end();) {
        if (registered.count(*watched) == 0) {
            mRegistryMonitor.removeUUID(*watched);
            watched = mWatchedIds.erase(watched);
        } else {
            ++watched;
        }
    }
    for (const std::string& id : registered) {
        if (mWatchedIds.insert(id).second) {
            mRegistryMonitor.addUUID(id);
            if (mAfterIdMonitored) {
                mAfterIdMonitored(id);
            }
        }
    }
}

void SVNDServiceBootstrap::OnServiceRegistryStatusChanged(SRServiceMonitor::SRStatus& status) {
    if (status == SRServiceMonitor::SR_AVAILABLE) {
        SVNDLogWrapper::LogI("ServiceRegistry is available again");
    } else if (status == SRServiceMonitor::SR_NOT_REACHABLE) {
        SVNDLogWrapper::LogI("ServiceRegistry not reachable");
    }
}

void SVNDServiceBootstrap::OnServiceEntryGone(std::string& id) {
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        // A report of an id no longer registered (replaced meanwhile) is stale.
        if (mStopRegistration || !Ornal::Service::ReportMissing(mRegistration, id)) {
            return;
        }
        mReported = true;
    }
    SVNDLogWrapper::LogD("Service with UUID " + id + " not registered at ServiceRegistry. Registering SVND again");
    mRegistryWake.notify_all();
}

void SVNDServiceBootstrap::StopWsSubSystem() {
    if (mWebsocketSubsystem) {
        mWebsocketSubsystem->uninitializeSystem();
    }
}

void SVNDServiceBootstrap::StopServiceRegistryServices() {
    // After this no report runs (an event's removal waits for a delivery
    // under way).
    mRegistryMonitor.m_serviceEntryGoneEvent -= Poco::delegate(this, &SVNDServiceBootstrap::OnServiceEntryGone);
    mRegistryMonitor.m_statusChangedEvent -=
        Poco::delegate(this, &SVNDServiceBootstrap::OnServiceRegistryStatusChanged);
    mRegistryMonitor.removeUUIDs();
    mWatchedIds.clear();
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        mRegistration.stopping = true;
    }
    // The stop asks the same decision: the known ids removed, then one
    // look-up for what an answer never had may have stored; nothing more
    // once a removal failed. Each step removes one id or is the last.
    bool left = false;
    for (std::size_t steps = 0; steps < mServices.size() + 2; ++steps) {
        // A step cut by an exception (AnswerStep applied it in doubt) ends
        // the stop's steps within its budget, as a failed removal does.
        try {
            Ornal::Service::RegistrationStep step;
            const Poco::Clock::ClockVal asked = Now();
            {
                std::lock_guard<std::mutex> lock(mRegistryMutex);
                step = Ornal::Service::DecideRegistration(mRegistration, asked, mTimes);
            }
            if (step.kind != Ornal::Service::RegistrationStep::Kind::Remove &&
                step.kind != Ornal::Service::RegistrationStep::Kind::LookUp) {
                break;
            }
            left = AnswerStep(step, asked) || left;
        } catch (...) {
            left = true;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        left = left || !mRegistration.swept;
    }
    if (left) {
        SVNDLogWrapper::LogE("Entries of the services may be left at ServiceRegistry");
    }
    SVNDLogWrapper::LogD(std::string(kPrefix) + "shutdown servers");
    for (Poco::SharedPtr<Ornal::Net::HTTPServerFactory>& server : mHttpServers) {
        server->shutdown();
    }
    mHttpServers.clear();
}

void SVNDServiceBootstrap::ShutdownImpl() {
    SVNDLogWrapper::LogD("ShutdownImpl");
    // A registration step under way begins no further exchange: what it
    // would still register the stop would only remove again. Its exchange
    // in progress ends by the limit; what it leaves the stop's own steps
    // below remove, or the next start's look-up.
    const Poco::Clock stopBegan;
    mRegistryTimeLimit.setEnd(stopBegan);
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        mStopRegistration = true;
    }
    mRegistryWake.notify_all();
    SVNDLogWrapper::LogI(std::string(kPrefix) + "wait ServiceRegistryRetry to stop");
    if (mRegistrationThread.joinable()) {
        mRegistrationThread.join();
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
