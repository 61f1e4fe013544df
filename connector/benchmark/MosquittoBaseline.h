#ifndef CONNECTOR_BENCHMARK_MOSQUITTOBASELINE_H
#define CONNECTOR_BENCHMARK_MOSQUITTOBASELINE_H

// The benchmark's baseline: a client on Debian's libmosquitto that talks to
// the same MQTT proxy simulator as the connector, with the same token as
// password, TCP_NODELAY like the connector's socket, and its own network
// thread (mosquitto_loop_start) delivering acknowledgements and messages as
// the connector's reader thread does. Built only into the benchmark.

#include "BenchmarkProgress.h"

#include <string>

struct mosquitto;
struct mosquitto_message;

namespace benchmark_mqtt {

class MosquittoBaseline {
public:
    // Connects to host:port (MQTT 3.1.1, clean session, keep-alive 60 s) and
    // waits for the CONNACK; exits the process when that fails. The library
    // needs a user name to send a password, so the simulator runs with
    // --allow-user-name.
    MosquittoBaseline(const std::string& host, int port, const std::string& token, Progress& progress);
    ~MosquittoBaseline();
    MosquittoBaseline(const MosquittoBaseline&) = delete;
    MosquittoBaseline& operator=(const MosquittoBaseline&) = delete;

    // QoS 1; waits for the SUBACK.
    void Subscribe(const std::string& topic);
    // QoS 1, not retained; the PUBACK and the delivery arrive in progress.
    void Publish(const std::string& topic, const std::string& payload);

private:
    static void OnConnect(mosquitto* client, void* self, int code);
    static void OnSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
    static void OnPublish(mosquitto* client, void* self, int mid);
    static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message);

    Progress& mProgress;
    mosquitto* mClient = nullptr;
};

}  // namespace benchmark_mqtt

#endif
