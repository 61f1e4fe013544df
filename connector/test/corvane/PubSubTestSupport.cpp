#include "PubSubTestSupport.h"

#include "lumo_logging/LUMOLogging.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace corvane {
namespace pubsub_testing {

namespace capture = ara::log::capture;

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

LogRecorder::LogRecorder() {
    lumo_logging::LUMOLogging::InitLogging("TEST", lumo_logging::ELUMOLogLevel::kVerbose);
    capture::Start();
}

LogRecorder::~LogRecorder() {
    capture::Stop();
}

bool LogRecorder::Has(ara::log::LogLevel level, const std::string& text) const {
    for (const auto& line : capture::Snapshot()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

int LogRecorder::Count(const std::string& text) const {
    int count = 0;
    for (const auto& line : capture::Snapshot()) {
        count += line.text == text ? 1 : 0;
    }
    return count;
}

std::vector<std::string> LogRecorder::Texts(ara::log::LogLevel level) const {
    std::vector<std::string> texts;
    for (const auto& line : capture::Snapshot()) {
        if (line.level == level) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

std::string Run(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int rc = ::pclose(pipe);
    if (status != nullptr) {
        *status = rc;
    }
    return output;
}

namespace {

bool CanConnect(const char* address, int family, unsigned short port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = false;
    if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &sa.sin6_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

Broker::Broker(unsigned short port) : mPort(port) {
    mConfig = ::testing::TempDir() + "/mosquitto-" + std::to_string(::getpid()) + "-" + std::to_string(port) + ".conf";
    {
        std::ofstream config(mConfig);
        config << "listener " << port << " 127.0.0.1\n"
               << "allow_anonymous true\n"
               // The sandbox maps us to root without the right to switch users.
               << "user root\n"
               << "log_dest none\n";
    }
    Start();
}

Broker::~Broker() {
    Kill();
    ::unlink(mConfig.c_str());
}

void Broker::Start() {
    mProcess = lumo_test::SimProcess::Start({"mosquitto", "-c", mConfig});
    ASSERT_TRUE(mProcess);
    ASSERT_TRUE(lumo_test::WaitFor([this] { return CanConnect("127.0.0.1", AF_INET, mPort); },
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

std::string EnvelopeFile(const std::string& name, const std::string& encodeArgs) {
    const std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid()) + ".bin";
    int status = 0;
    Run(lumo_test::Python() + " " + lumo_test::SimPath("mqtt_envelope.py") + " encode " + encodeArgs + " --out " +
            path,
        &status);
    EXPECT_EQ(status, 0);
    return path;
}

void PublishEnvelope(unsigned short brokerPort, const std::string& topic, const std::string& file, int qos) {
    int status = 0;
    Run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(brokerPort) + " -q " + std::to_string(qos) + " -t '" +
            topic + "' -f " + file,
        &status);
    EXPECT_EQ(status, 0);
}

std::string DecodeEnvelope(const std::string& file) {
    int status = 0;
    std::string json = Run(lumo_test::Python() + " " + lumo_test::SimPath("mqtt_envelope.py") + " decode --in " + file,
                           &status);
    EXPECT_EQ(status, 0);
    while (!json.empty() && (json.back() == '\n' || json.back() == '\r')) {
        json.pop_back();
    }
    return json;
}

}  // namespace pubsub_testing
}  // namespace corvane
