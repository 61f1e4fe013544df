#ifndef TOLM_TEST_REGISTRYTESTSUPPORT_H
#define TOLM_TEST_REGISTRYTESTSUPPORT_H

// What the service discovery tests share: two Tolm simulators on loopback
// (one as the registry service, one as the service found through it), the
// two executors, the WebSocket manager factory with short reconnect delays,
// the HTTP access factory, and listeners that record what they hear.

#include "tolm/DefaultWebsocketManagerFactory.h"
#include "tolm/HttpAccess.h"
#include "tolm/IServiceRegistry.h"
#include "tolm/ServiceRegistryClient.h"
#include "tolm/TolmServiceConfigurations.h"

#include "LogCapture.h"
#include "TolmSim.h"
#include "WebsocketTestSupport.h"

#include "tolmutil/INumberSequence.h"
#include "tolmutil/PocoHttpSessionFactory.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolm {
namespace test {

// Reconnects after 50 ms, so that a service that comes back is found soon.
class QuickBackoff : public tolmutil::INumberSequence {
public:
    std::int64_t next() override { return 50; }
    void reset() override {}
};

// What one listener heard, in order: "up" with the handle, "down".
class ListenerLog {
public:
    UntypedServiceListener listener() {
        return UntypedServiceListener(
            [this](std::shared_ptr<Service> handle) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_events.push_back("up");
                    m_handles.push_back(handle);
                }
                m_ups.add();
            },
            [this] {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_events.push_back("down");
                }
                m_downs.add();
            },
            [this](std::exception) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back("error");
            });
    }
    static ServiceFactory factory() {
        return [](std::shared_ptr<TolmAccessor> accessor, std::shared_ptr<IWebsocketManager> manager) {
            return std::make_unique<Service>(std::move(accessor), std::move(manager));
        };
    }
    bool waitUp(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return m_ups.waitFor(n, limit);
    }
    bool waitDown(int n) const { return m_downs.waitFor(n); }
    int ups() const { return m_ups.count(); }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::shared_ptr<Service> handle(size_t i) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handles.at(i);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<std::shared_ptr<Service>> m_handles;
    Counter m_ups;
    Counter m_downs;
};

class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool sigpipeIgnored = [] {
            signal(SIGPIPE, SIG_IGN);
            return true;
        }();
        (void)sigpipeIgnored;
        logs = std::make_shared<LogCapture>();
        callbackExecutor =
            std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("tolmExecutor", logs->createLogger("tolmExec"));
        requestExecutor =
            std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("httpExecutor", logs->createLogger("httpExec"));
        callbackExecutor->start();
        requestExecutor->start();
        websocketFactory = std::make_shared<DefaultWebsocketManagerFactory>();
        websocketFactory->setConnectionBackoffPicker(
            [](const std::string&) { return std::make_shared<QuickBackoff>(); });
        accessFactory = std::make_shared<HttpAccessFactory>(std::make_shared<tolmutil::PocoHttpSessionFactory>());
    }
    // The client bootstrap's order: executors first, then the connections.
    void TearDown() override {
        callbackExecutor->stopAndClear();
        requestExecutor->stopAndClear();
        websocketFactory->stopAndClearAll();
        // What the closing connections posted meanwhile would never run.
        callbackExecutor->clear();
        requestExecutor->clear();
    }

    // Runs f on the callback executor and waits for it.
    void onExecutor(std::function<void()> f) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        callbackExecutor->add(
            [f, done] {
                f();
                done->set_value();
            },
            "test");
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    // An entry of the registry for a service on the service simulator.
    std::string entry(const std::string& name, const std::string& extra = "") {
        return R"({"id": "id-)" + name + R"(", "name": ")" + name + R"(", "uri": "/)" + name + R"(/", "port": )" +
               std::to_string(service.port()) + extra + "}";
    }
    // One control command is one line.
    static std::string oneLine(std::string text) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }
    void services(const std::string& entries) {
        registry.ok(oneLine(R"({"cmd": "services", "entries": )" + entries + "}"));
    }
    Poco::JSON::Array::Ptr wait(TolmSim& sim, const std::string& log, const std::string& match, int count = 1) {
        auto reply = TolmSim::parse(sim.ok(R"({"cmd": "wait", "log": ")" + log + R"(", "match": )" + match +
                                           R"(, "count": )" + std::to_string(count) + R"(, "timeout_ms": 20000})"));
        return reply->getArray("records");
    }
    // The service simulator goes (connections dropped, nothing listening)
    // and comes back on the same port.
    void serviceGoes() { service.ok(R"({"cmd": "listen", "on": false, "drop": true})"); }
    void serviceComes() { service.ok(R"({"cmd": "listen", "on": true})"); }

    TolmSim registry;
    TolmSim service;
    std::shared_ptr<LogCapture> logs;
    std::shared_ptr<tolmutil::SingleThreadAsyncTaskExecutor> callbackExecutor;
    std::shared_ptr<tolmutil::SingleThreadAsyncTaskExecutor> requestExecutor;
    std::shared_ptr<DefaultWebsocketManagerFactory> websocketFactory;
    std::shared_ptr<HttpAccessFactory> accessFactory;
};

// The registry client alone, started on the callback executor; every
// services notification it gives is kept.
class RegistryClientTest : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        client = std::make_shared<ServiceRegistryClient>(callbackExecutor, logs, nullptr);
    }
    void TearDown() override {
        onExecutor([this] { client->stop(); });
        RegistryFixture::TearDown();
    }
    // Starts on the executor.
    void start(const std::string& uri) {
        onExecutor([this, uri] {
            ASSERT_TRUE(client->start(
                uri, websocketFactory, accessFactory, [](ServiceRegistryClient&) {}, [](ServiceRegistryClient&) {},
                [this](ServiceRegistryClient&, const TolmServiceConfigurations& list) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        lists.push_back(std::make_shared<TolmServiceConfigurations>(list));
                    }
                    updates.add();
                }));
        });
    }
    std::shared_ptr<TolmServiceConfigurations> list(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return lists.at(i);
    }
    std::vector<std::string> names(size_t i) {
        std::vector<std::string> out;
        for (const auto& entry : list(i)->getServices()) {
            out.push_back(entry.first);
        }
        return out;
    }

    std::shared_ptr<ServiceRegistryClient> client;
    std::mutex mutex;
    std::vector<std::shared_ptr<TolmServiceConfigurations>> lists;
    Counter updates;
};

}  // namespace test
}  // namespace tolm

#endif
