#ifndef CORVANE_TEST_PUBSUBTESTSUPPORT_H
#define CORVANE_TEST_PUBSUBTESTSUPPORT_H

// Shared pieces of the publish/subscribe tests: hex helpers, a log recorder,
// and the real peers (mosquitto behind the MQTT proxy daemon simulator).

#include "lumo_test/SimProcess.h"
#include "support/LogTestSupport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace pubsub_testing {

std::vector<unsigned char> Hex(const std::string& text);  // "30 07 00" or "300700"
std::string ToHex(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> Bytes(const std::string& text);

using test_support::LogRecorder;

// A mosquitto broker on 127.0.0.1:port with a throwaway configuration.
class Broker {
public:
    explicit Broker(unsigned short port);
    ~Broker();
    void Start();
    void Kill();  // SIGKILL: no goodbye to anyone
    unsigned short Port() const { return mPort; }
    // Whether the broker's log holds a line with the text (it logs every
    // packet it handles, "Sending SUBACK to <client id>" for example).
    bool Logged(const std::string& text) const;

private:
    unsigned short mPort;
    std::string mConfig;
    std::string mLog;
    std::unique_ptr<lumo_test::SimProcess> mProcess;
};

// The MQTT proxy daemon simulator on [::1]:1883 in front of a broker.
class Proxy {
public:
    Proxy(unsigned short brokerPort, const std::string& token);
    void Start();
    void Kill();
    lumo_test::SimControl& Control() { return mProcess->Control(); }
    // The packets clients sent so far, as the "packets" list of "stats".
    std::string Stats() { return Control().Ok(R"({"cmd": "stats"})"); }
    // One counter of "stats" ("connections", "accepted", ...).
    int Counter(const std::string& name);

private:
    unsigned short mBrokerPort;
    std::string mToken;
    std::string mControlPath;
    std::unique_ptr<lumo_test::SimProcess> mProcess;
};

// mosquitto_pub/mosquitto_sub against the broker, with envelopes made and
// read by sim/mqtt_envelope.py.
std::string EnvelopeFile(const std::string& name, const std::string& encodeArgs);
void PublishEnvelope(unsigned short brokerPort, const std::string& topic, const std::string& file, int qos);
std::string DecodeEnvelope(const std::string& file);

// Runs call on a thread of its own and returns how long it took, waiting at
// most `limit`. A call still blocked by then holds locks of the object under
// test, so neither it nor that object can ever be cleaned up: the failure is
// reported with `what`, the state and stack of every thread of the process
// shown (to tell a thread blocked for good from one the machine starves),
// and the test process ends there.
std::chrono::steady_clock::duration ReturnsWithin(std::chrono::milliseconds limit, const std::string& what,
                                                  const std::function<void()>& call);

constexpr const char kToken[] = "TOKEN-0123456789abcdefgh";  // 24 bytes like the session token

}  // namespace pubsub_testing
}  // namespace corvane

#endif
