/*
 * Runs one simulator process per object and drives it with JSON commands over a control path that
 * belongs to this object alone. The constructor starts the process and then asks it for its port,
 * so the address is known once construction ends. Tests script answers through ok and read the
 * recorded traffic back as plain structs. Each query asks the simulator again, so its result is a
 * snapshot that later requests do not change.
 */
#ifndef TOLM_TEST_TOLMSIM_H
#define TOLM_TEST_TOLMSIM_H

// The Tolm server simulator (sim/tolm_server.py) on a free loopback port for
// one test: its control commands and the requests it recorded.

#include "lumo_test/SimProcess.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tolm {
namespace test {

struct SeenRequest {
    int conn = 0;
    std::string line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class TolmSim {
public:
    explicit TolmSim(const std::string& basePath = "/") {
        static std::atomic<int> count{0};
        // The process id keeps parallel test programs apart and the counter separates simulators
        // within one: the third in process 4711 gets /tmp/jorrin-tolm-4711-3.ctl.
        m_control = "/tmp/jorrin-tolm-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".ctl";
        m_process = lumo_test::SimProcess::StartSim("tolm_server.py", {"--base-path", basePath}, m_control);
        // The process must be running first, since ok goes through m_process.
        m_port = parse(ok(R"({"cmd": "status"})"))->getValue<int>("port");
    }
    ~TolmSim() { ::unlink(m_control.c_str()); }

    static Poco::JSON::Object::Ptr parse(const std::string& json) {
        return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
    }
    std::string ok(const std::string& json) { return m_process->Control().Ok(json); }
    int port() const { return m_port; }
    std::string baseUri() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    lumo_test::SimProcess& process() { return *m_process; }

    std::vector<SeenRequest> requests() {
        std::vector<SeenRequest> out;
        auto list = parse(ok(R"({"cmd": "requests"})"))->getArray("requests");
        for (size_t i = 0; i < list->size(); ++i) {
            auto item = list->getObject(static_cast<unsigned>(i));
            SeenRequest seen;
            seen.conn = item->getValue<int>("conn");
            seen.line = item->getValue<std::string>("line");
            seen.body = item->getValue<std::string>("body");
            auto headers = item->getArray("headers");
            for (size_t h = 0; h < headers->size(); ++h) {
                auto pair = headers->getArray(static_cast<unsigned>(h));
                // A header comes as a [name, value] array. Pairs in a list keep the order and
                // repeated names, which a map would lose.
                seen.headers.emplace_back(pair->getElement<std::string>(0), pair->getElement<std::string>(1));
            }
            out.push_back(seen);
        }
        return out;
    }
    SeenRequest last() {
        auto all = requests();
        // With nothing recorded the result is an empty record with conn 0, not an error.
        return all.empty() ? SeenRequest{} : all.back();
    }
    int accepted() { return parse(ok(R"({"cmd": "status"})"))->getValue<int>("accepted"); }
    // Waits until count requests were recorded.
    void waitRequests(int count) {
        ok(R"({"cmd": "wait_requests", "count": )" + std::to_string(count) + R"(, "timeout_ms": 20000})");
    }
    void clearLogs() { ok(R"({"cmd": "clear_logs"})"); }

private:
    std::string m_control;
    std::unique_ptr<lumo_test::SimProcess> m_process;
    int m_port = 0;
};

}  // namespace test
}  // namespace tolm

#endif
