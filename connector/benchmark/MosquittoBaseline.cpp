/*
 * Runs a libmosquitto client whose callbacks do nothing with an event but count it in a shared
 * Progress, or exit on a refused connection. The constructor and Subscribe block until the count
 * they need has moved, while Publish returns without waiting for its PUBACK. A library call that
 * fails during setup, subscribe or publish ends the process through Check.
 */
#include "MosquittoBaseline.h"

#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>

namespace benchmark_mqtt {

namespace {

void Check(int result, const char* what) {
    if (result != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "libmosquitto: %s: %s\n", what, mosquitto_strerror(result));
        std::exit(1);
    }
}

}  // namespace

MosquittoBaseline::MosquittoBaseline(const std::string& host, int port, const std::string& token,
                                     Progress& progress)
    : mProgress(progress) {
    mosquitto_lib_init();
    // With a null id the library makes one up, which it allows only with a clean session (true).
    // The callbacks get `this` back as self.
    mClient = mosquitto_new(nullptr, true, this);
    if (mClient == nullptr) {
        std::fprintf(stderr, "libmosquitto: no client\n");
        std::exit(1);
    }
    Check(mosquitto_int_option(mClient, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol version");
    Check(mosquitto_int_option(mClient, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
    Check(mosquitto_username_pw_set(mClient, "baseline", token.c_str()), "password");
    // Set before the network thread starts, so that no CONNACK goes uncounted.
    mosquitto_connect_callback_set(mClient, &MosquittoBaseline::OnConnect);
    mosquitto_subscribe_callback_set(mClient, &MosquittoBaseline::OnSubscribe);
    mosquitto_publish_callback_set(mClient, &MosquittoBaseline::OnPublish);
    mosquitto_message_callback_set(mClient, &MosquittoBaseline::OnMessage);
    Check(mosquitto_connect(mClient, host.c_str(), port, 60), "connect");
    Check(mosquitto_loop_start(mClient), "network thread");
    // Needs a Progress without earlier connections: were connected already 1, this would return
    // before the CONNACK.
    mProgress.Wait([](const Progress::Counts& counts) { return counts.connected == 1; });
}

MosquittoBaseline::~MosquittoBaseline() {
    // The order matters: without force, loop_stop joins a thread that ends only after the
    // disconnect, and destroy must not run under a live callback.
    mosquitto_disconnect(mClient);
    mosquitto_loop_stop(mClient, false);
    mosquitto_destroy(mClient);
    mosquitto_lib_cleanup();
}

void MosquittoBaseline::Subscribe(const std::string& topic) {
    // Read before the request, since the SUBACK may be counted before Wait starts: from 1 to 2,
    // and Wait returns at once.
    const unsigned before = mProgress.Now().subscribed;
    Check(mosquitto_subscribe(mClient, nullptr, topic.c_str(), 1), "subscribe");
    mProgress.Wait([before](const Progress::Counts& counts) { return counts.subscribed > before; });
}

void MosquittoBaseline::Publish(const std::string& topic, const std::string& payload) {
    Check(mosquitto_publish(mClient, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                            false),
          "publish");
}

void MosquittoBaseline::OnConnect(mosquitto*, void* self, int code) {
    if (code != 0) {
        std::fprintf(stderr, "libmosquitto: CONNACK %d\n", code);
        std::exit(1);
    }
    static_cast<MosquittoBaseline*>(self)->mProgress.Connected();
}

void MosquittoBaseline::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    static_cast<MosquittoBaseline*>(self)->mProgress.Subscribed();
}

// At QoS 1 the library calls this on the PUBACK, not on sending.
void MosquittoBaseline::OnPublish(mosquitto*, void* self, int) {
    static_cast<MosquittoBaseline*>(self)->mProgress.Acked();
}

void MosquittoBaseline::OnMessage(mosquitto*, void* self, const mosquitto_message*) {
    static_cast<MosquittoBaseline*>(self)->mProgress.Received();
}

}  // namespace benchmark_mqtt
