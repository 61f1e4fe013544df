// The service registry in its three modes, the dynamic discovery through the
// registry service, and the registry client's resolution and update
// handling, against the Tolm simulator over real sockets.

#include "tolm/ConfigManager.h"
#include "tolm/ServiceRegistryClient.h"
#include "tolm/ServiceRegistryClientHandler.h"
#include "tolm/ServiceRegistryService.h"
#include "tolm/TolmAccessor.h"
#include "tolm/TolmServiceRegistry.h"
#include "tolm/XObject.h"
#include "tolmutil/DeadlineSocket.h"
#include "tolmutil/KeyedTaskExecutor.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/Uri.h"

#include "RegistryTestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolm {
namespace test {
namespace {

using namespace std::chrono_literals;

class ServiceRegistryTest : public RegistryFixture {
protected:
    // requests: the request executor (empty: the fixture's).
    std::shared_ptr<TolmServiceRegistry> makeRegistry(TolmServiceRegistry::Mode mode,
                                                      std::shared_ptr<ConfigManager> config = nullptr,
                                                      std::shared_ptr<tolmutil::ITaskExecutor> requests = nullptr) {
        TolmServiceRegistry::Settings settings;
        settings.mode = mode;
        settings.registryUri = registry.baseUri();
        if (!config) {
            config = std::make_shared<ConfigManager>();
        }
        if (!requests) {
            requests = requestExecutor;
        }
        return std::make_shared<TolmServiceRegistry>(websocketFactory, config, logs, accessFactory, callbackExecutor,
                                                     requests, settings, nullptr);
    }
    // A request executor with a lane per server, as the client bootstrap's.
    std::shared_ptr<tolmutil::KeyedTaskExecutor> keyedRequests() {
        auto requests = std::make_shared<tolmutil::KeyedTaskExecutor>("httpExecutor", logs->createLogger("httpExec"));
        requests->start();
        return requests;
    }
    // A registry of two static services, `onRegistry` served by the
    // registry simulator and `onService` by the service simulator, whose
    // listeners have heard each up once; "items" of `onService` holds
    // `element`.
    std::shared_ptr<TolmServiceRegistry> twoStaticServices(
        const std::shared_ptr<tolmutil::KeyedTaskExecutor>& requests, const std::string& onRegistry,
        ListenerLog& first, const std::string& onService, ListenerLog& second, const std::string& element) {
        auto config = std::make_shared<ConfigManager>();
        config->getServiceConfigs()[onRegistry] =
            ConfigManager::ServiceConfig(registry.baseUri(), "/", true, 0ms, 0ms, false);
        config->getServiceConfigs()[onService] =
            ConfigManager::ServiceConfig(service.baseUri(), "/", true, 0ms, 0ms, false);
        TolmServiceRegistry::Settings settings;
        settings.mode = TolmServiceRegistry::STATIC_ONLY;
        auto serviceRegistry = std::make_shared<TolmServiceRegistry>(websocketFactory, config, logs, accessFactory,
                                                                     callbackExecutor, requests, settings, nullptr);
        serviceRegistry->addServiceListener(onRegistry, first.listener(), ListenerLog::factory());
        serviceRegistry->addServiceListener(onService, second.listener(), ListenerLog::factory());
        EXPECT_TRUE(first.waitUp(1));
        EXPECT_TRUE(second.waitUp(1));
        service.ok(R"({"cmd": "resource", "service": ")" + onService +
                   R"(", "resource": "items", "elements": [{"id": ")" + element + R"("}]})");
        return serviceRegistry;
    }
    // Reads the first element of the listener's service's "items" and
    // gives its id, "<none>" or "<error>", and how long the read took.
    std::pair<std::string, long> readFirst(ListenerLog& log, const std::string& serviceName) {
        using Generic = XObject<XObjectDescriptor>;
        const auto start = std::chrono::steady_clock::now();
        auto found = std::make_shared<std::promise<std::string>>();
        log.handle(0)->getAccessor()->findFirst<Generic>(
            XObjectDescriptor(serviceName, "items"),
            [found](std::shared_ptr<const Generic> element, std::shared_ptr<const TolmResponse>) {
                found->set_value(element ? element->getId().getValue() : "<none>");
            },
            [found](std::shared_ptr<const TolmResponse>) { found->set_value("<error>"); });
        auto answer = found->get_future();
        if (answer.wait_for(60s) != std::future_status::ready) {
            return {"<no answer>", -1};
        }
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return {answer.get(), static_cast<long>(tookMs)};
    }
    // Lets what the registry's answers set going run: the callback
    // executor's turn, then the registry's lane of requests (where a
    // question asked again would be), rounds times.
    void settle(tolmutil::KeyedTaskExecutor& requests, int rounds = 1) {
        tolmutil::Uri address;
        ASSERT_TRUE(tolmutil::UriParser::parseUri(registry.baseUri(), address));
        for (int round = 0; round < rounds; ++round) {
            onExecutor([] {});
            auto laneDone = std::make_shared<std::promise<void>>();
            requests.forKey(address.host + ":" + std::to_string(address.port))
                ->add([laneDone] { laneDone->set_value(); }, "test");
            ASSERT_EQ(laneDone->get_future().wait_for(20s), std::future_status::ready);
        }
        onExecutor([] {});
    }
    // How often the registry was asked where the service is.
    long asked(const std::string& serviceName) {
        const auto seen = registry.requests();
        return static_cast<long>(std::count_if(seen.begin(), seen.end(), [&](const SeenRequest& request) {
            return request.line == "GET /" + serviceName + "/ HTTP/1.1";
        }));
    }
    // When the registry saw the first count questions about the service
    // (its own clock, in ms), waiting for them (20 s at most).
    std::vector<long> questionTimes(const std::string& serviceName, int count) {
        const auto records = wait(registry, "requests", R"({"path": "/)" + serviceName + R"(/"})", count);
        std::vector<long> times;
        for (unsigned int i = 0; records && i < records->size(); ++i) {
            times.push_back(records->getObject(i)->getValue<long>("at_ms"));
        }
        return times;
    }
    // Lines of the handler's log that hold text.
    long logged(const std::string& text) {
        const auto lines = logs->lines();
        return static_cast<long>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
            return line.text.find(text) != std::string::npos;
        }));
    }
    std::shared_ptr<ConfigManager> staticConfig(const std::string& name) {
        auto config = std::make_shared<ConfigManager>();
        config->getServiceConfigs()[name] =
            ConfigManager::ServiceConfig(service.baseUri(), "/", true, 0ms, 0ms, false);
        return config;
    }
    // Lost, then found again: the listener hears down, then up with a new
    // handle.
    void expectLostAndFound(ListenerLog& log) {
        ASSERT_TRUE(log.waitUp(1));
        serviceGoes();
        ASSERT_TRUE(log.waitDown(1));
        serviceComes();
        ASSERT_TRUE(log.waitUp(2));
        EXPECT_EQ(log.events(), (std::vector<std::string>{"up", "down", "up"}));
        EXPECT_NE(log.handle(0), log.handle(1));
    }
};

// REST requests to different servers run beside each other, as the client
// bootstrap's request executor runs them: four requests queued to a server
// that stalls hold no read of a healthy server, which is answered within one
// exchange's limit (one after the other, it would wait for all four).
TEST_F(ServiceRegistryTest, RequestsQueuedToAStalledServerHoldNoOtherServersRequest) {
    using Generic = XObject<XObjectDescriptor>;
    auto requests = keyedRequests();
    ListenerLog stalled;
    ListenerLog healthy;
    // The registry simulator stands in for a second service's server.
    auto serviceRegistry = twoStaticServices(requests, "stalled", stalled, "healthy", healthy, "h1");
    ASSERT_FALSE(HasFailure());
    registry.ok(R"({"cmd": "script", "method": "GET", "fault": "stall", "count": -1})");
    auto stalledDone = std::make_shared<Counter>();
    for (int i = 0; i < 4; ++i) {
        stalled.handle(0)->getAccessor()->findFirst<Generic>(
            XObjectDescriptor("stalled", "items"),
            [stalledDone](std::shared_ptr<const Generic>, std::shared_ptr<const TolmResponse>) { stalledDone->add(); },
            [stalledDone](std::shared_ptr<const TolmResponse>) { stalledDone->add(); });
    }
    wait(registry, "requests", R"({"fault": "stall"})");
    const auto [id, tookMs] = readFirst(healthy, "healthy");
    EXPECT_EQ(id, "h1");
    EXPECT_LT(tookMs, std::chrono::milliseconds(tolmutil::SERVER_EXCHANGE_LIMIT).count()) << tookMs << " ms";
    std::cout << "[ FIGURE   ] the healthy server's read beside four stalled requests: " << tookMs << " ms"
              << std::endl;
    // The stalled requests end (their connections closed), one after the
    // other on their server's lane.
    registry.ok(R"({"cmd": "clear_scripts"})");
    registry.ok(R"({"cmd": "release"})");
    EXPECT_TRUE(stalledDone->waitFor(4, 60s));
    serviceRegistry->stop();
    requests->stopAndClear();
}

// A lost service ends its exchanges at once: A's answer keeps moving (4 KiB
// every 4.5 s, which the exchange's moving deadline follows for a minute)
// when A's WebSocket ends. The loss, on the callback executor, drops A's
// session, which ends A's exchange without waiting for A: A's loss is heard,
// a task on the callback executor runs and B's read is answered, each
// within a second (before, all three waited for A's exchange to end).
TEST_F(ServiceRegistryTest, ALostServiceEndsItsMovingExchangeAndHoldsNoOtherAnswer) {
    using Generic = XObject<XObjectDescriptor>;
    auto requests = keyedRequests();
    ListenerLog a;
    ListenerLog b;
    // The registry simulator stands in for A's server.
    auto serviceRegistry = twoStaticServices(requests, "a", a, "b", b, "b1");
    ASSERT_FALSE(HasFailure());
    registry.ok(R"({"cmd": "script", "method": "GET", "fault": "moving", "pace_ms": 4500, "count": 1})");
    auto aDone = std::make_shared<Counter>();
    a.handle(0)->getAccessor()->findFirst<Generic>(
        XObjectDescriptor("a", "items"),
        [aDone](std::shared_ptr<const Generic>, std::shared_ptr<const TolmResponse>) { aDone->add(); },
        [aDone](std::shared_ptr<const TolmResponse>) { aDone->add(); });
    wait(registry, "requests", R"({"fault": "moving"})");
    const auto lost = std::chrono::steady_clock::now();
    registry.ok(R"({"cmd": "ws_abort"})");
    const auto msSince = [](std::chrono::steady_clock::time_point from) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
    };
    // Not ASSERT: the listeners must outlive every callback, so the test
    // goes on to its end, which lets the executor run dry.
    EXPECT_TRUE(lumo_test::WaitFor([&] { return a.waitDown(1); }, 90s));
    const long downMs = msSince(lost);
    const auto probing = std::chrono::steady_clock::now();
    auto probed = std::make_shared<std::promise<void>>();
    callbackExecutor->add([probed] { probed->set_value(); }, "probe");
    EXPECT_EQ(probed->get_future().wait_for(90s), std::future_status::ready);
    const long probeMs = msSince(probing);
    const auto [id, readMs] = readFirst(b, "b");
    EXPECT_EQ(id, "b1");
    EXPECT_TRUE(aDone->waitFor(1, 5s)) << "A's exchange went on after its loss";
    EXPECT_LT(downMs, 1000);
    EXPECT_LT(probeMs, 1000);
    EXPECT_LT(readMs, 1000);
    std::cout << "[ FIGURE   ] A's loss heard after " << downMs << " ms, a callback task ran after " << probeMs
              << " ms, B answered in " << readMs << " ms" << std::endl;
    registry.ok(R"({"cmd": "release"})");
    serviceRegistry->stop();
    // A's listener was made again and may be called yet: its connection
    // ends here, and what it queued runs while the listeners are there.
    websocketFactory->stopAndClearAll();
    onExecutor([] {});
    requests->stopAndClear();
}

// The registry is asked where each service is while the callback executor
// delivers every service's answers: three resolutions stalled at the
// registry hold no answer of a service wired already, which comes within
// one exchange's limit (asked on the executor, it would come after all
// three). Once the registry answers again, the next list wires them.
TEST_F(ServiceRegistryTest, ResolutionsStalledAtTheRegistryHoldNoAnswerOfAWiredService) {
    auto requests = keyedRequests();
    const std::string list =
        entry("healthy") + "," + entry("late1") + "," + entry("late2") + "," + entry("late3");
    services("[" + list + "]");
    auto serviceRegistry = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY, nullptr, requests);
    ListenerLog healthy;
    serviceRegistry->addServiceListener("healthy", healthy.listener(), ListenerLog::factory());
    ASSERT_TRUE(healthy.waitUp(1));
    service.ok(R"({"cmd": "resource", "service": "healthy", "resource": "items", "elements": [{"id": "h1"}]})");
    registry.ok(R"({"cmd": "script", "method": "GET", "fault": "stall", "count": -1})");
    std::vector<std::unique_ptr<ListenerLog>> late;
    for (const char* name : {"late1", "late2", "late3"}) {
        late.push_back(std::make_unique<ListenerLog>());
        serviceRegistry->addServiceListener(name, late.back()->listener(), ListenerLog::factory());
    }
    wait(registry, "requests", R"({"fault": "stall"})");
    const auto [id, tookMs] = readFirst(healthy, "healthy");
    EXPECT_EQ(id, "h1");
    EXPECT_LT(tookMs, std::chrono::milliseconds(tolmutil::SERVER_EXCHANGE_LIMIT).count()) << tookMs << " ms";
    std::cout << "[ FIGURE   ] a wired service's answer beside resolutions stalled at the registry: " << tookMs
              << " ms" << std::endl;
    registry.ok(R"({"cmd": "clear_scripts"})");
    registry.ok(R"({"cmd": "release"})");
    // A list that changed (the registry tells only changes).
    services("[" + list + "," + entry("another") + "]");
    for (auto& log : late) {
        EXPECT_TRUE(log->waitUp(1));
    }
    serviceRegistry->stop();
    requests->stopAndClear();
}

// A resolution the registry refuses is not asked again at once (a registry
// that refuses at once would otherwise be asked without pause), but at the
// next change (a registration here), or after its back-off.
TEST_F(ServiceRegistryTest, AResolutionTheRegistryRefusesIsAskedAgainAtTheNextChangeNotAtOnce) {
    auto requests = keyedRequests();
    services("[" + entry("refused") + "," + entry("other") + "]");
    registry.ok(R"({"cmd": "resolve", "name": "refused", "status": 500})");
    auto serviceRegistry = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY, nullptr, requests);
    ListenerLog refused;
    serviceRegistry->addServiceListener("refused", refused.listener(), ListenerLog::factory());
    ASSERT_TRUE(logs->waitFor("got unexpected status code from server=500"));
    settle(*requests);
    const std::vector<long> times = questionTimes("refused", 1);
    ASSERT_FALSE(times.empty());
    if (asked("refused") > 1) {
        const auto again = questionTimes("refused", 2);
        EXPECT_GE(again[1] - again[0], ServiceRegistryClientHandler::RESOLUTION_RETRY_FIRST.count())
            << "asked again before the back-off";
    }

    ListenerLog other;
    serviceRegistry->addServiceListener("other", other.listener(), ListenerLog::factory());
    ASSERT_TRUE(other.waitUp(1));
    wait(registry, "requests", R"({"path": "/refused/"})", 2);
    EXPECT_TRUE(refused.events().empty());
    serviceRegistry->stop();
    requests->stopAndClear();
}

// A registry that stays steady and refuses every resolution: the service is
// asked about again after a back-off that doubles with each failure, one
// question at a time, and the stop ends the questions.
TEST_F(ServiceRegistryTest, AResolutionThatKeepsFailingIsAskedAgainAfterAGrowingBackOffUntilTheStop) {
    auto requests = keyedRequests();
    services("[" + entry("refused") + "]");
    registry.ok(R"({"cmd": "resolve", "name": "refused", "status": 503})");
    auto serviceRegistry = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY, nullptr, requests);
    ListenerLog refused;
    serviceRegistry->addServiceListener("refused", refused.listener(), ListenerLog::factory());
    const std::vector<long> times = questionTimes("refused", 3);
    ASSERT_EQ(times.size(), 3u) << "not asked again";
    const long first = ServiceRegistryClientHandler::RESOLUTION_RETRY_FIRST.count();
    // Each question is asked after the answer to the one before, so the
    // registry's own times are apart by at least the back-off.
    EXPECT_GE(times[1] - times[0], first);
    EXPECT_GE(times[2] - times[1], 2 * first);
    std::cout << "[ FIGURE   ] questions of a refused resolution apart: " << times[1] - times[0] << " ms, "
              << times[2] - times[1] << " ms" << std::endl;
    // The next is due 4 s after the third answer; after the stop none comes.
    serviceRegistry->stop();
    const long before = asked("refused");
    std::this_thread::sleep_for(4 * ServiceRegistryClientHandler::RESOLUTION_RETRY_FIRST + 1s);
    EXPECT_EQ(asked("refused"), before) << "asked after the stop";
    EXPECT_TRUE(refused.events().empty());
    requests->stopAndClear();
}

// One failed resolution and a registry that stays steady afterwards (no
// list, registration or loss follows): the service is asked about again
// after the back-off and the listener is wired; two questions in all.
TEST_F(ServiceRegistryTest, AResolutionThatFailsOnceIsAskedAgainWhileTheRegistryStaysSteady) {
    struct Row {
        const char* what;
        const char* script;
    };
    const std::vector<Row> rows = {
        {"one 503", R"("status": 503)"},
        {"one cut by the exchange's limit", R"("fault": "stall", "stall_ms": 20000)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        registry.ok(R"({"cmd": "clear_logs"})");
        services("[" + entry("s") + "]");
        registry.ok(std::string(R"({"cmd": "script", "method": "GET", "path": "/s/", "count": 1, )") + row.script +
                    "}");
        auto requests = keyedRequests();
        auto serviceRegistry = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY, nullptr, requests);
        ListenerLog log;
        const auto added = std::chrono::steady_clock::now();
        serviceRegistry->addServiceListener("s", log.listener(), ListenerLog::factory());
        EXPECT_TRUE(log.waitUp(1, 60s)) << "not wired while the registry stayed steady";
        std::cout << "[ FIGURE   ] " << row.what << ": wired after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added)
                         .count()
                  << " ms" << std::endl;
        const std::vector<long> times = questionTimes("s", 2);
        ASSERT_EQ(times.size(), 2u);
        EXPECT_EQ(asked("s"), 2);
        serviceRegistry->stop();
        requests->stopAndClear();
        registry.ok(R"({"cmd": "clear_scripts"})");
        registry.ok(R"({"cmd": "release"})");
    }
}

// A registration or a loss that comes while the registry is asked about a
// service is not lost when that question fails (the registry stalls it
// once): the service is asked about again and wired. Each question that
// fails is asked again once, not without end.
TEST_F(ServiceRegistryTest, AChangeWhileAResolutionFailsAsksAgain) {
    struct Row {
        const char* change;
        // Runs while the question about "a" stalls; the listeners it adds
        // are to come up too.
        std::function<void(TolmServiceRegistry&, std::vector<std::unique_ptr<ListenerLog>>&)> during;
    };
    const auto stallOnce = [this](const std::string& name) {
        registry.ok(R"({"cmd": "script", "method": "GET", "path": "/)" + name +
                    R"(/", "fault": "stall", "stall_ms": 8000, "count": 1})");
    };
    const std::vector<Row> rows = {
        {"a second listener of the same service",
         [](TolmServiceRegistry& serviceRegistry, std::vector<std::unique_ptr<ListenerLog>>& more) {
             more.push_back(std::make_unique<ListenerLog>());
             serviceRegistry.addServiceListener("a", more.back()->listener(), ListenerLog::factory());
         }},
        {"a listener of another service whose question fails too",
         [&](TolmServiceRegistry& serviceRegistry, std::vector<std::unique_ptr<ListenerLog>>& more) {
             stallOnce("b");
             more.push_back(std::make_unique<ListenerLog>());
             serviceRegistry.addServiceListener("b", more.back()->listener(), ListenerLog::factory());
         }},
        {"the loss of a wired service",
         [this](TolmServiceRegistry&, std::vector<std::unique_ptr<ListenerLog>>& more) {
             // more[0] listens to "c", wired before the question.
             serviceGoes();
             ASSERT_TRUE(more[0]->waitDown(1));
             serviceComes();
             ASSERT_TRUE(more[0]->waitUp(2));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        registry.ok(R"({"cmd": "clear_logs"})");
        services("[" + entry("a") + "," + entry("b") + "," + entry("c") + "]");
        auto requests = keyedRequests();
        auto serviceRegistry = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY, nullptr, requests);
        std::vector<std::unique_ptr<ListenerLog>> more;
        if (std::string(row.change) == "the loss of a wired service") {
            more.push_back(std::make_unique<ListenerLog>());
            serviceRegistry->addServiceListener("c", more.back()->listener(), ListenerLog::factory());
            ASSERT_TRUE(more.back()->waitUp(1));
        }
        stallOnce("a");
        ListenerLog first;
        serviceRegistry->addServiceListener("a", first.listener(), ListenerLog::factory());
        wait(registry, "requests", R"({"path": "/a/", "fault": "stall"})");
        row.during(*serviceRegistry, more);
        EXPECT_TRUE(first.waitUp(1));
        for (auto& log : more) {
            EXPECT_TRUE(log->waitUp(1));
        }
        wait(registry, "requests", R"({"path": "/a/"})", 2);
        serviceRegistry->stop();
        requests->stopAndClear();
        // Twice each at most: the failed question and the one asked again.
        for (const char* name : {"a", "b", "c"}) {
            EXPECT_LE(asked(name), 2) << name;
        }
    }
}

// Two questions that fail, the second asked while the first was under way:
// the first is asked again at once (a registration came meanwhile), and
// after that neither answer makes the other be asked again at once: every
// other failure waits for its back-off.
TEST_F(ServiceRegistryTest, FailedQuestionsDoNotAskEachOtherAgainWithoutEnd) {
    auto requests = keyedRequests();
    services("[" + entry("a") + "," + entry("b") + "]");
    for (const char* name : {"a", "b"}) {
        registry.ok(std::string(R"({"cmd": "script", "method": "GET", "path": "/)") + name +
                    R"(/", "status": 500, "delay_ms": 2500, "count": -1})");
    }
    auto serviceRegistry = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY, nullptr, requests);
    ListenerLog a;
    ListenerLog b;
    serviceRegistry->addServiceListener("a", a.listener(), ListenerLog::factory());
    wait(registry, "requests", R"({"path": "/a/"})");
    serviceRegistry->addServiceListener("b", b.listener(), ListenerLog::factory());
    wait(registry, "requests", R"({"path": "/a/"})", 2);
    // b's second failure: both have waited for a back-off by then.
    ASSERT_TRUE(logs->waitFor("resolution of service=b failed, asked again in 2000 ms", 60s));
    serviceRegistry->stop();
    settle(*requests);
    // Every failed answer either waited for its back-off or was asked again
    // at once because a registration came while it was asked: only a's first.
    const long failed = logged("got unexpected status code from server=500");
    const long waited = logged(" failed, asked again in ");
    EXPECT_EQ(failed - waited, 1) << failed << " failed, " << waited << " waited";
    EXPECT_TRUE(a.events().empty());
    EXPECT_TRUE(b.events().empty());
    requests->stopAndClear();
}

// An answer about an earlier list is not taken for the current one, which
// may have placed the service elsewhere: the registry is asked about the
// current entry, and the listeners reach the service where it is now.
TEST_F(ServiceRegistryTest, AnAnswerAboutAnEarlierListIsNotTakenForTheCurrentOne) {
    auto requests = keyedRequests();
    TolmSim gone;
    const std::string gonePort = std::to_string(gone.port());
    gone.ok(R"({"cmd": "listen", "on": false, "drop": true})");
    services(R"([{"id": "id-s", "name": "s", "uri": "/s/", "port": )" + gonePort + "}]");
    // The first question's answer points at where the service was, and comes
    // after the list that moved it.
    registry.ok(oneLine(R"({"cmd": "script", "method": "GET", "path": "/s/", "status": 307, "json": {},
        "headers": {"Location": "http://127.0.0.1:)" + gonePort + R"(/s/"}, "delay_ms": 1500, "count": 1})"));
    auto serviceRegistry = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY, nullptr, requests);
    ListenerLog first;
    serviceRegistry->addServiceListener("s", first.listener(), ListenerLog::factory());
    wait(registry, "requests", R"({"path": "/s/"})");
    services("[" + entry("s") + "]");
    EXPECT_TRUE(first.waitUp(1));
    ListenerLog later;
    serviceRegistry->addServiceListener("s", later.listener(), ListenerLog::factory());
    // Up only where the service is now: nothing listens where it was.
    EXPECT_TRUE(later.waitUp(1));
    serviceRegistry->stop();
    requests->stopAndClear();
}

// A registry whose list changes faster than it answers (services coming
// up one after another): an answer is taken while the list keeps the
// service where it was asked about, so the listener is wired within about
// one answer, not once the list stops changing.
TEST_F(ServiceRegistryTest, AnAnswerIsTakenWhileTheListChangesElsewhere) {
    auto requests = keyedRequests();
    services("[" + entry("s") + "]");
    registry.ok(R"({"cmd": "script", "method": "GET", "path": "/s/", "delay_ms": 800, "count": -1})");
    auto serviceRegistry = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY, nullptr, requests);
    ListenerLog log;
    serviceRegistry->addServiceListener("s", log.listener(), ListenerLog::factory());
    wait(registry, "requests", R"({"path": "/s/"})");
    // Another service comes up at each change, until the listener is up
    // (at most 30 s of changes).
    const auto start = std::chrono::steady_clock::now();
    int changes = 0;
    bool up = false;
    std::string others;
    while (!up && std::chrono::steady_clock::now() - start < 30s) {
        others += "," + entry("other" + std::to_string(++changes));
        services("[" + entry("s") + others + "]");
        ASSERT_TRUE(logs->waitFor("got new services from ServiceRegistry, count=" + std::to_string(changes + 1)));
        up = log.waitUp(1, 100ms);
    }
    EXPECT_TRUE(up) << "not wired during " << changes << " changes";
    std::cout << "[ FIGURE   ] wired after " << changes << " changes of the list, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count()
              << " ms" << std::endl;
    serviceRegistry->stop();
    requests->stopAndClear();
}

TEST_F(ServiceRegistryTest, StaticModeServesFromConfigurationAndRenewsAfterTheServiceCameBack) {
    auto registryObject = makeRegistry(TolmServiceRegistry::STATIC_ONLY, staticConfig("demo"));
    EXPECT_FALSE(registryObject->getHandler());
    ListenerLog log;
    registryObject->addServiceListener("demo", log.listener(), ListenerLog::factory());
    expectLostAndFound(log);
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Info, "using static mode only"));
    // The registry service is never asked.
    EXPECT_EQ(registry.accepted(), 0);
}

TEST_F(ServiceRegistryTest, DynamicModeFindsTheServiceThroughTheRegistryAndFollowsItsLossAndReturn) {
    services("[" + entry("demo") + "]");
    auto registryObject = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY, staticConfig("demo"));
    ListenerLog log;
    registryObject->addServiceListener("demo", log.listener(), ListenerLog::factory());
    expectLostAndFound(log);
    // The root subscription asks for the port only; the entry is resolved
    // by asking the registry for it.
    auto subscribe = wait(registry, "ws", R"({"type": "subscribe"})");
    EXPECT_EQ(subscribe->getObject(0)->getObject("key")->getValue<std::string>("query"), "$fields=port");
    wait(registry, "requests", R"({"path": "/demo/", "method": "GET"})");
    // The service's own connection carries the listener.
    wait(service, "requests", R"({"upgrade": true})", 2);
}

TEST_F(ServiceRegistryTest, StaticBeforeDynamicTakesKnownServicesStaticallyAndTheOthersFromTheRegistry) {
    services("[" + entry("known") + "," + entry("found") + "]");
    auto registryObject = makeRegistry(TolmServiceRegistry::STATIC_BEFORE_DYNAMIC, staticConfig("known"));
    ListenerLog known;
    ListenerLog found;
    registryObject->addServiceListener("known", known.listener(), ListenerLog::factory());
    registryObject->addServiceListener("found", found.listener(), ListenerLog::factory());
    ASSERT_TRUE(known.waitUp(1));
    ASSERT_TRUE(found.waitUp(1));
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Trace, "service=known is known to static configuration"));
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Trace,
                          "service=found is unknown to static configuration, using service registry instead"));
    // The statically known service is left out of the registry's list.
    EXPECT_TRUE(logs->waitFor("got new services from ServiceRegistry, count=1"));
    EXPECT_FALSE(logs->has(tolmutil::ILogger::Info, "got new services from ServiceRegistry, count=2"));
}

TEST_F(ServiceRegistryTest, ModeNamesAndUnknownModes) {
    EXPECT_EQ(TolmServiceRegistry::str2mode("static", TolmServiceRegistry::DYNAMIC_ONLY),
              TolmServiceRegistry::STATIC_ONLY);
    EXPECT_EQ(TolmServiceRegistry::str2mode("staticBeforeDynamic", TolmServiceRegistry::DYNAMIC_ONLY),
              TolmServiceRegistry::STATIC_BEFORE_DYNAMIC);
    EXPECT_EQ(TolmServiceRegistry::str2mode("Static", TolmServiceRegistry::DYNAMIC_ONLY),
              TolmServiceRegistry::DYNAMIC_ONLY);
    // A mode outside the three: no handler, no message, registrations
    // dropped.
    auto registryObject = makeRegistry(static_cast<TolmServiceRegistry::Mode>(3));
    ListenerLog log;
    registryObject->addServiceListener("demo", log.listener(), ListenerLog::factory());
    EXPECT_FALSE(registryObject->getHandler());
    EXPECT_TRUE(logs->lines().empty());
}

TEST_F(ServiceRegistryTest, RegistryDownAtStartIsFoundOnceItListens) {
    registry.ok(R"({"cmd": "listen", "on": false})");
    services("[" + entry("demo") + "]");
    auto registryObject = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY);
    ListenerLog log;
    registryObject->addServiceListener("demo", log.listener(), ListenerLog::factory());
    EXPECT_EQ(log.ups(), 0);
    registry.ok(R"({"cmd": "listen", "on": true})");
    ASSERT_TRUE(log.waitUp(1));
}

TEST_F(ServiceRegistryTest, RegistryLostAndBackKeepsWiredListenersAndWiresNewOnes) {
    services("[" + entry("demo") + "," + entry("later") + "]");
    auto registryObject = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY);
    ListenerLog demo;
    registryObject->addServiceListener("demo", demo.listener(), ListenerLog::factory());
    ASSERT_TRUE(demo.waitUp(1));
    registry.ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(logs->waitFor("ServiceRegistry disconnected"));
    ListenerLog later;
    registryObject->addServiceListener("later", later.listener(), ListenerLog::factory());
    ASSERT_TRUE(later.waitUp(1));
    EXPECT_EQ(demo.events(), std::vector<std::string>{"up"});
}

// Registrations come from client threads while the registry's connection
// comes and goes on the executor: every listener is wired once (TSan).
TEST_F(ServiceRegistryTest, RegistrationsFromManyThreadsWhileTheRegistryComesAndGoesAreAllWired) {
    services("[" + entry("demo") + "]");
    auto registryObject = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY);
    std::vector<std::unique_ptr<ListenerLog>> logsPerListener;
    for (int i = 0; i < 12; ++i) {
        logsPerListener.push_back(std::make_unique<ListenerLog>());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t * 4; i < t * 4 + 4; ++i) {
                registryObject->addServiceListener("demo", logsPerListener[static_cast<size_t>(i)]->listener(),
                                                   ListenerLog::factory());
            }
        });
    }
    registry.ok(R"({"cmd": "drop"})");
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto& log : logsPerListener) {
        ASSERT_TRUE(log->waitUp(1));
    }
    EXPECT_EQ(registryObject->getHandler()->resolvedCount(), 12u);
    EXPECT_EQ(registryObject->getHandler()->unresolvedCount(), 0u);
}

TEST_F(ServiceRegistryTest, StopBeforeRegistrationLeavesTheListenerUncalled) {
    services("[" + entry("demo") + "]");
    for (auto mode : {TolmServiceRegistry::STATIC_ONLY, TolmServiceRegistry::DYNAMIC_ONLY}) {
        auto registryObject = makeRegistry(mode, staticConfig("demo"));
        registryObject->stop();
        ListenerLog log;
        registryObject->addServiceListener("demo", log.listener(), ListenerLog::factory());
        onExecutor([] {});
        onExecutor([] {});
        EXPECT_EQ(log.ups(), 0);
        if (registryObject->getHandler()) {
            EXPECT_EQ(registryObject->getHandler()->unresolvedCount(), 1u);
        }
    }
}

// Stopped while the service is connected: nothing happens at once; the loss
// of that connection is told, and the service is not registered again. A
// second registry, not stopped, on the same connection shows when a new
// registration would have been made. No listener hears its error function.
TEST_F(ServiceRegistryTest, StopWhileConnectedTellsTheLossAndRegistersNoMore) {
    auto stopped = makeRegistry(TolmServiceRegistry::STATIC_ONLY, staticConfig("demo"));
    auto running = makeRegistry(TolmServiceRegistry::STATIC_ONLY, staticConfig("demo"));
    ListenerLog stoppedLog;
    ListenerLog runningLog;
    stopped->addServiceListener("demo", stoppedLog.listener(), ListenerLog::factory());
    running->addServiceListener("demo", runningLog.listener(), ListenerLog::factory());
    ASSERT_TRUE(stoppedLog.waitUp(1));
    ASSERT_TRUE(runningLog.waitUp(1));
    stopped->stop();
    onExecutor([] {});
    EXPECT_EQ(stoppedLog.events(), (std::vector<std::string>{"up"}));
    serviceGoes();
    ASSERT_TRUE(stoppedLog.waitDown(1));
    ASSERT_TRUE(runningLog.waitDown(1));
    serviceComes();
    ASSERT_TRUE(runningLog.waitUp(2));
    onExecutor([] {});
    EXPECT_EQ(stoppedLog.events(), (std::vector<std::string>{"up", "down"}));
    EXPECT_EQ(runningLog.events(), (std::vector<std::string>{"up", "down", "up"}));
}

// Destroying everything while notifications are still on their way: none
// of them may reach a freed registry, handler or client (ASan, TSan).
TEST_F(ServiceRegistryTest, DestructionWhileCallbacksArePendingReachesNothingFreed) {
    services("[" + entry("demo") + "]");
    for (int round = 0; round < 3; ++round) {
        auto registryObject = makeRegistry(TolmServiceRegistry::DYNAMIC_ONLY);
        auto staticRegistry = makeRegistry(TolmServiceRegistry::STATIC_ONLY, staticConfig("demo"));
        ListenerLog log;
        registryObject->addServiceListener("demo", log.listener(), ListenerLog::factory());
        staticRegistry->addServiceListener("demo", log.listener(), ListenerLog::factory());
        if (round == 1) {
            ASSERT_TRUE(log.waitUp(1));
            serviceGoes();
        }
        registryObject->stop();
        registryObject.reset();
        staticRegistry.reset();
        if (round == 1) {
            serviceComes();
        }
        websocketFactory->stopAndClearAll();
        onExecutor([] {});
    }
}

// --- the registry client on its own ----------------------------------------

TEST_F(RegistryClientTest, BadEntriesAreSkippedAloneAndTheRestOfTheUpdateCounts) {
    services("[" + entry("good") + R"(, {"id": "p1", "name": "far", "uri": "/far/", "port": 70000},
               {"id": "p0", "name": "zero", "uri": "/zero/", "port": 0},
               {"id": "pn", "name": "neg", "uri": "/neg/", "port": -5},
               {"id": "nn", "uri": "/nameless/", "port": 9},
               {"id": "np"},
               {"id": "nu", "name": "nouri", "port": 9},
               {"id": "bt", "name": 7, "uri": "/bt/", "port": 9},
               )" + entry("last") + "]");
    start(registry.baseUri());
    ASSERT_TRUE(updates.waitFor(1));
    EXPECT_EQ(names(0), (std::vector<std::string>{"good", "last"}));
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "skipping service far: port out of range"));
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "skipping service zero: port out of range"));
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "got service without name or uri"));
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "getValue called on uninitialized Optional"));
    // Every entry carries the registry's host.
    EXPECT_EQ(list(0)->findService("good")->getHost().getValue(), "127.0.0.1");
}

// An entry of 400 KB (a 100 KB name at the end of a 200 KB uri of short
// segments, the worst shape for cutting the path before the name) costs
// time in proportion to its size: its fill takes no more than 25 times as
// long as a hundred fills of the same shape at a hundredth of the size,
// measured in the same run. A cut that grows with the square of the size
// takes a hundred times as long; in proportion, the one fill costs about as
// much as the hundred, and a machine loaded with other work was seen to make
// the large blocks alone cost up to nine times as much (their caches are
// emptied more often), the thread sanitizer about 2.5 times. Each is timed by
// the processor time of the test's own thread, which other work does not add
// to, and the best of five of each is taken.
// The registry client takes it into its update with the right path.
TEST_F(RegistryClientTest, AFourHundredKilobyteEntryIsHandledInTimeInProportionToItsSize) {
    struct Shape {
        std::string name;
        std::string path;
        std::string entry;
    };
    const auto shapeOf = [&](int segments) {
        Shape shape;
        shape.name.assign(static_cast<std::size_t>(segments), 'a');
        // One escape, so that the uri is also searched as it decodes.
        shape.path = "/%61/";
        for (int i = 0; i < segments; ++i) {
            shape.path += "a/";
        }
        shape.entry = R"({"id": "long", "name": ")" + shape.name + R"(", "uri": ")" + shape.path + shape.name +
                      R"(/", "port": )" + std::to_string(service.port()) + "}";
        return shape;
    };
    const Shape large = shapeOf(100000);
    const Shape small = shapeOf(1000);
    ASSERT_GE(large.entry.size(), 400000u);
    const auto parsedLarge = tolmutil::JsonFactory::createJsonParser()->parse(large.entry)->getObject();
    const auto parsedSmall = tolmutil::JsonFactory::createJsonParser()->parse(small.entry)->getObject();
    using Duration = std::chrono::nanoseconds;
    const auto threadTime = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return Duration(std::chrono::seconds(now.tv_sec)) + Duration(now.tv_nsec);
    };
    const auto fills = [&](const std::shared_ptr<tolmutil::JsonObject>& parsed, int count, const std::string& path) {
        const Duration began = threadTime();
        for (int i = 0; i < count; ++i) {
            ServiceRegistryService filled(parsed);
            EXPECT_EQ(filled.getPath().getValue(), path);
        }
        return threadTime() - began;
    };
    auto bestLarge = Duration::max();
    auto bestSmall = Duration::max();
    for (int round = 0; round < 5; ++round) {
        bestSmall = std::min(bestSmall, fills(parsedSmall, 100, small.path));
        bestLarge = std::min(bestLarge, fills(parsedLarge, 1, large.path));
    }
    const auto us = [](Duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    EXPECT_LT(us(bestLarge), 25 * us(bestSmall)) << "one fill of 400 KB against a hundred of 4 KB, in microseconds";

    services("[" + large.entry + "," + entry("short") + "]");
    start(registry.baseUri());
    ASSERT_TRUE(updates.waitFor(1));
    EXPECT_EQ(names(0), (std::vector<std::string>{large.name, "short"}));
    EXPECT_EQ(list(0)->findService(large.name)->getPath().getValue(), large.path);
}

TEST_F(RegistryClientTest, LoopbackEntriesWinAmongEntriesOfOneName) {
    services(R"([{"id": "1", "name": "s", "uri": "http://10.0.0.5:1/s/", "port": 1},
                {"id": "2", "name": "s", "uri": "http://localhost:2/s/", "port": 2},
                {"id": "3", "name": "t", "uri": "http://10.0.0.5:3/t/", "port": 3},
                {"id": "4", "name": "t", "uri": "http://10.0.0.6:4/t/", "port": 4}])");
    start(registry.baseUri());
    ASSERT_TRUE(updates.waitFor(1));
    EXPECT_EQ(list(0)->findService("s")->getPort().getValue(), 2);
    EXPECT_EQ(list(0)->findService("t")->getPort().getValue(), 3);
}

// Resolution answers: what the registry says, and what is taken of it. The
// client only records where a service is; nothing here connects to the
// hosts named (the registry's answers come from the loopback simulator).
TEST_F(RegistryClientTest, ResolutionFollowsRedirectsAndChoicesWithinTheVehicleOnly) {
    using L = tolmutil::ILogger::LogLevel;
    struct Case {
        std::string name;
        std::string resolve;  // the simulator's "resolve" command, without name
        bool resolved;
        std::string host;
        int port;
        std::string path;
        L level;
        std::string log;
    };
    auto redirect = [](const std::string& location) {
        return R"("status": 307, "location": ")" + location + R"(")";
    };
    const std::vector<Case> cases{
        {"ok", R"("status": 200)", true, "127.0.0.1", 0, "/", L::Info, ""},
        {"moved", redirect("http://[::1]:4711/base/moved/"), true, "[::1]", 4711, "/base/", L::Info, ""},
        {"nolocation", R"("status": 307)", false, "127.0.0.1", 0, "", L::Warning, " missing location in response"},
        // The vehicle's own network: private and link-local addresses.
        {"ten", redirect("http://10.9.9.9:80/base/ten/"), true, "10.9.9.9", 80, "/base/", L::Info, ""},
        {"oneseventwo", redirect("http://172.31.255.254:81/x/"), true, "172.31.255.254", 81, "/x/", L::Info, ""},
        {"oneninetwo", redirect("http://192.168.0.7:82/x/"), true, "192.168.0.7", 82, "/x/", L::Info, ""},
        {"linklocal", redirect("http://169.254.3.4:83/x/"), true, "169.254.3.4", 83, "/x/", L::Info, ""},
        {"otherloopback", redirect("http://127.8.9.10:84/x/"), true, "127.8.9.10", 84, "/x/", L::Info, ""},
        {"ula", redirect("http://[fd00::7]:85/x/"), true, "[fd00::7]", 85, "/x/", L::Info, ""},
        {"linklocalsix", redirect("http://[fe80::1]:86/x/"), true, "[fe80::1]", 86, "/x/", L::Info, ""},
        // Everything else is refused.
        {"public", redirect("http://203.0.113.9:80/public/"), false, "127.0.0.1", 0, "", L::Warning,
         "refusing redirect to foreign host=203.0.113.9"},
        {"besideprivate", redirect("http://172.32.0.1:80/x/"), false, "127.0.0.1", 0, "", L::Warning,
         "refusing redirect to foreign host=172.32.0.1"},
        {"octal", redirect("http://010.1.2.3:80/x/"), false, "127.0.0.1", 0, "", L::Warning,
         "refusing redirect to foreign host=010.1.2.3"},
        {"named", redirect("http://far.example:80/x/"), false, "127.0.0.1", 0, "", L::Warning,
         "refusing redirect to foreign host=far.example"},
        {"publicsix", redirect("http://[2001:db8::1]:80/x/"), false, "127.0.0.1", 0, "", L::Warning,
         "refusing redirect to foreign host=[2001:db8::1]"},
        {"secure", redirect("https://127.0.0.1:443/x/"), false, "127.0.0.1", 0, "", L::Warning,
         "refusing redirect with scheme=https"},
        {"badport", redirect("http://127.0.0.1:70000/x/"), false, "127.0.0.1", 0, "", L::Error,
         "could not parse host and port from uri=http://127.0.0.1:70000/x/"},
        // The walk runs from the last choice and stops at the loopback
        // choice nearest the end; without one the first taken choice wins.
        {"choice",
         R"("status": 300, "choices": [{"hostAddress": "http://10.0.0.1:80/a/choice/"},
             {"hostAddress": "http://localhost:81/b/choice/"}, {"hostAddress": "http://10.0.0.3:82/c/"}])",
         true, "localhost", 81, "/b/", L::Info, "checking multiple choice="},
        {"farchoices",
         R"("status": 300, "choices": [{"hostAddress": "http://10.0.0.1:80/a/farchoices/"},
             {"hostAddress": "http://10.0.0.3:82/c/"}])",
         true, "10.0.0.1", 80, "/a/", L::Info, ""},
        {"publicchoices",
         R"("status": 300, "choices": [{"hostAddress": "http://198.51.100.1:80/a/"},
             {"hostAddress": "http://10.0.0.3:82/c/publicchoices/"}, {"hostAddress": "http://198.51.100.2:80/a/"}])",
         true, "10.0.0.3", 82, "/c/", L::Warning, "refusing choice to foreign host=198.51.100.1"},
        {"nochoices", R"("status": 300, "choices": [])", false, "127.0.0.1", 0, "", L::Warning,
         "missing multiple choices"},
        {"gone", R"("status": 404)", false, "127.0.0.1", 0, "", L::Warning,
         " got unexpected status code from server=404"},
    };
    std::string all = "[";
    for (const auto& c : cases) {
        all += (all.size() > 1 ? "," : "") + entry(c.name);
        registry.ok(oneLine(R"({"cmd": "resolve", "name": ")" + c.name + R"(", )" + c.resolve + "}"));
    }
    services(all + "]");
    start(registry.baseUri());
    ASSERT_TRUE(updates.waitFor(1));
    for (const auto& c : cases) {
        auto entryObject = list(0)->findService(c.name);
        ASSERT_TRUE(entryObject) << c.name;
        const int before = entryObject->getPort().getValue();
        onExecutor([&] { client->resolveService(*entryObject, false, false); });
        EXPECT_EQ(entryObject->isResolved(), c.resolved) << c.name;
        EXPECT_EQ(entryObject->getHost().getValue(), c.host) << c.name;
        EXPECT_EQ(entryObject->getPort().getValue(), c.port ? c.port : before) << c.name;
        if (!c.path.empty()) {
            EXPECT_EQ(entryObject->getPath().getValue(), c.path) << c.name;
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(logs->has(c.level, c.log)) << c.name;
        }
    }
    // A resolved entry is not asked again unless forced.
    registry.clearLogs();
    auto ok = list(0)->findService("ok");
    onExecutor([&] { client->resolveService(*ok, false, false); });
    onExecutor([&] { client->resolveService(*ok, true, false); });
    EXPECT_EQ(registry.requests().size(), 1u);
}

// A host or path of the registry's answer with a blank or a control
// character would end the request line of every request to the service:
// it is refused where the answer is taken, encoded (the path is taken
// decoded) or raw, in a redirect, a choice, an entry URI or an update.
TEST_F(RegistryClientTest, BlanksAndControlCharactersInAnAnswersHostOrPathAreRefused) {
    using L = tolmutil::ILogger::LogLevel;
    struct Case {
        std::string name;
        std::string resolve;  // the simulator's "resolve" command, without name
        std::string log;
    };
    auto redirect = [](const std::string& location) {
        return R"("status": 307, "location": ")" + location + R"(")";
    };
    auto choice = [](const std::string& hostAddress) {
        return R"("status": 300, "choices": [{"hostAddress": ")" + hostAddress + R"("}])";
    };
    const std::vector<Case> cases{
        {"crlf", redirect("http://10.0.0.1:80/p%0d%0aX-Injected:%20y/crlf/"), "refusing redirect with a blank"},
        {"lf", redirect("http://10.0.0.1:80/p%0aX/lf/"), "refusing redirect with a blank"},
        {"nul", redirect("http://10.0.0.1:80/p%00/nul/"), "refusing redirect with a blank"},
        {"tab", redirect("http://10.0.0.1:80/p%09q/tab/"), "refusing redirect with a blank"},
        {"del", redirect("http://10.0.0.1:80/p%7fq/del/"), "refusing redirect with a blank"},
        {"blank", redirect("http://10.0.0.1:80/p%20q/blank/"), "refusing redirect with a blank"},
        {"rawchoice", choice(R"(http://10.0.0.1:80/p\r\nX-Injected: y/rawchoice/)"), "refusing choice with a blank"},
        // Read up to the NUL, the host would pass for 10.0.0.1.
        {"nulhost", choice(R"(http://10.0.0.1\u0000:80/x/)"), "refusing choice with a blank"},
    };
    std::string all = "[";
    for (const auto& c : cases) {
        all += (all.size() > 1 ? "," : "") + entry(c.name);
        registry.ok(oneLine(R"({"cmd": "resolve", "name": ")" + c.name + R"(", )" + c.resolve + "}"));
    }
    // Entries whose own URI holds them: encoded, taken only when resolved
    // from it; raw, not taken at all.
    all += R"(, {"id": "u1", "name": "viauri", "uri": "http://10.1.2.3:90/p%0d%0aX:%20y/viauri/", "port": 90})";
    all += R"(, {"id": "u2", "name": "rawuri", "uri": "/p\r\nX-Injected: y/rawuri/", "port": 91})";
    all += R"(, {"id": "u3", "name": "blankuri", "uri": "/p q/blankuri/", "port": 92})";
    registry.ok(oneLine(R"({"cmd": "resolve", "name": "viauri", "status": 404})"));
    services(all + "]");
    start(registry.baseUri());
    ASSERT_TRUE(updates.waitFor(1));
    for (const auto& c : cases) {
        auto entryObject = list(0)->findService(c.name);
        ASSERT_TRUE(entryObject) << c.name;
        onExecutor([&] { client->resolveService(*entryObject, false, false); });
        EXPECT_FALSE(entryObject->isResolved()) << c.name;
        EXPECT_EQ(entryObject->getHost().getValue(), "127.0.0.1") << c.name;
        EXPECT_EQ(entryObject->getPath().getValue(), "/") << c.name;
        EXPECT_TRUE(logs->has(L::Warning, c.log + " or control character for service=" + c.name)) << c.name;
    }
    auto viaUri = list(0)->findService("viauri");
    ASSERT_TRUE(viaUri);
    onExecutor([&] { client->resolveService(*viaUri, false, true); });
    EXPECT_FALSE(viaUri->isResolved());
    EXPECT_TRUE(logs->has(L::Warning, "refusing service uri with a blank or control character for service=viauri"));
    EXPECT_FALSE(list(0)->findService("rawuri"));
    EXPECT_FALSE(list(0)->findService("blankuri"));
    EXPECT_TRUE(logs->has(L::Warning, "refusing service uri with a blank or control character for service=rawuri"));
    EXPECT_TRUE(logs->has(L::Warning, "refusing service uri with a blank or control character for service=blankuri"));
}

// The path of an answer is taken and sent with its percent-encoding, by
// REST requests, the WebSocket handshake and the subscription keys alike.
// Decoded, "%3F" would start a query (and the unsubscribe message would
// leave out what follows it), "%23" a fragment, "%2F" would add a
// separator and "%C3%A4" put raw 8-bit bytes into the request line. What
// the path decodes to is still checked: an encoded CR LF is refused.
TEST_F(RegistryClientTest, AnAnswersPathIsSentWithItsPercentEncoding) {
    using L = tolmutil::ILogger::LogLevel;
    struct Case {
        std::string name;
        std::string segment;
        bool taken;
        std::string written = "";  // the name in the location, when encoded there
        std::string sent = "";     // the name in a request, when encoded there
    };
    const std::vector<Case> cases{
        {"query", "a%3Fb", true},
        {"fragment", "a%23b", true},
        {"separator", "a%2Fb", true},
        {"umlaut", "%C3%A4", true},
        {"crlf", "a%0d%0aX-Injected:%20y", false},
        // The location may encode the name itself: the base path is what
        // stands before it all the same.
        {"svc", "x", true, "%73vc"},
        {"\xC3\xA4", "x", true, "%C3%A4", "%C3%A4"},
    };
    // One service simulator per row, serving below the row's path.
    std::vector<std::unique_ptr<TolmSim>> sims;
    std::string all = "[";
    for (const auto& c : cases) {
        sims.push_back(std::make_unique<TolmSim>("/" + c.segment + "/"));
        sims.back()->ok(R"({"cmd": "resource", "service": ")" + c.name +
                        R"(", "resource": "items", "elements": [{"id": "e0"}, {"id": "e1"}]})");
        all += (all.size() > 1 ? "," : "") + entry(c.name);
        registry.ok(R"({"cmd": "resolve", "name": ")" + c.name + R"(", "status": 307, "location": "http://127.0.0.1:)" +
                    std::to_string(sims.back()->port()) + "/" + c.segment + "/" +
                    (c.written.empty() ? c.name : c.written) + R"(/"})");
    }
    services(all + "]");
    start(registry.baseUri());
    ASSERT_TRUE(updates.waitFor(1));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        TolmSim& sim = *sims[i];
        SCOPED_TRACE(c.name);
        auto found = list(0)->findService(c.name);
        ASSERT_TRUE(found);
        onExecutor([&] { client->resolveService(*found, false, false); });
        ASSERT_EQ(found->isResolved(), c.taken);
        if (!c.taken) {
            EXPECT_TRUE(logs->has(L::Warning, "refusing redirect with a blank or control character for service=" + c.name));
            EXPECT_EQ(found->getPath().getValue(), "/");
            continue;
        }
        const std::string base = "/" + c.segment + "/";
        EXPECT_EQ(found->getPath().getValue(), base);
        const auto record = list(0)->getServiceConfiguration(c.name);
        EXPECT_EQ(record.serverBasePath, base);

        auto access = accessFactory->createTpAccess(c.name, list(0), logs);
        ASSERT_TRUE(access);
        auto response = std::make_shared<TolmResponse>();
        const auto objects = access->readResource(
            [](std::shared_ptr<tolmutil::JsonObject>) { return std::unique_ptr<IXObject>(); },
            XObjectDescriptor(c.name, "items"), response);
        const std::string items = base + (c.sent.empty() ? c.name : c.sent) + "/items" + record.separatorAfterResource;
        EXPECT_EQ(sim.last().line, "GET " + items + " HTTP/1.1");
        EXPECT_EQ(static_cast<int>(response->getStatusCode()), 200);
        EXPECT_EQ(objects.size(), 2u);

        auto manager = websocketFactory->createWebsocketManager(record, callbackExecutor, logs);
        ASSERT_TRUE(manager);
        auto connected = std::make_shared<std::promise<void>>();
        auto isConnected = connected->get_future();
        manager->connectToWebsocketAndThen([connected] { connected->set_value(); }, [] {});
        ASSERT_EQ(isConnected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(sim.last().line, "GET " + base + " HTTP/1.1");
        ListCollector lists;
        auto handle =
            manager->subscribeResource(std::make_shared<TolmResourceDescriptor>(c.name, "items"), lists.callback());
        const std::string key = handle->getSubscriptionKey();
        EXPECT_EQ(key.substr(0, key.find('#')), items);
        ASSERT_TRUE(lists.waitFor(1));
        EXPECT_EQ(lists.list(0)->size(), 2u);
        handle->unsubscribe();
        const auto unsubscribed = wait(sim, "ws", R"({"type": "unsubscribe"})");
        ASSERT_EQ(unsubscribed->size(), 1u);
        EXPECT_EQ(unsubscribed->getObject(0)->getValue<std::string>("event"), key);
        EXPECT_EQ(unsubscribed->getObject(0)->getValue<std::string>("matched"), key);
        manager->disconnect();
    }
}

TEST_F(RegistryClientTest, HostsOfTheStaticConfigurationAreFollowedByName) {
    auto config = std::make_shared<ConfigManager>();
    config->getServiceConfigs()["known"] =
        ConfigManager::ServiceConfig("http://gateway.example:8080", "/", true, 0ms, 0ms, false);
    config->getDefaultConfig().serverBaseUri.setValue("http://head-unit.example:9000");
    client->setStaticConfigManager(config);
    services("[" + entry("viagateway") + "," + entry("viadefault") + "," + entry("elsewhere") + "]");
    registry.ok(R"({"cmd": "resolve", "name": "viagateway", "status": 307, "location": "http://gateway.example:81/g/"})");
    registry.ok(R"({"cmd": "resolve", "name": "viadefault", "status": 307, "location": "http://head-unit.example:82/h/"})");
    registry.ok(R"({"cmd": "resolve", "name": "elsewhere", "status": 307, "location": "http://gateway.example.org:83/e/"})");
    start(registry.baseUri());
    ASSERT_TRUE(updates.waitFor(1));
    for (const char* name : {"viagateway", "viadefault", "elsewhere"}) {
        auto entryObject = list(0)->findService(name);
        ASSERT_TRUE(entryObject) << name;
        onExecutor([&] { client->resolveService(*entryObject, false, false); });
    }
    EXPECT_EQ(list(0)->findService("viagateway")->getHost().getValue(), "gateway.example");
    EXPECT_EQ(list(0)->findService("viadefault")->getHost().getValue(), "head-unit.example");
    EXPECT_FALSE(list(0)->findService("elsewhere")->isResolved());
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "refusing redirect to foreign host=gateway.example.org"));
}

TEST_F(RegistryClientTest, AvoidRedirectTakesTheEntryUriWhenItsHostIsInTheVehicle) {
    services(R"([{"id": "1", "name": "clamp", "uri": "http://10.1.2.3:90/base/clamp/", "port": 1},
                {"id": "2", "name": "far", "uri": "http://203.0.113.3:90/base/far/", "port": 2}])");
    registry.ok(R"({"cmd": "resolve", "name": "far", "status": 200})");
    start(registry.baseUri());
    ASSERT_TRUE(updates.waitFor(1));
    registry.clearLogs();
    auto clamp = list(0)->findService("clamp");
    auto far = list(0)->findService("far");
    onExecutor([&] { client->resolveService(*clamp, false, true); });
    EXPECT_TRUE(clamp->isResolved());
    EXPECT_EQ(clamp->getHost().getValue(), "10.1.2.3");
    EXPECT_EQ(clamp->getPort().getValue(), 90);
    EXPECT_EQ(clamp->getPath().getValue(), "/base/");
    EXPECT_TRUE(registry.requests().empty());
    // A foreign entry URI is refused; the registry is asked instead.
    onExecutor([&] { client->resolveService(*far, false, true); });
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "refusing service uri to foreign host=203.0.113.3"));
    EXPECT_TRUE(far->isResolved());
    EXPECT_EQ(far->getHost().getValue(), "127.0.0.1");
    EXPECT_EQ(registry.requests().size(), 1u);
}

TEST_F(RegistryClientTest, ClustersSubscribeEachTheirNamesAndJoinTheirLists) {
    services("[" + entry("a") + "," + entry("b") + "," + entry("c") + "]");
    std::vector<ServiceRegistryClient::RootSubscriptionCluster> clusters(3);
    clusters[0].servicesNamesFilter = {"a"};
    clusters[0].scheduleSubscription = [](std::shared_ptr<ServiceRegistryClient::RootSubscriptionHandler> h) {
        tolmutil::Optional<std::chrono::milliseconds> limit;
        limit.setValue(500ms);
        h->setUpdateLimit(limit);
        h->subscribeNow();
    };
    clusters[1].servicesNamesFilter = {};  // refused
    clusters[2].servicesNamesFilter = {"b", "c"};
    clusters[2].scheduleSubscription = [](std::shared_ptr<ServiceRegistryClient::RootSubscriptionHandler> h) {
        h->subscribeNow();
    };
    client->setRootSubscriptionClusters(clusters);
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "ignoring cluster with empty servicesNamesFilter"));
    start(registry.baseUri());
    auto subscribes = wait(registry, "ws", R"({"type": "subscribe"})", 2);
    std::vector<std::string> queries;
    for (size_t i = 0; i < subscribes->size(); ++i) {
        queries.push_back(subscribes->getObject(static_cast<unsigned>(i))->getObject("key")->getValue<std::string>("query"));
    }
    std::sort(queries.begin(), queries.end());
    EXPECT_EQ(queries, (std::vector<std::string>{"$fields=port&name=a", "$fields=port&name=b,c"}));
    ASSERT_TRUE(updates.waitFor(2));
    EXPECT_EQ(names(1), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RegistryClientTest, RequestServicesReadsTheListOnceOverHttp) {
    services("[" + entry("a") + "," + entry("b") + R"(, {"id": "x", "uri": "/x/", "port": 1}, {"id": "y"}])");
    TolmServiceConfigurations read({});
    onExecutor([&] { client->requestServices(read); });
    EXPECT_TRUE(read.getServices().empty());  // not connected yet
    start(registry.baseUri());
    ASSERT_TRUE(updates.waitFor(1));
    onExecutor([&] { client->requestServices(read); });
    std::vector<std::string> got;
    for (const auto& service : read.getServices()) {
        got.push_back(service.first);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    // The member with a URI but no name makes no entry; the one without
    // either makes a nameless entry, left out.
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Info, "got 4 objects"));
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "skipping service list member: "));
    wait(registry, "requests", R"({"path": "/", "method": "GET"})");
}

TEST_F(RegistryClientTest, UnparsableRegistryUriAndSecondStartAreRefused) {
    onExecutor([this] {
        EXPECT_FALSE(client->start("http://[::1]", websocketFactory, accessFactory, nullptr, nullptr, nullptr));
        EXPECT_FALSE(client->stop());
    });
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "could not parse http host from uri=http://[::1]"));
    start(registry.baseUri());
    onExecutor([this] {
        EXPECT_FALSE(client->start(registry.baseUri(), websocketFactory, accessFactory, nullptr, nullptr, nullptr));
        EXPECT_TRUE(client->isRunning());
    });
}

}  // namespace
}  // namespace test
}  // namespace tolm
