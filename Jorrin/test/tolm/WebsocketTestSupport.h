/*
 * Lets a test thread block until callbacks on other threads have arrived, then look at what they
 * delivered. The collectors hand out lambdas that store a payload under a mutex and only then
 * raise a Counter, so once waitFor(n) returns true, entries 0 to n-1 can be read. In the fixture,
 * config feeds makeManager, whose result goes to connect, while resource and wsWait send JSON
 * commands straight to the simulator. The managers share one executor, which TearDown stops only
 * after disconnecting them.
 */
#ifndef TOLM_TEST_WEBSOCKETTESTSUPPORT_H
#define TOLM_TEST_WEBSOCKETTESTSUPPORT_H

// What the WebSocket manager tests share: a manager against the Tolm
// simulator with a running callback executor, and collectors of callbacks.

#include "tolm/DefaultWebsocketManager2.h"

#include "LogCapture.h"
#include "TolmSim.h"

#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tolm {
namespace test {

// Waits for a count of events that other threads report.
class Counter {
public:
    // Wakes all waiters, since they may wait for different counts: at 3, a waiter for 3 goes on
    // while one for 5 sleeps again.
    void add(int n = 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count += n;
        m_changed.notify_all();
    }
    int count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    // Returns false if the limit passes first. Nothing resets the count, so events from before the
    // call are included: after waitFor(1), the next event needs waitFor(2).
    bool waitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_count >= n; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_count = 0;
};

// What list callbacks received, in order.
class ListCollector {
public:
    // The lambda keeps a plain this, so the collector must outlive its last call. Locals of a test
    // body are destroyed before TearDown disconnects the managers.
    IWebsocketManager::ListCallback callback() {
        return [this](std::shared_ptr<tolmutil::JsonArray> list, std::shared_ptr<SubscriptionResponse const> response) {
            if (response && response->ended) {
                m_ended.add();  // the news of the end, no list
                return;
            }
            {
                // Both vectors grow under one lock, so index i names a list and the response that
                // came with it. The count rises after this block; raising it earlier would let a
                // waiter read an entry not yet stored.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lists.push_back(list);
                m_responses.push_back(response);
            }
            m_count.add();
        };
    }
    bool waitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return m_count.waitFor(n, limit);
    }
    int count() const { return m_count.count(); }
    // How often the library told the callback that it ended the subscription.
    const Counter& ended() const { return m_ended; }
    // Throws std::out_of_range if entry i has not arrived, so wait for i + 1 first. The pointer is
    // stored unchecked and can be null.
    std::shared_ptr<tolmutil::JsonArray> list(size_t i) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lists.at(i);
    }
    std::shared_ptr<SubscriptionResponse const> response(size_t i) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_responses.at(i);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<tolmutil::JsonArray>> m_lists;
    std::vector<std::shared_ptr<SubscriptionResponse const>> m_responses;
    Counter m_count;
    Counter m_ended;
};

// Works like ListCollector, but a null object is the sign of the end. Ends are counted apart and
// take no index, so stored objects are never null.
class ObjectCollector {
public:
    IWebsocketManager::ElementCallback callback() {
        return [this](std::shared_ptr<tolmutil::JsonObject> object) {
            if (!object) {
                m_ended.add();  // the news of the end
                return;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_objects.push_back(object);
            }
            m_count.add();
        };
    }
    bool waitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return m_count.waitFor(n, limit);
    }
    int count() const { return m_count.count(); }
    const Counter& ended() const { return m_ended; }
    std::shared_ptr<tolmutil::JsonObject> object(size_t i) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_objects.at(i);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<tolmutil::JsonObject>> m_objects;
    Counter m_count;
    Counter m_ended;
};

class WebsocketFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A write to a closed connection raises SIGPIPE, which by default kills the whole test
        // process; ignored, the write fails with an error instead. The setting is process-wide, so
        // a static initializer makes it once for all tests.
        static const bool sigpipeIgnored = [] {
            signal(SIGPIPE, SIG_IGN);
            return true;
        }();
        (void)sigpipeIgnored;
        // Must come first: the executor's logger is created from it, and makeManager passes it on.
        logs = std::make_shared<LogCapture>();
        executor = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>("tolmExecutor",
                                                                             logs->createLogger("executor"));
        executor->start();
    }
    // Disconnects while the executor still runs. The references in managers keep each manager
    // alive until the executor has been stopped.
    void TearDown() override {
        for (auto& manager : managers) {
            manager->disconnect();
        }
        executor->stopAndClear();
        managers.clear();
    }

    // The service name must stay equal to the one in resource(), or the manager and the
    // simulator's data no longer meet.
    IConfigManager::ServiceConfiguration config(std::chrono::milliseconds ping = std::chrono::milliseconds(0),
                                                std::chrono::milliseconds pong = std::chrono::milliseconds(0)) {
        IConfigManager::ServiceConfiguration configuration;
        configuration.serviceName = "demo";
        configuration.serverBaseUri = sim.baseUri();
        configuration.serverBasePath = "/";
        configuration.separatorAfterResource = "/";
        configuration.watchdogPingInterval = ping;
        configuration.watchdogPongTimeout = pong;
        return configuration;
    }
    // The fixture keeps its own reference, so a manager is still disconnected in TearDown after
    // the test drops its pointer.
    std::shared_ptr<DefaultWebsocketManager2> makeManager(const IConfigManager::ServiceConfiguration& configuration,
                                                          const std::string& name = "MA_WS_demo") {
        auto manager = std::make_shared<DefaultWebsocketManager2>(configuration, name, executor, logs);
        managers.push_back(manager);
        return manager;
    }
    // Connects and waits for the connect callback; the disconnect callback
    // counts into disconnects.
    bool connect(const std::shared_ptr<DefaultWebsocketManager2>& manager) {
        // Shared with the callback because that may run after the wait below has timed out and
        // this function has returned. A promise takes one value; a second set_value throws
        // std::future_error.
        auto connected = std::make_shared<std::promise<void>>();
        auto done = connected->get_future();
        manager->connectToWebsocketAndThen([connected] { connected->set_value(); },
                                           [this] { disconnects.add(); });
        return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    // Waits for count WebSocket records of the simulator that match.
    Poco::JSON::Array::Ptr wsWait(const std::string& match, int count = 1) {
        // The match text is pasted in unquoted, so it must itself be valid JSON.
        auto reply = TolmSim::parse(sim.ok(R"({"cmd": "wait", "log": "ws", "match": )" + match +
                                           R"(, "count": )" + std::to_string(count) + R"(, "timeout_ms": 20000})"));
        return reply->getArray("records");
    }
    // Both arguments are pasted as raw JSON: elements takes an array such as items() builds, and
    // the default page size becomes a JSON null, not a string.
    void resource(const std::string& elements, const std::string& pageSize = "null") {
        sim.ok(R"({"cmd": "resource", "service": "demo", "resource": "items", "elements": )" + elements +
               R"(, "page_size": )" + pageSize + "}");
    }
    // items(2) gives [{"id": "e0", "n": 0},{"id": "e1", "n": 1}], and items(0) gives an empty
    // array.
    static std::string items(int count) {
        std::string out = "[";
        for (int i = 0; i < count; ++i) {
            out += (i ? "," : "") + std::string(R"({"id": "e)") + std::to_string(i) + R"(", "n": )" +
                   std::to_string(i) + "}";
        }
        return out + "]";
    }

    // Declared first, so it exists before SetUp and is destroyed after the other members.
    TolmSim sim;
    std::shared_ptr<LogCapture> logs;
    std::shared_ptr<tolmutil::SingleThreadAsyncTaskExecutor> executor;
    std::vector<std::shared_ptr<DefaultWebsocketManager2>> managers;
    // Sums over all managers connected through connect(), so it does not tell which one
    // disconnected.
    Counter disconnects;
};

}  // namespace test
}  // namespace tolm

#endif
