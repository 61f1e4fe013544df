// QoS 1 publish/subscribe throughput and round trip of the connector's MQTT
// client, beside a libmosquitto client, both through the MQTT proxy daemon
// simulator in the same run.
//
// Run inside the sandbox, where [::1]:1883 is private:
//   sim/sandbox build/<dir>/connector/pubsub_benchmark [--runs N] [--messages N] [--size BYTES]
//                                                      [--bursts N] [--only connector|libmosquitto]
// (--only measures one client alone, to profile it.)
// It starts mosquitto on 127.0.0.1:18830 and sim/mqtt_proxy.py on [::1]:1883
// in front of it; both clients connect to the simulator with the token as
// password and publish to a topic they subscribe themselves, so every
// message crosses the simulator and the broker twice. The baseline publishes
// as many payload bytes as the connector's wire envelope holds, so both put
// the same bytes on the wire.
//
// The machine may be shared and busy, so the two clients are measured in
// small alternating pieces and compared piece by piece. For each payload
// size, N runs, each of them:
//   - round trip p50: publish one message and wait until it is acknowledged
//     and received back; the two clients take turns message by message (who
//     starts alternates), and each run gives each client's median;
//   - messages/s: publish `messages` messages (a quarter of them at 64 KiB)
//     with at most 8 unacknowledged (the connector's message storage holds
//     10), until every one is acknowledged and received back; one burst per
//     client, who starts alternating from run to run. With --bursts N each
//     client's messages go in N bursts that take turns with the other's, so
//     that both meet more of the same moments of a busy machine; each burst
//     then also pays its start and its drain, and the figure is the
//     client's messages over the time of its bursts.
// Printed per size: median [min..max] over the runs of each client and of
// the per-run ratio, oriented so that a ratio above 1 means the connector is
// ahead (throughput connector/baseline, round trip baseline/connector).

#include "BenchmarkProgress.h"
#include "MosquittoBaseline.h"
#include "corvane/CorvPubSubImpl.h"
#include "corvane/pubsub_client/WireMessageHandler.h"

#include "lumo_test/TestSupport.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using benchmark_mqtt::Progress;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned short kBrokerPort = 18830;
constexpr const char kProxyHost[] = "::1";
constexpr int kProxyPort = 1883;
constexpr const char kToken[] = "BENCHMARK-TOKEN-24-BYTES";
constexpr const char kSchema[] = "bench";
constexpr unsigned kTimeToLive = 300;
constexpr unsigned kWindow = 8;

pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        std::cerr << "cannot start " << argv[0] << "\n";
        std::exit(1);
    }
    return pid;
}

void Kill(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

void WaitUntilListening(const char* address, unsigned short port) {
    const auto until = Clock::now() + 10s;
    while (!lumo_test::CanConnect(address, port)) {
        if (Clock::now() > until) {
            std::cerr << "nothing listens on " << address << ":" << port << "\n";
            std::exit(1);
        }
        std::this_thread::sleep_for(10ms);
    }
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One message there and back: microseconds until it is acknowledged and
// received.
double RoundTrip(Progress& progress, const std::function<void()>& publish) {
    const Progress::Counts before = progress.Now();
    const auto start = Clock::now();
    publish();
    progress.Wait([&](const Progress::Counts& now) {
        return now.received > before.received && now.acked > before.acked;
    });
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Seconds of a burst of count messages, at most kWindow unacknowledged.
double Stream(Progress& progress, const std::function<void()>& publish, unsigned count) {
    const Progress::Counts before = progress.Now();
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        progress.Wait([&](const Progress::Counts& now) { return before.acked + i - now.acked < kWindow; });
        publish();
    }
    progress.Wait([&](const Progress::Counts& now) {
        return now.acked - before.acked == count && now.received - before.received == count;
    });
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The connector's callbacks, counted.
class ConnectorCallbacks : public corvane::CorvPubSubCallbackV2If {
public:
    explicit ConnectorCallbacks(Progress& progress) : mProgress(progress) {}
    void CorvPubSubConnectionState(PubSubConnectionState) override {}
    void CorvPublishReceived(const std::string&, const std::vector<std::uint8_t>&, const std::string&) override {
        mProgress.Received();
    }
    void CorvPublishAcknowledgeReceived(const std::string&, std::uint16_t) override { mProgress.Acked(); }
    void CorvSubscribeAcknowledgeReceived(const std::string&, SubscriptionStatus, std::uint16_t) override {
        mProgress.Subscribed();
    }
    void CorvUnsubscribeAcknowledgeReceived(const std::string&, std::uint16_t) override {}
    void CorvPublishFailed(const std::string&, std::uint16_t) override { mProgress.Failed(); }
    void CorvSubscribeFailed(const std::string&, std::uint16_t) override {}
    void CorvUnsubscribeFailed(const std::string&, std::uint16_t) override {}

private:
    Progress& mProgress;
};

// The size of the envelope the connector puts on the wire for a payload of
// the given size, so that the baseline can send as many bytes.
std::size_t EnvelopeSize(std::size_t payloadSize) {
    corvane::pubsub_client::PubSubClientWireMsgParams params;
    params.setPayloadSchemaName(kSchema);
    params.setExpirationTimeStamp(static_cast<long>(std::time(nullptr)) + kTimeToLive);
    std::vector<unsigned char> envelope;
    corvane::pubsub_client::WireMessageHandler().CreateWireMessage(
        params, std::vector<unsigned char>(payloadSize, 'x'), envelope);
    return envelope.size();
}

struct Series {
    std::vector<double> connector;
    std::vector<double> baseline;
    std::vector<double> ratio;
};

void PrintRow(const char* size, const char* metric, const Series& series) {
    const auto cell = [](const std::vector<double>& values, const char* format) {
        if (values.empty()) {
            return std::string("-");
        }
        char text[64];
        char low[16];
        char high[16];
        char middle[16];
        std::snprintf(middle, sizeof(middle), format, Median(values));
        std::snprintf(low, sizeof(low), format, *std::min_element(values.begin(), values.end()));
        std::snprintf(high, sizeof(high), format, *std::max_element(values.begin(), values.end()));
        std::snprintf(text, sizeof(text), "%s [%s..%s]", middle, low, high);
        return std::string(text);
    };
    std::printf("%-7s %-12s %-24s %-24s %s\n", size, metric, cell(series.connector, "%.0f").c_str(),
                cell(series.baseline, "%.0f").c_str(), cell(series.ratio, "%.2f").c_str());
}

const char* TextOption(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return fallback;
}

unsigned Option(int argc, char** argv, const char* name, unsigned fallback) {
    const char* text = TextOption(argc, argv, name, nullptr);
    return text != nullptr ? static_cast<unsigned>(std::atoi(text)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("LUMO_IN_SANDBOX") == nullptr) {
        std::cerr << "run me inside sim/sandbox\n";
        return 2;
    }
    const unsigned runs = std::max(1u, Option(argc, argv, "--runs", 21));
    const unsigned messages = std::max(1u, Option(argc, argv, "--messages", 400));
    const unsigned onlySize = Option(argc, argv, "--size", 0);  // 0: all three
    const unsigned bursts = std::max(1u, Option(argc, argv, "--bursts", 1));
    const std::string only = TextOption(argc, argv, "--only", "");
    const bool measureConnector = only != "libmosquitto";
    const bool measureBaseline = only != "connector";
    ::signal(SIGPIPE, SIG_IGN);

    const std::string config = "/tmp/pubsub-benchmark-mosquitto.conf";
    std::ofstream(config) << "listener " << kBrokerPort << " 127.0.0.1\nallow_anonymous true\nuser root\nlog_dest none\n";
    const pid_t broker = Spawn({"mosquitto", "-c", config});
    WaitUntilListening("127.0.0.1", kBrokerPort);
    const pid_t proxy = Spawn({LUMO_PYTHON3, LUMO_SIM_DIR "/mqtt_proxy.py", "--broker-port", std::to_string(kBrokerPort),
                               "--token", kToken, "--allow-user-name", "--control",
                               "/tmp/pubsub-benchmark-proxy.ctl"});
    WaitUntilListening(kProxyHost, kProxyPort);

    Progress connectorProgress;
    ConnectorCallbacks callbacks(connectorProgress);
    Progress baselineProgress;
    {
        corvane::CorvPubSubImpl connector(nullptr, &callbacks, kToken);
        if (connector.PubSubConnect() != corvane::kPubSubConnected) {
            std::cerr << "connector did not connect\n";
            return 1;
        }
        benchmark_mqtt::MosquittoBaseline baseline(kProxyHost, kProxyPort, kToken, baselineProgress);

        std::printf("MQTT QoS 1 through sim/mqtt_proxy.py: connector vs libmosquitto, %u paired runs, "
                    "median [min..max]\n", runs);
        std::printf("%-7s %-12s %-24s %-24s %s\n", "payload", "metric", "connector", "libmosquitto",
                    "ratio (>1: connector ahead)");
        for (const std::size_t size : {std::size_t(100), std::size_t(4096), std::size_t(65536)}) {
            if (onlySize != 0 && size != onlySize) {
                continue;
            }
            const std::string connectorTopic = "bench/connector/" + std::to_string(size);
            const std::string baselineTopic = "bench/baseline/" + std::to_string(size);
            const unsigned before = connectorProgress.Now().subscribed;
            connector.PubSubSubscribe(connectorTopic);
            connectorProgress.Wait([before](const Progress::Counts& now) { return now.subscribed > before; });
            baseline.Subscribe(baselineTopic);

            const std::vector<unsigned char> payload(size, 'x');
            const std::string baselinePayload(EnvelopeSize(size), 'x');
            const auto publishConnector = [&] {
                connector.PubSubPublish(connectorTopic, payload, kTimeToLive, 0,
                                        corvane::Corvane::kPayloadFormatProtobuf3, kSchema, "", false);
            };
            const auto publishBaseline = [&] { baseline.Publish(baselineTopic, baselinePayload); };
            const unsigned count = size > 10000 ? std::max(2u, messages / 4) : std::max(2u, messages);
            const unsigned rounds = 41;
            // One client, or both in turn, starting with the connector when
            // first is set.
            const auto both = [&](bool first, const std::function<void()>& ours,
                                  const std::function<void()>& theirs) {
                if (!first && measureBaseline) {
                    theirs();
                }
                if (measureConnector) {
                    ours();
                }
                if (first && measureBaseline) {
                    theirs();
                }
            };
            // Unmeasured: connections, buffers and caches warm.
            both(true, [&] { Stream(connectorProgress, publishConnector, count / 2); },
                 [&] { Stream(baselineProgress, publishBaseline, count / 2); });

            Series throughput;
            Series roundTrip;
            for (unsigned run = 0; run < runs; ++run) {
                std::vector<double> ourTrips;
                std::vector<double> theirTrips;
                for (unsigned i = 0; i < rounds; ++i) {
                    both((run + i) % 2 == 0, [&] { ourTrips.push_back(RoundTrip(connectorProgress, publishConnector)); },
                         [&] { theirTrips.push_back(RoundTrip(baselineProgress, publishBaseline)); });
                }
                double ourSeconds = 0;
                double theirSeconds = 0;
                unsigned sent = 0;
                for (unsigned burst = 0; burst < bursts; ++burst) {
                    const unsigned piece = (count * (burst + 1)) / bursts - (count * burst) / bursts;
                    both((run + burst) % 2 == 0,
                         [&] { ourSeconds += Stream(connectorProgress, publishConnector, piece); },
                         [&] { theirSeconds += Stream(baselineProgress, publishBaseline, piece); });
                    sent += piece;
                }
                const double ours = sent / ourSeconds;
                const double theirs = sent / theirSeconds;
                if (measureConnector) {
                    throughput.connector.push_back(ours);
                    roundTrip.connector.push_back(Median(ourTrips));
                }
                if (measureBaseline) {
                    throughput.baseline.push_back(theirs);
                    roundTrip.baseline.push_back(Median(theirTrips));
                }
                if (measureConnector && measureBaseline) {
                    throughput.ratio.push_back(ours / theirs);
                    roundTrip.ratio.push_back(Median(theirTrips) / Median(ourTrips));
                }
            }
            const std::string label = size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
            PrintRow(label.c_str(), "messages/s", throughput);
            PrintRow(label.c_str(), "rtt p50 us", roundTrip);
            std::fflush(stdout);
        }
        const unsigned failed = connectorProgress.Now().failed;
        if (failed != 0) {
            std::printf("%u publishes of the connector failed\n", failed);
        }
    }
    Kill(proxy);
    Kill(broker);
    return 0;
}
