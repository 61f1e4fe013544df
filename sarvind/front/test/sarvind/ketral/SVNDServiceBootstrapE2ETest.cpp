// The service bootstrap against the registry simulator on its fixed address
// ([::1]:80, so each case runs in a private network namespace): the three
// services listen on the loopback address only, are registered, retried
// while the registry is down, registered again when the registry loses any
// of their entries, and every shutdown returns promptly.

#include "sarvind/ketral/SVNDServiceBootstrap.h"

#include "support/CoreTestSupport.h"

#include "Global/ServiceLocator.h"
#include "OEMInterface/OEMDispatcher.h"
#include "lumo_test/SimProcess.h"
#include "sarvind/SVNDSubscribeTrigger.h"
#include "sarvind/ketral/SVNDOrnalCache.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace ketral {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kTokenPort = 29777;
constexpr std::uint16_t kResetPort = 29778;
constexpr std::uint16_t kRtmPort = 29779;

SVNDServiceBootstrap::RegistryTiming ShortTiming(std::chrono::milliseconds retryDelay = 200ms) {
    SVNDServiceBootstrap::RegistryTiming timing;
    timing.monitor.startDelay = 100;
    timing.monitor.period = 200;
    timing.monitor.retryDelay = 100;
    timing.monitor.retryFactor = 2;
    timing.retryDelay = retryDelay;
    return timing;
}

// Local addresses (hex, as /proc/net/tcp6 writes them) that listen on port.
std::set<std::string> ListeningAddresses(std::uint16_t port) {
    std::set<std::string> found;
    char portHex[8];
    std::snprintf(portHex, sizeof(portHex), "%04X", port);
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.find(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex) {
                found.insert(local.substr(0, colon));
            }
        }
    }
    return found;
}

class SVNDServiceBootstrapE2ETest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The web-interface controller's part: the framework reaches the
        // host through it.
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(
            &typeid(OEMInterface::OEMDispatcher),
            Poco::Any(Poco::SharedPtr<OEMInterface::OEMDispatcher>(new OEMInterface::OEMDispatcher()))));
        mRegistry = lumo_test::SimProcess::StartSim("service_registry.py", {}, "/tmp/registry.ctl");
        ASSERT_TRUE(mRegistry);
    }

    void TearDown() override {
        mBootstrap.reset();
        mRegistry.reset();
        while (ApplicationServices::getLocator()->erase(&typeid(OEMInterface::OEMDispatcher))) {
        }
        LoggedTest::TearDown();
    }

    void Create(const SVNDServiceBootstrap::RegistryTiming& timing = ShortTiming(), std::uint16_t tokenPort = kTokenPort,
                std::uint16_t resetPort = kResetPort, std::uint16_t rtmPort = kRtmPort) {
        mBootstrap = std::make_unique<SVNDServiceBootstrap>(tokenPort, resetPort, rtmPort, timing);
    }

    Poco::JSON::Object::Ptr Registry(const std::string& command) {
        const std::string reply = mRegistry->Control().Ok(command);
        Poco::JSON::Parser parser;
        return parser.parse(reply).extract<Poco::JSON::Object::Ptr>();
    }

    std::set<std::string> EntryNames() {
        std::set<std::string> names;
        Poco::JSON::Array::Ptr entries = Registry(R"({"cmd": "entries"})")->getArray("entries");
        for (size_t i = 0; entries && i < entries->size(); ++i) {
            names.insert(entries->getObject(i)->getValue<std::string>("name"));
        }
        return names;
    }

    size_t EntryCount() { return Registry(R"({"cmd": "status"})")->getValue<size_t>("entries"); }

    bool AllThreeRegistered() {
        return EntryNames() == std::set<std::string>({"tokenmanagement", "FactoryReset", "RefreshTokenManagement"});
    }

    bool WaitLogged(const std::string& part, int count = 1, std::chrono::milliseconds timeout = 30s) {
        return lumo_test::WaitFor([&] { return CountContaining(part) >= count; }, timeout);
    }

    // A version that no service has: the service's own answer shows that the
    // server knows the service.
    static std::string AskVersion(std::uint16_t port, const std::string& service) {
        return lumo_test::RunCommand("curl -s -m 20 -H 'Accept: application/vnd.ornal.v9.0.0+json' 'http://[::1]:" +
                                     std::to_string(port) + "/" + service + "/resource'");
    }

    // Bounded Shutdown. One that hangs ends the test program: nothing could
    // stop it, and the bootstrap's destruction would hang as well.
    bool ShutdownReturns(std::chrono::milliseconds timeout) {
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> result = done->get_future();
        std::thread([this, done] { done->set_value(mBootstrap->Shutdown()); }).detach();
        if (result.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "Shutdown has not returned after " << timeout.count() << " ms";
            std::fflush(stdout);
            std::_Exit(1);
        }
        return result.get();
    }

    // The ids of the registry's entries.
    std::set<std::string> EntryIds() {
        std::set<std::string> ids;
        Poco::JSON::Array::Ptr entries = Registry(R"({"cmd": "entries"})")->getArray("entries");
        for (size_t i = 0; entries && i < entries->size(); ++i) {
            ids.insert(entries->getObject(i)->getValue<std::string>("id"));
        }
        return ids;
    }

    std::unique_ptr<lumo_test::SimProcess> mRegistry;
    std::unique_ptr<SVNDServiceBootstrap> mBootstrap;
};

TEST_F(SVNDServiceBootstrapE2ETest, ServicesListenOnLoopbackOnlyAndAreRegistered) {
    Create();
    EXPECT_FALSE(mBootstrap->LaunchServices());
    ASSERT_TRUE(mBootstrap->Bootup());
    EXPECT_TRUE(mBootstrap->Bootup());
    EXPECT_TRUE(ApplicationServices::getService<SVNDSubscribeTrigger>());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "Successfully registered at ServiceRegistry"));
    EXPECT_EQ(EntryNames(), std::set<std::string>({"tokenmanagement", "FactoryReset", "RefreshTokenManagement"}));
    for (std::uint16_t port : {kTokenPort, kResetPort, kRtmPort}) {
        EXPECT_EQ(ListeningAddresses(port), std::set<std::string>({"00000000000000000000000001000000"}))
            << "port " << port;
    }
    EXPECT_NE(AskVersion(kResetPort, "FactoryReset").find("Requested version not implemented"), std::string::npos);

    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_EQ(EntryCount(), 0u);
    EXPECT_TRUE(ListeningAddresses(kTokenPort).empty());
    EXPECT_FALSE(ApplicationServices::getService<SVNDSubscribeTrigger>());
    EXPECT_TRUE(ApplicationServices::getService<SVNDOrnalCache>());
}

TEST_F(SVNDServiceBootstrapE2ETest, ThreeServicesOnOnePortShareOneServer) {
    Create(ShortTiming(), kTokenPort, kTokenPort, kTokenPort);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    EXPECT_EQ(ListeningAddresses(kTokenPort).size(), 1u);
    for (const char* service : {"FactoryReset", "RefreshTokenManagement", "tokenmanagement"}) {
        EXPECT_NE(AskVersion(kTokenPort, service).find("Requested version not implemented"), std::string::npos)
            << service;
    }
    EXPECT_EQ(AskVersion(kTokenPort, "nosuchservice").find("Requested version not implemented"), std::string::npos);
    EXPECT_EQ(EntryCount(), 3u);
}

TEST_F(SVNDServiceBootstrapE2ETest, RegistryDownAtLaunchIsRetriedUntilItAnswers) {
    Registry(R"({"cmd": "listen", "on": false})");
    Create();
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "Unable to register at ServiceRegistry"));
    ASSERT_TRUE(WaitLogged("ServiceRegistryRetry: wait for ", 2));
    EXPECT_EQ(CountContaining("ServiceRegistryRetry: started"), 1);
    Registry(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(WaitLogged("ServiceRegistryRetry: complete"));
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "Successfully registered at ServiceRegistry"));
    EXPECT_EQ(EntryCount(), 3u);
}

TEST_F(SVNDServiceBootstrapE2ETest, ARegistrationInTheBackgroundLetsTheLaunchReturnBeforeTheRegistryAnswers) {
    // Only the registrations' answers are held: the shutdown's removals get
    // their bound whole, however loaded the machine (a slow removal has its
    // own tests).
    Registry(R"({"cmd": "slow", "delay_ms": 2000, "dribble_ms": 0, "method": "PUT"})");
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming();
    timing.registerInBackground = true;
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    // Registered not yet (the registry holds each answer), served already.
    EXPECT_EQ(CountContaining("Successfully registered at ServiceRegistry"), 0);
    EXPECT_NE(AskVersion(kResetPort, "FactoryReset").find("Requested version not implemented"), std::string::npos);
    ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry"));
    EXPECT_EQ(EntryCount(), 3u);
    EXPECT_EQ(CountContaining("ServiceRegistryRetry"), 0);
    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_EQ(EntryCount(), 0u);
}

TEST_F(SVNDServiceBootstrapE2ETest, ARegistrationInTheBackgroundThatFailsIsRetriedAndAShutdownEndsIt) {
    Registry(R"({"cmd": "listen", "on": false})");
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming(10min);
    timing.registerInBackground = true;
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_TRUE(WaitLogged("ServiceRegistryRetry: wait for "));
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "Unable to register at ServiceRegistry"));
    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "ServiceRegistryRetry: interrupted"));
}

// A step of the registration thread that throws (out of memory, here right
// after it handed the first id to the monitor) ends neither that thread nor
// the program: it is logged, the thread goes on deciding, and the ids the
// step did not hand over are watched all the same: an entry the registry
// then loses, one of those, is registered again.
TEST_F(SVNDServiceBootstrapE2ETest, AStepThatThrowsIsLoggedAndTheRegistrationGoesOn) {
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming();
    timing.registerInBackground = true;
    auto thrownAt = std::make_shared<std::string>();
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    timing.afterIdMonitored = [thrown, thrownAt](const std::string& id) {
        if (!thrown->load()) {
            *thrownAt = id;
            thrown->store(true);
            throw std::bad_alloc();
        }
    };
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_TRUE(WaitLogged("ServiceRegistryRetry: a registration step failed"));
    ASSERT_TRUE(lumo_test::WaitFor([&] { return AllThreeRegistered(); }, 30s));
    std::set<std::string> ids = EntryIds();
    ASSERT_EQ(ids.size(), 3u);
    ids.erase(*thrownAt);
    const std::string lost = *ids.begin();
    lumo_test::RunCommand("curl -s -m 20 -X DELETE 'http://[::1]:80/" + lost + "'");
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            const std::set<std::string> now = EntryIds();
            return AllThreeRegistered() && now.size() == 3u && now.count(lost) == 0;
        },
        30s))
        << "an entry the registry lost, whose id the failed step had not handed over, is registered again";
    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_EQ(EntryCount(), 0u);
}

// A registration step that throws after the registry stored its entries
// (out of memory while its answer is applied; here the clock read right
// before it): its effect is unknown, so it is applied in doubt, and the
// look-up the doubt asks for removes what it stored before the services
// are registered again. Taken as "as known before", the next tick would
// register all three once more beside the stored ones, and no look-up
// would ever run while all are registered.
TEST_F(SVNDServiceBootstrapE2ETest, ARegistrationThatThrowsAfterItsEntriesWereStoredLeavesNoEntryBesideTheNextOnes) {
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming();
    timing.registerInBackground = true;
    auto calls = std::make_shared<std::atomic<int>>(0);
    timing.now = [calls]() {
        // 1: the look-up decided, 2: its answer applied, 3: the
        // registration decided, 4: its answer applied.
        if (++*calls == 4) {
            throw std::bad_alloc();
        }
        return Poco::Clock();
    };
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_TRUE(WaitLogged("ServiceRegistryRetry: a registration step failed"));
    // The registration after the throw has been answered: what the registry
    // holds then stays while all three are registered.
    ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry", 2));
    ASSERT_TRUE(lumo_test::WaitFor([&] { return AllThreeRegistered(); }, 30s));
    EXPECT_EQ(EntryCount(), 3u) << "the entries the failed step stored stay beside the ones registered again";
    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_EQ(EntryCount(), 0u);
}

// A step of the stop that throws (here once its first removal was
// answered) ends the stop's steps, as a removal in doubt does: the stop
// returns within its budget and says that entries may be left.
TEST_F(SVNDServiceBootstrapE2ETest, AStepOfTheStopThatThrowsEndsTheStopWithinItsBudgetAndIsLogged) {
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming();
    timing.registerInBackground = true;
    struct Clock {
        std::mutex mutex;
        std::thread::id registering;
        bool armed = false;
        int stopCalls = 0;
    };
    auto clock = std::make_shared<Clock>();
    timing.now = [clock]() {
        std::lock_guard<std::mutex> lock(clock->mutex);
        // The first read is the registration thread's (in the background).
        if (clock->registering == std::thread::id()) {
            clock->registering = std::this_thread::get_id();
        }
        // The stop's 1: its first removal decided, 2: its answer applied.
        if (clock->armed && std::this_thread::get_id() != clock->registering && ++clock->stopCalls == 2) {
            throw std::bad_alloc();
        }
        return Poco::Clock();
    };
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_TRUE(WaitLogged("Successfully registered at ServiceRegistry"));
    ASSERT_TRUE(lumo_test::WaitFor([&] { return AllThreeRegistered() && EntryCount() == 3u; }, 30s));
    {
        std::lock_guard<std::mutex> lock(clock->mutex);
        clock->armed = true;
    }
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "the stop's budget is 10 s";
    EXPECT_GE(clock->stopCalls, 2) << "no step of the stop threw";
    EXPECT_TRUE(WaitLogged("Entries of the services may be left at ServiceRegistry"));
}

TEST_F(SVNDServiceBootstrapE2ETest, ShutdownWhileTheRetryWaitsEndsItAtOnce) {
    Registry(R"({"cmd": "listen", "on": false})");
    Create(ShortTiming(10min));
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_TRUE(WaitLogged("ServiceRegistryRetry: wait for "));
    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "ServiceRegistryRetry: interrupted"));
}

// Any one of the three entries lost, or all of them: the three services are
// registered anew, once, and stay watched.
TEST_F(SVNDServiceBootstrapE2ETest, ARegistryThatLosesAnyEntryGetsAllThreeAgain) {
    Create();
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_EQ(EntryCount(), 3u);

    // The last service's entry alone.
    Poco::JSON::Array::Ptr entries = Registry(R"({"cmd": "entries"})")->getArray("entries");
    const std::string lastId = entries->getObject(2)->getValue<std::string>("id");
    int status = -1;
    EXPECT_EQ(lumo_test::RunCommand("curl -s -m 20 -o /dev/null -w '%{http_code}' -X DELETE 'http://[::1]/" +
                                        lastId + "'",
                                    &status),
              "200");
    ASSERT_TRUE(WaitLogged("not registered at ServiceRegistry. Registering SVND again"));
    ASSERT_TRUE(lumo_test::WaitFor([&] { return EntryCount() == 3u; }, 30s));
    EXPECT_EQ(EntryNames(), std::set<std::string>({"tokenmanagement", "FactoryReset", "RefreshTokenManagement"}));

    // A registry restarted empty.
    Registry(R"({"cmd": "clear"})");
    ASSERT_TRUE(WaitLogged("not registered at ServiceRegistry. Registering SVND again", 2));
    ASSERT_TRUE(lumo_test::WaitFor([&] { return EntryCount() == 3u; }, 30s));
    EXPECT_EQ(CountContaining("Registering SVND again"), 2);

    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_EQ(EntryCount(), 0u);
}

// The registry reports the first id of a registration missing while the
// registering thread has handed only that id to the monitor: the monitor's
// report waits for no id lock, the services are registered again, and the
// shutdown ends and leaves nothing at the registry.
TEST_F(SVNDServiceBootstrapE2ETest, AnIdReportedGoneWhileTheRegistrationHandsOverItsIdsIsRegisteredAgain) {
    // Shared with the hook, which may outlive a failed test body.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    auto firstIds = std::make_shared<std::promise<std::set<std::string>>>();
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming();
    // As the program does: every registration runs on the retry thread.
    timing.registerInBackground = true;
    timing.afterIdMonitored = [this, armed, firstIds](const std::string& id) {
        if (!armed->exchange(false)) {
            return;
        }
        // Only this thread talks to the registry until the promise is kept.
        const std::set<std::string> ids = EntryIds();
        Registry(R"({"cmd": "script", "method": "HEAD", "status": 404, "path": "/)" + id + R"("})");
        // The report of the monitor has begun; the other ids are still to
        // be handed over.
        EXPECT_TRUE(WaitLogged("Service with UUID " + id + " not registered at ServiceRegistry. Registering SVND again"));
        firstIds->set_value(ids);
    };
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    std::future<std::set<std::string>> first = firstIds->get_future();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    const std::set<std::string> replaced = first.get();
    ASSERT_EQ(replaced.size(), 3u);

    // Not ASSERT: a hanging re-registration is shown by the shutdown below.
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] {
            const std::set<std::string> ids = EntryIds();
            return ids.size() == 3u && std::none_of(ids.begin(), ids.end(), [&](const std::string& id) {
                       return replaced.count(id) != 0;
                   });
        },
        30s))
        << "registered anew, each service once";
    EXPECT_EQ(EntryNames(), std::set<std::string>({"tokenmanagement", "FactoryReset", "RefreshTokenManagement"}));
    ASSERT_TRUE(ShutdownReturns(15s));
    EXPECT_EQ(EntryCount(), 0u);
}

TEST_F(SVNDServiceBootstrapE2ETest, RegistryOutageIsReportedAndItsReturnNoticed) {
    Create();
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    // The monitor's first check may come before the launch listens to it,
    // so only the return after the outage is sure to be reported.
    Registry(R"({"cmd": "listen", "on": false})");
    ASSERT_TRUE(WaitLogged("ServiceRegistry not reachable"));
    const int before = CountContaining("ServiceRegistry is available again");
    Registry(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(WaitLogged("ServiceRegistry is available again", before + 1));
    EXPECT_EQ(EntryCount(), 3u);
}

TEST_F(SVNDServiceBootstrapE2ETest, ShutdownAfterBootupWithoutLaunchDoesNotWait) {
    Create();
    EXPECT_TRUE(mBootstrap->Shutdown());
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_TRUE(Logged(ara::log::LogLevel::kDebug, "Ketral services stopped"));
    EXPECT_FALSE(ApplicationServices::getService<SVNDSubscribeTrigger>());
    EXPECT_EQ(EntryCount(), 0u);
}

}  // namespace
}  // namespace ketral
}  // namespace sarvind

namespace sarvind {
namespace ketral {
namespace {

// A registry that answers the monitor's check of a stored
// entry with something other than 200 (busy: 503) while the clean-up's
// look-ups cannot be read (500). Each "gone" the monitor reports for an
// entry the registry still holds must not leave that entry behind: the
// program's own entries stay within one per service plus the table's one.
class SVNDServiceBootstrapFalseGoneTest : public SVNDServiceBootstrapE2ETest {};

TEST_F(SVNDServiceBootstrapFalseGoneTest, AnEntryFalselyReportedGoneIsNotLeftBehindAtEveryRound) {
    Create();
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_EQ(EntryCount(), 3u);
    Registry(R"({"cmd": "script", "method": "GET", "status": 500, "count": -1})");
    Registry(R"({"cmd": "head_found", "status": 503})");
    ASSERT_TRUE(WaitLogged("not registered at ServiceRegistry. Registering SVND again", 6));
    Registry(R"({"cmd": "head_found", "status": 200})");
    EXPECT_LE(EntryCount(), 4u) << "own entries left by false reports of 'gone'";
    ASSERT_TRUE(ShutdownReturns(30s));
}

}  // namespace
}  // namespace ketral
}  // namespace sarvind

namespace sarvind {
namespace ketral {
namespace {

// Faults of the registry as the registration meets them, each with what the
// service's entries must look like meanwhile and once the fault is gone.
struct RegistryFault {
    const char* name;
    // Control commands for the registry before the launch, and once the
    // services are registered (when there are none before the launch).
    std::vector<std::string> beforeLaunch;
    std::vector<std::string> afterLaunch;
    // The program's own entries at most, at every look.
    std::size_t bound;
    // Control commands after the fault had its time, before the services
    // must be registered (all three, once each).
    std::vector<std::string> afterwards;
    // The registration thread's start fails after the first one.
    bool noSecondThread = false;
};

void PrintTo(const RegistryFault& fault, std::ostream* os) { *os << fault.name; }

class SVNDServiceBootstrapFaultTest : public SVNDServiceBootstrapE2ETest,
                                      public ::testing::WithParamInterface<RegistryFault> {
protected:
    // The requests the registry has had, the monitor's too.
    std::size_t Requests() {
        Poco::JSON::Array::Ptr requests = Registry(R"({"cmd": "requests"})")->getArray("requests");
        return requests ? requests->size() : 0u;
    }
};

const char* const kStoredThen500 =
    R"({"cmd": "script", "method": "PUT", "status": 500, "count": -1, "effect": true})";
const char* const kLookUpsFail = R"({"cmd": "script", "method": "GET", "status": 500, "count": -1})";
const char* const kHealed = R"({"cmd": "reset"})";

TEST_P(SVNDServiceBootstrapFaultTest, OwnEntriesStayBoundedAndTheServicesAreRegisteredOnceTheRegistryAnswers) {
    const RegistryFault& fault = GetParam();
    auto starts = std::make_shared<std::atomic<int>>(0);
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming();
    timing.registerInBackground = true;
    if (fault.noSecondThread) {
        timing.threadMayStart = [starts] { return starts->fetch_add(1) == 0; };
    }
    for (const std::string& command : fault.beforeLaunch) {
        Registry(command);
    }
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    if (fault.beforeLaunch.empty()) {
        ASSERT_TRUE(lumo_test::WaitFor([&] { return AllThreeRegistered(); }, 30s));
    }
    for (const std::string& command : fault.afterLaunch) {
        Registry(command);
    }
    // Many retries' and monitor checks' worth (200 ms each): the fault has
    // had its chance to pile entries up.
    const std::size_t asked = Requests();
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            EXPECT_LE(EntryCount(), fault.bound);
            return Requests() >= asked + 60;
        },
        60s));
    EXPECT_LE(EntryCount(), fault.bound);
    for (const std::string& command : fault.afterwards) {
        Registry(command);
    }
    EXPECT_TRUE(lumo_test::WaitFor([&] { return AllThreeRegistered() && EntryCount() == 3u; }, 30s))
        << "registered " << EntryCount();
    // A registry that answers the stop's removals keeps nothing of the
    // service.
    Registry(kHealed);
    ASSERT_TRUE(ShutdownReturns(30s));
    EXPECT_EQ(EntryCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SVNDServiceBootstrapFaultTest,
    ::testing::Values(
        // Stored, yet answered as if not: each is an entry in doubt, and
        // while no look-up can be read only one of them is ever made.
        RegistryFault{"StoredButAnswered500WithLookUpsFailing", {kStoredThen500, kLookUpsFail}, {}, 3, {kHealed}},
        RegistryFault{"StoredButAnswered504WithLookUpsFailing",
                      {R"({"cmd": "script", "method": "PUT", "status": 504, "count": -1, "effect": true})",
                       kLookUpsFail},
                      {},
                      3,
                      {kHealed}},
        RegistryFault{"StoredButAnswered200WithoutIdWithLookUpsFailing",
                      {R"({"cmd": "script", "method": "PUT", "status": 200, "count": -1, "effect": true})",
                       kLookUpsFail},
                      {},
                      3,
                      {kHealed}},
        // Every removal takes effect and is answered past the exchange
        // limit, after a partial registration; the monitor reports one entry
        // missing, so that removals are asked for.
        RegistryFault{"RemovalsAnsweredLateAfterAPartialRegistration",
                      {R"({"cmd": "script", "method": "PUT", "status": 503, "target": "/FactoryReset"})",
                       R"({"cmd": "slow", "delay_ms": 4000, "dribble_ms": 0, "method": "DELETE"})",
                       R"({"cmd": "head_found", "status": 404})"},
                      {},
                      4,
                      {R"({"cmd": "head_found", "status": 200})"}},
        // The registry restarts empty while it refuses every removal.
        RegistryFault{"RestartedEmptyWhileRemovalsAreRefused",
                      {},
                      {R"({"cmd": "script", "method": "DELETE", "status": 500, "count": -1})", R"({"cmd": "clear"})"},
                      3,
                      {}},
        // A registry that loses the entries after the launch, while no
        // further thread can start.
        RegistryFault{"ReRegistrationWhileNoThreadCanStart", {}, {R"({"cmd": "clear"})"}, 3, {}, true}),
    [](const ::testing::TestParamInfo<RegistryFault>& info) { return std::string(info.param.name); });

// Faults that never let the registry settle anything, run for hours of the
// decision's clock: the clock moves on after each pass of the registration
// thread, so that the holds run out while the registry answers in
// milliseconds. The own entries of each service stay within the README's
// figure for that time, at every look.
struct LongFault {
    const char* name;
    std::vector<std::string> beforeLaunch;
    std::chrono::minutes span;
    std::size_t perService;
    // The thread's real wait between passes: with monitor reports, far
    // longer than the monitor's checks take, so that the clock does not
    // run on while a report is due.
    std::chrono::milliseconds tick;
};

void PrintTo(const LongFault& fault, std::ostream* os) { *os << fault.name; }

class SVNDServiceBootstrapLongFaultTest : public SVNDServiceBootstrapE2ETest,
                                          public ::testing::WithParamInterface<LongFault> {
protected:
    // The most entries any one service has at the registry.
    std::size_t MostOfOneService() {
        std::map<std::string, std::size_t> perName;
        Poco::JSON::Array::Ptr entries = Registry(R"({"cmd": "entries"})")->getArray("entries");
        std::size_t most = 0;
        for (size_t i = 0; entries && i < entries->size(); ++i) {
            most = std::max(most, ++perName[entries->getObject(i)->getValue<std::string>("name")]);
        }
        return most;
    }
};

TEST_P(SVNDServiceBootstrapLongFaultTest, OwnEntriesPerServiceStayWithinTheFigureForTheTime) {
    const LongFault& fault = GetParam();
    constexpr Poco::Clock::ClockVal kStart = 1000LL * 1000 * 1000;
    constexpr Poco::Clock::ClockDiff kStep = 30LL * 1000 * 1000;
    auto clock = std::make_shared<std::atomic<Poco::Clock::ClockVal>>(kStart);
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming(10s);
    timing.now = [clock] { return Poco::Clock(clock->load()); };
    timing.afterPass = [clock] { clock->fetch_add(kStep); };
    timing.tick = fault.tick;
    timing.monitor.startDelay = 5;
    timing.monitor.period = 5;
    timing.monitor.retryDelay = 5;
    for (const std::string& command : fault.beforeLaunch) {
        Registry(command);
    }
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    const Poco::Clock::ClockVal end =
        kStart + std::chrono::duration_cast<std::chrono::microseconds>(fault.span).count();
    std::size_t most = 0;
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            most = std::max(most, MostOfOneService());
            EXPECT_LE(most, fault.perService) << "after " << (clock->load() - kStart) / 60000000 << " minutes";
            return clock->load() >= end || most > fault.perService;
        },
        300s));
    EXPECT_LE(MostOfOneService(), fault.perService);
    // The scene was reached: the registry holds an entry of its doubts.
    EXPECT_GE(most, 2u);
    RecordProperty("most_entries_of_one_service", static_cast<int>(most));
    std::cout << "most entries of one service: " << most << std::endl;
    ASSERT_TRUE(ShutdownReturns(30s));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SVNDServiceBootstrapLongFaultTest,
    ::testing::Values(
        // Registrations answered, every removal refused, no look-up read,
        // and the monitor reporting every id missing: each report leaves
        // a removal in doubt.
        LongFault{"RemovalsRefusedLookUpsFailingAndEveryIdReportedMissingForAnHour",
                  {R"({"cmd": "script", "method": "DELETE", "status": 500, "count": -1})",
                   R"({"cmd": "script", "method": "GET", "status": 500, "count": -1})",
                   R"({"cmd": "head_found", "status": 404})"},
                  std::chrono::minutes(60),
                  3,
                  100ms},
        // Each registration stored and answered 500, no look-up read.
        LongFault{"RegistrationsStoredButAnswered500WithLookUpsFailingForSixHours",
                  {R"({"cmd": "script", "method": "PUT", "status": 500, "count": -1, "effect": true})",
                   R"({"cmd": "script", "method": "GET", "status": 500, "count": -1})"},
                  std::chrono::minutes(6 * 60),
                  6,
                  5ms},
        // A registry that adds a member of its own to every entry it stores,
        // each registration answered 500, look-ups read: such an entry may
        // be another host's, so it is never removed and the name is never
        // cleared; the holds still bound the entries.
        LongFault{"ARegistryThatAddsAMemberToWhatItStoresWithRegistrationsAnswered500ForAnHour",
                  {R"({"cmd": "stamp", "member": "storedBy", "value": "registry"})",
                   R"({"cmd": "script", "method": "PUT", "status": 500, "count": -1, "effect": true})"},
                  std::chrono::minutes(60),
                  3,
                  5ms}),
    [](const ::testing::TestParamInfo<LongFault>& info) { return std::string(info.param.name); });

TEST_F(SVNDServiceBootstrapE2ETest, ARemovalAnsweredLateIsTriedAgainByIdAndItsAnswerLetsTheServicesRegisterAtOnce) {
    // Holds far past the test's time: only the removal by id can settle the
    // entries while no look-up is read.
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming();
    timing.holdTime = std::chrono::hours(1);
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_TRUE(lumo_test::WaitFor([&] { return EntryCount() == 3u; }, 30s));
    const std::set<std::string> first = EntryIds();
    // Removals take effect but are answered past the exchange limit; the
    // monitor reports the ids missing.
    Registry(R"({"cmd": "script", "method": "GET", "status": 500, "count": -1})");
    Registry(R"({"cmd": "slow", "delay_ms": 4000, "dribble_ms": 0, "method": "DELETE"})");
    Registry(R"({"cmd": "head_found", "status": 404})");
    // One id's removal asked twice: the second by the id it kept.
    const auto removalsOf = [&] {
        std::map<std::string, int> removals;
        Poco::JSON::Array::Ptr requests = Registry(R"({"cmd": "requests"})")->getArray("requests");
        for (size_t i = 0; requests && i < requests->size(); ++i) {
            Poco::JSON::Object::Ptr request = requests->getObject(i);
            if (request->getValue<std::string>("method") == "DELETE") {
                ++removals[request->getValue<std::string>("path").substr(1)];
            }
        }
        return removals;
    };
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            for (const auto& removal : removalsOf()) {
                if (removal.second >= 2 && first.count(removal.first) != 0) {
                    return true;
                }
            }
            return false;
        },
        60s));
    EXPECT_EQ(EntryCount(), 0u) << "the late removals took effect";
    // Removals answered in time again (404: gone already), look-ups still
    // failing: the services are registered at the next retry, not after
    // the hour's hold.
    Registry(R"({"cmd": "head_found", "status": 200})");
    Registry(R"({"cmd": "slow", "delay_ms": 0, "dribble_ms": 0})");
    EXPECT_TRUE(lumo_test::WaitFor([&] { return AllThreeRegistered(); }, 60s));
    EXPECT_EQ(EntryCount(), 3u);
    ASSERT_TRUE(ShutdownReturns(30s));
}

// A service's doubt beside the others: each service's registration, seen
// per service.
class RegistrationPerServiceTest : public SVNDServiceBootstrapE2ETest {
protected:
    std::vector<std::string> IdsNamed(const std::string& name) {
        std::vector<std::string> ids;
        Poco::JSON::Array::Ptr entries = Registry(R"({"cmd": "entries"})")->getArray("entries");
        for (std::size_t i = 0; entries && i < entries->size(); ++i) {
            if (entries->getObject(i)->getValue<std::string>("name") == name) {
                ids.push_back(entries->getObject(i)->getValue<std::string>("id"));
            }
        }
        return ids;
    }
};

// A doubt holds back its own service only: with FactoryReset's registration
// stored but answered 500 and its name past the answer limit (another
// host's 1.1 MB entry), tokenmanagement is registered at once, not when
// FactoryReset's hold runs out.
TEST_F(RegistrationPerServiceTest, OneServicesDoubtHoldsBackNoOtherService) {
    Registry(R"({"cmd": "add", "entry": {"name": "FactoryReset", "port": 1, "host": "otherhost"}, "pad": {"member": "blob", "size": 1100000}})");
    Registry(R"({"cmd": "script", "method": "PUT", "status": 500, "count": 1, "effect": true})");
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming();
    timing.holdTime = 20000ms;
    timing.registerInBackground = true;
    Create(timing);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_TRUE(lumo_test::WaitFor([&] { return IdsNamed("tokenmanagement").size() == 1; }, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "held back by FactoryReset's doubt";
    ASSERT_TRUE(ShutdownReturns(30s));
}

// The same after a false "missing" report: FactoryReset's removal answers
// 500 and its name cannot be looked up, tokenmanagement's removal answers;
// tokenmanagement is registered again without waiting for FactoryReset.
TEST_F(RegistrationPerServiceTest, AReportedServiceWhoseRemovalAnsweredIsRegisteredWhileAnothersDoubtHolds) {
    SVNDServiceBootstrap::RegistryTiming timing = ShortTiming();
    timing.holdTime = 20000ms;
    Create(timing);
    ASSERT_TRUE(mBootstrap->Bootup());
    ASSERT_TRUE(mBootstrap->LaunchServices());
    ASSERT_TRUE(lumo_test::WaitFor([&] { return AllThreeRegistered(); }, 30s));
    const std::vector<std::string> reset = IdsNamed("FactoryReset");
    ASSERT_EQ(reset.size(), 1u);
    const std::vector<std::string> token = IdsNamed("tokenmanagement");
    ASSERT_EQ(token.size(), 1u);
    Registry(R"({"cmd": "add", "entry": {"name": "FactoryReset", "port": 1, "host": "otherhost"}, "pad": {"member": "blob", "size": 1100000}})");
    Registry(R"({"cmd": "script", "method": "DELETE", "status": 500, "count": -1, "path": "/)" + reset.front() + R"("})");
    Registry(R"({"cmd": "head_found", "status": 503})");
    // Its first entry's removal answered; the registration that follows it
    // may come at once, so the wait is for the old id to be gone, not for
    // the moment the name has none.
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] {
            const std::vector<std::string> now = IdsNamed("tokenmanagement");
            return std::find(now.begin(), now.end(), token.front()) == now.end();
        },
        30s));
    Registry(R"({"cmd": "head_found", "status": 200})");
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return IdsNamed("tokenmanagement").size() == 1; }, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 10s) << "held back by FactoryReset's doubt";
    ASSERT_TRUE(ShutdownReturns(30s));
}

}  // namespace
}  // namespace ketral
}  // namespace sarvind
