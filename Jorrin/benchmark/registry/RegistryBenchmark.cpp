// The service discovery's figures in one run:
//   - registry update with N = 10, 100 and 1,000 services: the time from the
//     update (the Tolm simulator, as registry, is told the new list and sends
//     the root subscription's frame) to the last of N listeners' callbacks,
//     each listener waiting for its own service; beside it, as baseline, the
//     time to a bare root subscription's callback of the same frame on a
//     WebSocket manager of its own (transport and parse only); ratio
//     project/baseline. Entries name their place in their URI (no
//     resolution requests), all on one service origin;
//   - the element registry's diff of one resource update of N = 10, 100 and
//     1,000 watched elements: unchanged (every element kept) and with one
//     element replaced (one gone, one new subscription sent).
// Runs alternate; the table shows medians. Not run by the tests:
// build/<dir>/Jorrin/jorrin_registry_benchmark [runs] (a build without
// sanitizers gives the figures that count).

#include "tolm/ConfigManager.h"
#include "tolm/DefaultWebsocketManager2.h"
#include "tolm/DefaultWebsocketManagerFactory.h"
#include "tolm/ElementRegistry.h"
#include "tolm/HttpAccess.h"
#include "tolm/TolmServiceRegistry.h"

#include "tolm/TolmSim.h"

#include "tolmutil/INumberSequence.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/NullLogger.h"
#include "tolmutil/PocoHttpSessionFactory.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Takes the list by value, so sorting leaves the caller's order alone. Of five values it returns
// the one at index 2; with an even count it returns the upper of the two middle ones, index 2 of
// four, without averaging them. An empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Fractional milliseconds: 1,500 µs come back as 1.5, which keeps the short times measured here
// from being rounded to whole numbers.
double msSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

class QuickBackoff : public tolmutil::INumberSequence {
public:
    // A constant 50 keeps the gap between connection attempts from growing, so a retry during
    // set-up does not stretch a run. With no progression to track, reset has nothing to do.
    std::int64_t next() override { return 50; }
    void reset() override {}
};

// Counts arrivals and keeps the time of the last.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    Clock::time_point last;
    // The count and the time change under one lock, so `last` belongs to the arrival that produced
    // the current count. A timestamp taken by the waiting thread would also include its wake-up.
    void add() {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        last = Clock::now();
        changed.notify_all();
    }
    // Arrivals from before the call count too, because the predicate looks at the running total.
    // More than n also satisfies it; false means that 120 seconds passed with fewer.
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 120s, [&] { return count >= n; });
    }
};

// Hands out an executor that is already started; the caller has to stop it before the objects its
// tasks refer to go out of scope.
std::shared_ptr<tolmutil::SingleThreadAsyncTaskExecutor> executor(const char* name,
                                                                  std::shared_ptr<tolmutil::LoggerFactory> loggers) {
    auto result = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>(name, loggers->createLogger(name));
    result->start();
    return result;
}

std::string entries(int n, int port) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        const std::string name = "s" + std::to_string(i);
        out += (i ? "," : "") + std::string(R"({"id": "i)") + std::to_string(i) + R"(", "name": ")" + name +
               R"(", "uri": "http://127.0.0.1:)" + std::to_string(port) + "/" + name + R"(/", "port": )" +
               std::to_string(port) + "}";
    }
    return out + "]";
}

// One registry update of n services: (project ms, baseline ms).
std::pair<double, double> registryUpdate(int n, tolm::test::TolmSim& registry, tolm::test::TolmSim& service) {
    auto loggers = std::make_shared<tolmutil::NullLoggerFactory>();
    auto callbacks = executor("tolmExecutor", loggers);
    auto requests = executor("httpExecutor", loggers);
    // The baseline gets an executor of its own; on the shared one its callback could queue behind
    // those of the n listeners and its time would grow with them.
    auto bareExecutor = executor("bareExecutor", loggers);
    auto factory = std::make_shared<tolm::DefaultWebsocketManagerFactory>();
    factory->setConnectionBackoffPicker([](const std::string&) { return std::make_shared<QuickBackoff>(); });
    // The simulator outlives a run and still holds the previous run's services. Emptying its list
    // keeps the new listeners from being answered before the clock starts.
    registry.ok(R"({"cmd": "services", "entries": []})");
    // The wait further down counts subscribe frames in the simulator's log, so frames logged by
    // earlier runs must be gone before either client of this run connects.
    registry.clearLogs();
    tolm::TolmServiceRegistry::Settings settings;
    settings.mode = tolm::TolmServiceRegistry::DYNAMIC_ONLY;
    settings.registryUri = registry.baseUri();
    settings.avoidRedirect = true;
    auto serviceRegistry = std::make_shared<tolm::TolmServiceRegistry>(
        factory, std::make_shared<tolm::ConfigManager>(), loggers,
        std::make_shared<tolm::HttpAccessFactory>(std::make_shared<tolmutil::PocoHttpSessionFactory>()), callbacks,
        requests, settings, nullptr);
    Arrivals listeners;
    // One listener per name, all adding to the same counter. The project's time therefore ends
    // with the slowest of the n callbacks, not with the first.
    for (int i = 0; i < n; ++i) {
        serviceRegistry->addServiceListener(
            "s" + std::to_string(i),
            tolm::UntypedServiceListener([&listeners](std::shared_ptr<tolm::Service>) { listeners.add(); }, [] {},
                                         [](std::exception) {}),
            [](std::shared_ptr<tolm::TolmAccessor> accessor, std::shared_ptr<tolm::IWebsocketManager> manager) {
                return std::make_unique<tolm::Service>(std::move(accessor), std::move(manager));
            });
    }
    // The baseline: a bare root subscription of the same request.
    tolm::IConfigManager::ServiceConfiguration configuration;
    configuration.serviceName = "ServiceRegistry";
    configuration.serverBaseUri = registry.baseUri();
    configuration.serverBasePath = "/";
    configuration.separatorAfterResource = "/";
    auto bare = std::make_shared<tolm::DefaultWebsocketManager2>(configuration, "bare", bareExecutor, loggers);
    Arrivals connected;
    // The subscription below is made once this connection is up, so connecting is no part of the
    // measured time.
    bare->connectToWebsocketAndThen([&connected] { connected.add(); }, [] {});
    connected.waitFor(1);
    Arrivals bareLists;
    auto descriptor = std::make_shared<tolm::ServiceRegistryServiceDescriptor>();
    descriptor->setQueryOptions({"port"}, tolm::QueryOptions::EXPAND_LEVEL_0);
    auto subscription = bare->subscribeRoot(
        descriptor, [&bareLists](std::shared_ptr<tolmutil::JsonArray> list, std::shared_ptr<tolm::SubscriptionResponse const>) {
            // The list from before the update is empty and must not count: otherwise waitFor(1)
            // would be satisfied at once, by an arrival older than the start time.
            if (list && !list->isEmpty()) {
                bareLists.add();
            }
        });
    // Both root subscriptions are in place and have their empty list.
    registry.ok(R"({"cmd": "wait", "log": "ws", "match": {"type": "subscribe"}, "count": 2, "timeout_ms": 60000})");
    // The command is assembled ahead of the clock, as building 1,000 entries would otherwise be
    // charged to both figures.
    const std::string command = R"({"cmd": "services", "entries": )" + entries(n, service.port()) + "}";
    // Taken before the command goes out, because callbacks may run on the executors' threads while
    // ok() is still waiting for its answer.
    const auto start = Clock::now();
    registry.ok(command);
    // Waiting for the listeners first does not lengthen the baseline: its arrival time was
    // recorded in the callback, whenever this thread gets round to looking. If either wait times
    // out, both figures become -1.
    const bool all = listeners.waitFor(n) && bareLists.waitFor(1);
    std::pair<double, double> result{all ? msSince(start, listeners.last) : -1,
                                     all ? msSince(start, bareLists.last) : -1};
    // The teardown has to finish before this function returns, since the callbacks hold references
    // to `listeners`, `connected` and `bareLists` on this stack. The executors are stopped first,
    // and cleared once more after the registry and the factory have stopped, to drop tasks queued
    // in the meantime.
    subscription.reset();
    bare->disconnect();
    callbacks->stopAndClear();
    requests->stopAndClear();
    bareExecutor->stopAndClear();
    serviceRegistry->stop();
    factory->stopAndClearAll();
    callbacks->clear();
    bareExecutor->clear();
    return result;
}

// The element registry's diff of one update of n watched elements:
// (unchanged µs, one replaced µs), medians over repeated updates.
std::pair<double, double> elementDiff(int n, tolm::test::TolmSim& service) {
    auto loggers = std::make_shared<tolmutil::NullLoggerFactory>();
    auto callbacks = executor("tolmExecutor", loggers);
    auto requests = executor("httpExecutor", loggers);
    auto factory = std::make_shared<tolm::DefaultWebsocketManagerFactory>();
    auto config = std::make_shared<tolm::ConfigManager>();
    // The static entry sends "demo" to the simulator, with "/" as base path and as separator, both
    // watchdog times at 0 ms and logging on info level off.
    config->getServiceConfigs()["demo"] = tolm::ConfigManager::ServiceConfig(service.baseUri(), "/", true, 0ms, 0ms, false);
    tolm::TolmServiceRegistry::Settings settings;
    settings.mode = tolm::TolmServiceRegistry::STATIC_ONLY;
    auto serviceRegistry = std::make_shared<tolm::TolmServiceRegistry>(
        factory, config, loggers,
        std::make_shared<tolm::HttpAccessFactory>(std::make_shared<tolmutil::PocoHttpSessionFactory>()), callbacks,
        requests, settings, nullptr);
    auto registry = std::make_shared<tolm::ElementRegistry>(serviceRegistry, loggers->createLogger("ElementRegistry"));
    std::string elements = "[";
    // The two lists differ at index 0 alone and share the other element objects. For n = 3, listA
    // holds e0, e1, e2 and listB holds replacement, e1, e2, so going from one to the other removes
    // one element and adds one.
    auto listA = tolmutil::JsonFactory::createJsonArray();
    auto listB = tolmutil::JsonFactory::createJsonArray();
    for (int i = 0; i < n; ++i) {
        elements += (i ? "," : "") + std::string(R"({"id": "e)") + std::to_string(i) + R"(", "kind": "x"})";
        auto element = tolmutil::JsonFactory::createJsonObject();
        element->setString("id", "e" + std::to_string(i));
        element->setString("kind", "x");
        listA->pushObject(element);
        if (i == 0) {
            auto other = tolmutil::JsonFactory::createJsonObject();
            other->setString("id", "replacement");
            other->setString("kind", "x");
            listB->pushObject(other);
        } else {
            listB->pushObject(element);
        }
    }
    // The simulator serves the same ids and kinds as listA, so the state reached through the real
    // subscription corresponds to the list handed in later.
    service.ok(R"({"cmd": "resource", "service": "demo", "resource": "items", "elements": )" + elements + "]}");
    Arrivals data;
    tolm::TolmFilter filter;
    // Every element built here has kind "x", the replacement included, so the filter never hides
    // one and the watched number stays n.
    filter.add("kind", "x");
    auto entry = std::make_shared<tolm::ElementRegistryEntry>(
        tolm::XObjectDescriptor("demo", "items"), filter,
        [&data](std::shared_ptr<tolmutil::JsonObject>) { data.add(); }, nullptr, true);
    registry->registerEntry(entry, nullptr);
    // A handle of the same service, for updates handed in directly.
    std::shared_ptr<tolm::Service> handle;
    Arrivals up;
    std::mutex handleMutex;
    serviceRegistry->addServiceListener(
        "demo",
        tolm::UntypedServiceListener(
            [&](std::shared_ptr<tolm::Service> h) {
                {
                    // The listener runs on the callback executor while the main thread reads
                    // `handle`, hence the lock. It is released before up.add(), which wakes the
                    // waiting thread.
                    std::lock_guard<std::mutex> lock(handleMutex);
                    handle = h;
                }
                up.add();
            },
            [] {}, [](std::exception) {}),
        [](std::shared_ptr<tolm::TolmAccessor> accessor, std::shared_ptr<tolm::IWebsocketManager> manager) {
            return std::make_unique<tolm::Service>(std::move(accessor), std::move(manager));
        });
    // onResourceUpdate needs the service handle, and the timing should start from a registry that
    // already watches its n elements; these two waits bring about both.
    up.waitFor(1);
    data.waitFor(n);
    std::vector<double> unchanged;
    std::vector<double> replaced;
    std::shared_ptr<tolm::Service> current;
    {
        std::lock_guard<std::mutex> lock(handleMutex);
        current = handle;
    }
    for (int round = 0; round < 21; ++round) {
        auto start = Clock::now();
        registry->onResourceUpdate(current, "demo", "items", listA);
        unchanged.push_back(msSince(start, Clock::now()) * 1000);
        start = Clock::now();
        registry->onResourceUpdate(current, "demo", "items", round % 2 == 0 ? listB : listA);
        replaced.push_back(msSince(start, Clock::now()) * 1000);
    }
    registry->unsubscribeFromAll();
    callbacks->stopAndClear();
    requests->stopAndClear();
    serviceRegistry->stop();
    factory->stopAndClearAll();
    callbacks->clear();
    return {median(unchanged), median(replaced)};
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process;
    // ignored, it becomes an ordinary write error.
    signal(SIGPIPE, SIG_IGN);
    // atoi gives 0 for text that is no number, and max lifts that and negative values to 1, so the
    // lists of figures are not empty.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    tolm::test::TolmSim registry;
    tolm::test::TolmSim service;
    std::printf("registry update to the listeners' callbacks (medians of %d runs)\n", runs);
    std::printf("%-8s %16s %16s %8s\n", "services", "project (ms)", "bare root (ms)", "ratio");
    for (int n : {10, 100, 1000}) {
        std::vector<double> project;
        std::vector<double> baseline;
        for (int run = 0; run < runs; ++run) {
            const auto figures = registryUpdate(n, registry, service);
            project.push_back(figures.first);
            baseline.push_back(figures.second);
        }
        const double p = median(project);
        const double b = median(baseline);
        // A baseline of 0 or -1 cannot serve as divisor, so the ratio is printed as 0.00x.
        // Otherwise 12 ms against 8 ms prints 1.50x.
        std::printf("%-8d %16.1f %16.1f %7.2fx\n", n, p, b, b > 0 ? p / b : 0.0);
    }
    std::printf("\nelement registry diff of one resource update (medians of 21 updates)\n");
    std::printf("%-8s %18s %22s\n", "elements", "unchanged (us)", "one replaced (us)");
    for (int n : {10, 100, 1000}) {
        const auto figures = elementDiff(n, service);
        std::printf("%-8d %18.1f %22.1f\n", n, figures.first, figures.second);
    }
    return 0;
}
