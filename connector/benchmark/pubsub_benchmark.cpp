// Publish/subscribe throughput and round-trip latency of the connector's
// MQTT client, beside mosquitto_pub/mosquitto_sub against the same broker.
//
// Run inside the sandbox, where [::1]:1883 is private:
//   sim/sandbox build/<dir>/connector/pubsub_benchmark [messages]
// It starts mosquitto on 127.0.0.1:18830 and the MQTT proxy daemon
// simulator on [::1]:1883 in front of it. The connector publishes QoS 1
// through the simulator to a topic it subscribes itself; the mosquitto
// tools talk to the broker directly. For each payload size (100 bytes and
// 64 KiB) it reports messages per second (publish until every message is
// acknowledged and received back, at most 8 unacknowledged at a time, the
// message storage holding 10) and the median and mean round trip (publish
// until the message arrives back, one at a time).

#include "corvane/CorvPubSubImpl.h"

#include "lumo_test/TestSupport.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned short kBrokerPort = 18830;
constexpr const char kToken[] = "BENCHMARK-TOKEN-24-BYTES";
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

// Starts argv with its standard input (toChild) or output fed through a
// pipe; returns the pid and our end of the pipe.
std::pair<pid_t, FILE*> SpawnPiped(const std::vector<std::string>& argv, bool toChild) {
    int fds[2];
    if (::pipe(fds) != 0) {
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild ? fds[0] : fds[1], toChild ? 0 : 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::cerr << "cannot start " << argv[0] << "\n";
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild ? fds[0] : fds[1]);
    return {pid, ::fdopen(toChild ? fds[1] : fds[0], toChild ? "w" : "r")};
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

struct Figures {
    double perSecond = 0;
    double medianUs = 0;
    double meanUs = 0;
};

Figures Summarise(double seconds, unsigned count, std::vector<double> latencies) {
    Figures figures;
    figures.perSecond = count / seconds;
    std::sort(latencies.begin(), latencies.end());
    figures.medianUs = latencies[latencies.size() / 2];
    figures.meanUs = std::accumulate(latencies.begin(), latencies.end(), 0.0) / static_cast<double>(latencies.size());
    return figures;
}

// Counts acknowledgements and deliveries of the connector.
class Counter : public corvane::CorvPubSubCallbackV2If {
public:
    void CorvPubSubConnectionState(PubSubConnectionState) override {}
    void CorvPublishReceived(const std::string&, const std::vector<std::uint8_t>&, const std::string&) override {
        Bump(mReceived);
    }
    void CorvPublishAcknowledgeReceived(const std::string&, std::uint16_t) override { Bump(mAcked); }
    void CorvSubscribeAcknowledgeReceived(const std::string&, SubscriptionStatus, std::uint16_t) override {
        Bump(mSubscribed);
    }
    void CorvUnsubscribeAcknowledgeReceived(const std::string&, std::uint16_t) override {}
    void CorvPublishFailed(const std::string&, std::uint16_t) override { Bump(mFailed); }
    void CorvSubscribeFailed(const std::string&, std::uint16_t) override {}
    void CorvUnsubscribeFailed(const std::string&, std::uint16_t) override {}

    template <typename Pred>
    void Wait(Pred pred) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, 30s, [&] { return pred(); })) {
            std::cerr << "timed out: acked " << mAcked << " received " << mReceived << " failed " << mFailed << "\n";
            std::exit(1);
        }
    }

    unsigned mReceived = 0;
    unsigned mAcked = 0;
    unsigned mSubscribed = 0;
    unsigned mFailed = 0;

private:
    void Bump(unsigned& value) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++value;
        }
        mChanged.notify_all();
    }
    std::mutex mMutex;
    std::condition_variable mChanged;
};

std::pair<Figures, unsigned> Connector(std::size_t size, unsigned count, unsigned rounds) {
    Counter counter;
    corvane::CorvPubSubImpl front(nullptr, &counter, kToken);
    if (front.PubSubConnect() != corvane::kPubSubConnected) {
        std::cerr << "connector did not connect\n";
        std::exit(1);
    }
    const std::string topic = "bench/connector/" + std::to_string(size);
    front.PubSubSubscribe(topic);
    counter.Wait([&] { return counter.mSubscribed == 1; });
    const std::vector<unsigned char> payload(size, 'x');
    const auto publish = [&] {
        return front.PubSubPublish(topic, payload, 300, 0, corvane::Corvane::kPayloadFormatProtobuf3, "bench", "", false);
    };

    std::vector<double> latencies;
    for (unsigned i = 0; i < rounds; ++i) {
        const unsigned expected = counter.mReceived + 1;
        const auto start = Clock::now();
        publish();
        counter.Wait([&] { return counter.mReceived >= expected && counter.mAcked >= expected; });
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    const unsigned receivedBefore = counter.mReceived;
    const unsigned ackedBefore = counter.mAcked;
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        counter.Wait([&] { return ackedBefore + i - counter.mAcked < kWindow; });
        publish();
    }
    counter.Wait([&] { return counter.mAcked - ackedBefore == count && counter.mReceived - receivedBefore == count; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {Summarise(seconds, count, latencies), counter.mFailed};
}

Figures MosquittoTools(std::size_t size, unsigned count, unsigned rounds) {
    const std::string port = std::to_string(kBrokerPort);
    const std::string topic = "bench/mosquitto/" + std::to_string(size);
    const std::string line = std::string(size, 'x') + "\n";
    const auto [subscriberPid, subscriber] = SpawnPiped(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-q", "1", "-t", topic, "-F", "%l"}, false);
    std::this_thread::sleep_for(300ms);  // mosquitto_sub has subscribed
    const auto [publisherPid, publisher] =
        SpawnPiped({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-q", "1", "-t", topic, "-l"}, true);
    std::this_thread::sleep_for(300ms);  // mosquitto_pub has connected
    char buffer[64];
    std::vector<double> latencies;
    for (unsigned i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        std::fwrite(line.data(), 1, line.size(), publisher);
        std::fflush(publisher);
        if (std::fgets(buffer, sizeof(buffer), subscriber) == nullptr) {
            std::cerr << "mosquitto_sub ended\n";
            std::exit(1);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    // Throughput: all lines at once, until mosquitto_sub has them all.
    const auto start = Clock::now();
    std::thread writer([&] {
        for (unsigned i = 0; i < count; ++i) {
            std::fwrite(line.data(), 1, line.size(), publisher);
        }
        std::fflush(publisher);
    });
    for (unsigned i = 0; i < count; ++i) {
        if (std::fgets(buffer, sizeof(buffer), subscriber) == nullptr) {
            std::cerr << "mosquitto_sub ended\n";
            std::exit(1);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    std::fclose(publisher);  // end of input ends mosquitto_pub
    ::waitpid(publisherPid, nullptr, 0);
    Kill(subscriberPid);
    std::fclose(subscriber);
    return Summarise(seconds, count, latencies);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("LUMO_IN_SANDBOX") == nullptr) {
        std::cerr << "run me inside sim/sandbox\n";
        return 2;
    }
    const unsigned count = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 2000;
    ::signal(SIGPIPE, SIG_IGN);

    const std::string config = "/tmp/pubsub-benchmark-mosquitto.conf";
    std::ofstream(config) << "listener " << kBrokerPort << " 127.0.0.1\nallow_anonymous true\nuser root\nlog_dest none\n";
    const pid_t broker = Spawn({"mosquitto", "-c", config});
    WaitUntilListening("127.0.0.1", kBrokerPort);
    const pid_t proxy = Spawn({LUMO_PYTHON3, LUMO_SIM_DIR "/mqtt_proxy.py", "--broker-port", std::to_string(kBrokerPort),
                               "--token", kToken, "--control", "/tmp/pubsub-benchmark-proxy.ctl"});
    WaitUntilListening("::1", 1883);

    std::printf("%-8s %-26s %12s %14s %12s\n", "payload", "client", "messages/s", "median rtt us", "mean rtt us");
    for (const std::size_t size : {std::size_t(100), std::size_t(65536)}) {
        const unsigned n = size > 1000 ? std::max(1u, count / 10) : count;
        const unsigned rounds = size > 1000 ? 50 : 200;
        const auto [ours, failed] = Connector(size, n, rounds);
        const Figures theirs = MosquittoTools(size, n, rounds);
        std::printf("%-8zu %-26s %12.0f %14.0f %12.0f\n", size, "connector (via simulator)", ours.perSecond,
                    ours.medianUs, ours.meanUs);
        std::printf("%-8zu %-26s %12.0f %14.0f %12.0f\n", size, "mosquitto_pub/sub (direct)", theirs.perSecond,
                    theirs.medianUs, theirs.meanUs);
        std::printf("%-8zu %-26s %12.2f %14.2f %12.2f\n", size, "ratio connector/mosquitto",
                    ours.perSecond / theirs.perSecond, ours.medianUs / theirs.medianUs, ours.meanUs / theirs.meanUs);
        if (failed != 0) {
            std::printf("  %u publishes of the connector failed\n", failed);
        }
    }
    Kill(proxy);
    Kill(broker);
    return 0;
}
