// Change-to-update latency of WebSocket subscriptions and the CPU cost of
// periodic ones, end to end: the subscription subsystem with the in-memory
// service of the subscription tests behind its trigger, a real WebSocket
// server on loopback and one Poco WebSocket client in the same process.
//
//   onchange shared   N subscriptions of one element (the same query, told
//                     apart by their fragment): every change fans out to N
//                     updates; each update is one sample, so p99 shows the
//                     tail of the fan-out.
//   onchange distinct N subscriptions of N elements: every change (round
//                     robin over the elements) is one update and one sample.
//   periodic          2000 subscriptions of 2000 elements at 100 ms: CPU time
//                     of the process and of the client's reading thread over
//                     a measured window, and the updates received per second.
//
// A sample runs from the call that changes the data to the moment the
// client's read returns the frame. The on-change subscriptions ask for
// "updatelimit" 0: with the default limit (30 ms) back-to-back changes of one
// subscription would measure the limit, not the path of an update. Built as ornal_subscription_benchmark when
// LUMO_BENCHMARKS is on; run it on a Release build:
//   build/release/OrnalSharedLibs/ServiceLib/ornal_subscription_benchmark

#include "Logging/Log.h"
#include "Ornal/Service/WebsocketSubsystem.h"
#include "SubscriptionTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using ornal_service_test::Client;
using ornal_service_test::MemoryTrigger;
using ornal_service_test::WebsocketServer;
using ornal_service_test::json;
using ornal_service_test::uuid;

constexpr int kElements = 2000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "subscription benchmark: %s\n", what.c_str());
    std::exit(1);
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double percentileMs(std::vector<double>& samples, double p) {
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::max<std::size_t>(rank, 1) - 1] * 1000.0;
}

// A negative value leaves the member out.
std::string subscribeText(const std::string& path, int intervalMs, int updateLimitMs) {
    std::string text = R"({"type":"subscribe","event":")" + path + "\"";
    if (intervalMs >= 0) {
        text += ",\"interval\":" + std::to_string(intervalMs);
    }
    if (updateLimitMs >= 0) {
        text += ",\"updatelimit\":" + std::to_string(updateLimitMs);
    }
    return text + "}";
}

class Bench {
public:
    Bench() : m_trigger(new MemoryTrigger) {
        for (int i = 1; i <= kElements; ++i) {
            m_trigger->put("r", uuid(i), json(R"({"v":0})"));
        }
        m_subsystem.reset(Ornal::Service::WebsocketSubsystem::create(m_trigger, nullptr));
        if (!m_subsystem->initializeSystem()) {
            fail("the subscription subsystem did not start");
        }
        m_server = std::make_unique<WebsocketServer>(m_subsystem->getConnectionManager());
    }

    ~Bench() {
        m_server.reset();
        m_subsystem->uninitializeSystem();
    }

    // A client holding these subscriptions, their acknowledgements and first
    // updates read.
    std::unique_ptr<Client> subscribe(const std::vector<std::string>& paths, int intervalMs, int updateLimitMs) {
        std::unique_ptr<Client> client = m_server->connect();
        for (const auto& path : paths) {
            client->send(subscribeText(path, intervalMs, updateLimitMs));
        }
        std::size_t acks = 0;
        std::size_t firstUpdates = 0;
        while (acks < paths.size() || firstUpdates < paths.size()) {
            const std::string frame = client->receive();
            if (frame.empty()) {
                fail("no answer to a subscription");
            }
            const auto message = json(frame);
            const std::string type = message->getValue<std::string>("type");
            if (type == "subscribe") {
                ++acks;
            } else if (type == "data") {
                ++firstUpdates;
            } else {
                fail("subscription refused: " + frame);
            }
        }
        return client;
    }

    void unsubscribeAll(std::unique_ptr<Client> client) {
        client->close();
        client.reset();
        if (!ornal_service_test::waitUntil(
                [this] { return m_subsystem->getSubscriptionManager()->getSubscriptionCount() == 0; })) {
            fail("subscriptions left after the client closed");
        }
    }

    // Changes the element to a new value; its subscribers see a real change.
    void change(int element) {
        ++m_value;
        m_trigger->change("r", uuid(element), json(R"({"v":)" + std::to_string(m_value) + "}"));
    }

private:
    Poco::SharedPtr<MemoryTrigger> m_trigger;
    std::unique_ptr<Ornal::Service::WebsocketSubsystem> m_subsystem;
    std::unique_ptr<WebsocketServer> m_server;
    long m_value = 0;
};

void receiveOne(Client& client, std::vector<double>& samples, Clock::time_point changed) {
    const std::string frame = client.receive();
    const auto received = Clock::now();
    if (frame.empty()) {
        fail("an update did not arrive");
    }
    if (frame.find("\"data\"") == std::string::npos) {
        fail("not an update: " + frame);
    }
    samples.push_back(std::chrono::duration<double>(received - changed).count());
}

void printLatency(const char* kind, int subscriptions, int changes, std::vector<double>& samples) {
    const std::size_t count = samples.size();
    const double p50 = percentileMs(samples, 0.50);
    const double p99 = percentileMs(samples, 0.99);
    std::printf("onchange %-8s subscriptions=%-4d changes=%-4d updates=%-6zu p50=%8.3f ms  p99=%8.3f ms\n", kind,
                subscriptions, changes, count, p50, p99);
    std::fflush(stdout);
}

void onChangeShared(Bench& bench, int subscriptions, int changes) {
    std::vector<std::string> paths;
    for (int k = 0; k < subscriptions; ++k) {
        paths.push_back("/svc/r/" + uuid(1) + "#" + std::to_string(k));
    }
    std::unique_ptr<Client> client = bench.subscribe(paths, -1, 0);
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(subscriptions) * static_cast<std::size_t>(changes));
    for (int c = 0; c < changes; ++c) {
        const auto changed = Clock::now();
        bench.change(1);
        for (int k = 0; k < subscriptions; ++k) {
            receiveOne(*client, samples, changed);
        }
    }
    bench.unsubscribeAll(std::move(client));
    printLatency("shared", subscriptions, changes, samples);
}

void onChangeDistinct(Bench& bench, int subscriptions, int changes) {
    std::vector<std::string> paths;
    for (int i = 1; i <= subscriptions; ++i) {
        paths.push_back("/svc/r/" + uuid(i));
    }
    std::unique_ptr<Client> client = bench.subscribe(paths, -1, 0);
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(changes));
    for (int c = 0; c < changes; ++c) {
        const auto changed = Clock::now();
        bench.change(1 + c % subscriptions);
        receiveOne(*client, samples, changed);
    }
    bench.unsubscribeAll(std::move(client));
    printLatency("distinct", subscriptions, changes, samples);
}

void periodic(Bench& bench, int subscriptions, int intervalMs, std::chrono::seconds window) {
    std::vector<std::string> paths;
    for (int i = 1; i <= subscriptions; ++i) {
        paths.push_back("/svc/r/" + uuid(i));
    }
    std::unique_ptr<Client> client = bench.subscribe(paths, intervalMs, -1);
    // Let the periods settle before measuring.
    const auto settled = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < settled) {
        if (client->receive().empty()) {
            fail("periodic updates stopped");
        }
    }
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double client0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = Clock::now();
    long updates = 0;
    while (Clock::now() - start < window) {
        if (client->receive().empty()) {
            fail("periodic updates stopped");
        }
        ++updates;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    const double reader = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - client0;
    bench.unsubscribeAll(std::move(client));
    std::printf(
        "periodic distinct subscriptions=%-4d interval=%d ms window=%.1f s updates/s=%.0f (expected %d)  "
        "cpu: process=%.1f%% client=%.1f%% server=%.1f%% of one core\n",
        subscriptions, intervalMs, wall, static_cast<double>(updates) / wall, subscriptions * 1000 / intervalMs,
        100.0 * process / wall, 100.0 * reader / wall, 100.0 * (process - reader) / wall);
    std::fflush(stdout);
}

}  // namespace

int main() {
    Logging::Log::SetLogLevel(Poco::Message::PRIO_WARNING, "benchmark");
    Bench bench;
    onChangeShared(bench, 1, 2000);
    onChangeShared(bench, 100, 200);
    onChangeShared(bench, 2000, 20);
    onChangeDistinct(bench, 1, 2000);
    onChangeDistinct(bench, 100, 2000);
    onChangeDistinct(bench, 2000, 2000);
    periodic(bench, 2000, 100, std::chrono::seconds(5));
    return 0;
}
