#include "PubSubTestSupport.h"

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace corvane {
namespace pubsub_testing {

std::chrono::steady_clock::duration ReturnsWithin(std::chrono::milliseconds limit, const std::string& what,
                                                  const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread caller([&] {
        call();
        returned.set_value();
    });
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " still blocked after " << limit.count() << " ms";
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    caller.join();
    return std::chrono::steady_clock::now() - start;
}

std::vector<unsigned char> Hex(const std::string& text) {
    std::vector<unsigned char> bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string ToHex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::vector<unsigned char> Bytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

Broker::Broker(unsigned short port) : mPort(port) {
    const std::string base = ::testing::TempDir() + "/mosquitto-" + std::to_string(::getpid()) + "-" + std::to_string(port);
    mConfig = base + ".conf";
    mLog = base + ".log";
    {
        std::ofstream config(mConfig);
        config << "listener " << port << " 127.0.0.1\n"
               << "allow_anonymous true\n"
               // The sandbox maps us to root without the right to switch users.
               << "user root\n"
               << "log_dest file " << mLog << "\n"
               << "log_type all\n";
    }
    Start();
}

Broker::~Broker() {
    Kill();
    ::unlink(mConfig.c_str());
    ::unlink(mLog.c_str());
}

bool Broker::Logged(const std::string& text) const {
    std::ifstream log(mLog);
    std::string line;
    while (std::getline(log, line)) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void Broker::Start() {
    mProcess = lumo_test::SimProcess::Start({"mosquitto", "-c", mConfig});
    ASSERT_TRUE(mProcess);
    ASSERT_TRUE(lumo_test::WaitFor([this] { return lumo_test::CanConnect("127.0.0.1", mPort); },
                                   std::chrono::seconds(10)))
        << "mosquitto did not start";
}

void Broker::Kill() {
    if (mProcess) {
        mProcess->Signal(SIGKILL);
        mProcess->Stop();
        mProcess.reset();
    }
}

Proxy::Proxy(unsigned short brokerPort, const std::string& token)
    : mBrokerPort(brokerPort),
      mToken(token),
      mControlPath(::testing::TempDir() + "/mqtt-proxy-" + std::to_string(::getpid()) + ".ctl") {
    Start();
}

void Proxy::Start() {
    mProcess = lumo_test::SimProcess::StartSim(
        "mqtt_proxy.py", {"--broker-port", std::to_string(mBrokerPort), "--token", mToken}, mControlPath);
    ASSERT_TRUE(mProcess);
}

void Proxy::Kill() {
    if (mProcess) {
        mProcess->Signal(SIGKILL);
        mProcess->Stop();
        mProcess.reset();
    }
}

int Proxy::Counter(const std::string& name) {
    const std::string stats = Stats();
    const std::string key = "\"" + name + "\": ";
    const std::size_t at = stats.find(key);
    return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + key.size());
}

std::string EnvelopeFile(const std::string& name, const std::string& encodeArgs) {
    const std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid()) + ".bin";
    int status = 0;
    lumo_test::RunCommand(lumo_test::Python() + " " + lumo_test::SimPath("mqtt_envelope.py") + " encode " + encodeArgs + " --out " +
            path,
        &status);
    EXPECT_EQ(status, 0);
    return path;
}

void PublishEnvelope(unsigned short brokerPort, const std::string& topic, const std::string& file, int qos) {
    int status = 0;
    lumo_test::RunCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(brokerPort) + " -q " + std::to_string(qos) + " -t '" +
            topic + "' -f " + file,
        &status);
    EXPECT_EQ(status, 0);
}

std::string DecodeEnvelope(const std::string& file) {
    int status = 0;
    std::string json = lumo_test::RunCommand(lumo_test::Python() + " " + lumo_test::SimPath("mqtt_envelope.py") + " decode --in " + file,
                           &status);
    EXPECT_EQ(status, 0);
    while (!json.empty() && (json.back() == '\n' || json.back() == '\r')) {
        json.pop_back();
    }
    return json;
}

}  // namespace pubsub_testing
}  // namespace corvane
