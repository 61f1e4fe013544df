#ifndef WENRA_TEST_DAEMONSIM_H
#define WENRA_TEST_DAEMONSIM_H

// Test-side handles of the identity-token and token daemon simulators
// (sim/wenra_daemon.py, sim/token_daemon.py): start one in the sandbox,
// script it and read back what it received.

#include "json_parser/JsonParser.h"
#include "lumo_test/SimProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace daemon_sim {

inline std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

inline std::string JsonValue(const std::string& json, const std::string& key) {
    json_parser::JsonParser parser(json);
    return parser.GetValueByKey(key);
}

inline int JsonInt(const std::string& json, const std::string& key) {
    const std::string value = JsonValue(json, key);
    return value.empty() ? -1 : std::stoi(value);
}

// The elements of a JSON array, each as its raw text.
inline std::vector<std::string> JsonArray(const std::string& arrayText) {
    json_parser::JsonParser parser(arrayText);
    std::vector<std::string> elements;
    const auto size = parser.GetArraySize();
    for (int i = 0; i < size; ++i) {
        elements.push_back(parser.GetArrayValueByIndex(i));
    }
    return elements;
}

// One simulator process and its control channel.
class Sim {
public:
    Sim(const std::string& script, const std::string& control, std::vector<std::string> args = {})
        : mProcess(lumo_test::SimProcess::StartSim(script, std::move(args), control)) {}

    bool Started() const { return mProcess != nullptr; }
    lumo_test::SimProcess& Process() { return *mProcess; }
    std::string Ok(const std::string& json) { return mProcess->Control().Ok(json); }
    std::string Command(const std::string& json) { return mProcess->Control().Command(json); }
    int Status(const std::string& key) { return JsonInt(Ok(R"({"cmd": "status"})"), key); }
    // The requests received so far, each as the simulator's JSON object.
    std::vector<std::string> Requests() { return JsonArray(JsonValue(Ok(R"({"cmd": "requests"})"), "requests")); }
    std::vector<std::string> RequestHexes() {
        std::vector<std::string> hexes;
        for (const auto& request : Requests()) {
            hexes.push_back(JsonValue(request, "hex"));
        }
        return hexes;
    }
    // Waits until count requests came in.
    bool WaitRequests(int count, int timeoutMs = 5000) {
        const std::string reply = Command(R"({"cmd": "wait_requests", "count": )" + std::to_string(count) +
                                          R"(, "timeout_ms": )" + std::to_string(timeoutMs) + "}");
        return reply.find("\"ok\": true") != std::string::npos;
    }

private:
    std::unique_ptr<lumo_test::SimProcess> mProcess;
};

class WenraDaemonSim : public Sim {
public:
    WenraDaemonSim() : Sim("wenra_daemon.py", "/tmp/wenra-sim.ctl") {}
    std::string Token() { return JsonValue(Ok(R"({"cmd": "token"})"), "text"); }
    // One plan per following connection (see sim/wenra_daemon.py).
    void Script(const std::string& plans) { Ok(R"({"cmd": "script", "answers": [)" + plans + "]}"); }
};

class TokenDaemonSim : public Sim {
public:
    TokenDaemonSim() : Sim("token_daemon.py", "/tmp/token-sim.ctl") {}
    // A rule as JSON members without braces, e.g. "\"hold\": true".
    void Rule(const std::string& members) { Ok(R"({"cmd": "rule", )" + members + "}"); }
};

}  // namespace daemon_sim

#endif
