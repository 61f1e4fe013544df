/*
 * Runs the registry simulator as a separate process and turns each method call into one JSON
 * command on its control channel. The constructor starts the process and asks it for the port it
 * really listens on; after that every command passes through reply(), which parses the answer.
 * Problems are recorded as test failures and answered with an empty object, so callers can chain
 * onto the result without a null check. RegistryE2ETest builds on this with a simulator on port 80
 * and a freshly cleared log.
 */
#include "Ornal/RegistrySimTestSupport.h"

#include "Logging/Log.h"
#include "lumo_test/TestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSONString.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

namespace ornal_test {

namespace {

// The process id separates test processes that run in parallel and the counter separates
// simulators within one process, so no two share a control path.
std::string ControlPath() {
    static std::atomic<int> next{0};
    return ::testing::TempDir() + "/service-registry-" + std::to_string(::getpid()) + "-" +
           std::to_string(next++) + ".ctl";
}

}  // namespace

// A failed assertion leaves before anything is started, and the test body is then not run. The log
// is cleared last, so lines from the start-up don't count in the tests.
void RegistryE2ETest::SetUp() {
    ASSERT_TRUE(lumo_test::InSandbox()) << "uses the registry's own port 80";
    m_log = &LogCapture::install();
    Logging::Log::SetLogLevel(m_level, "test");
    m_registry = std::make_unique<RegistrySim>(80);
    m_log->clear();
}

// The result already includes the surrounding quotes, so it is inserted into a command without
// adding more.
std::string JsonText(const std::string& text) {
    return Poco::toJSON(text);
}

RegistrySim::RegistrySim(Poco::UInt16 port, bool down) : m_controlPath(ControlPath()) {
    std::vector<std::string> args = {"--listen-port", std::to_string(port)};
    if (down) {
        args.push_back("--down");
    }
    m_process = lumo_test::SimProcess::StartSim("service_registry.py", args, m_controlPath);
    if (!m_process) {
        ADD_FAILURE() << "no registry simulator";
        return;
    }
    // Asked for and not copied from the argument, because with port 0 the simulator picks the port
    // itself.
    m_port = static_cast<Poco::UInt16>(command("{\"cmd\": \"status\"}")->getValue<int>("port"));
}

Poco::JSON::Object::Ptr RegistrySim::command(const std::string& json) {
    return reply(json, true);
}

// With mustBeOk false, a reply that is not ok is left for the caller to judge instead of failing
// the test.
Poco::JSON::Object::Ptr RegistrySim::reply(const std::string& json, bool mustBeOk) {
    if (!m_process) {
        ADD_FAILURE() << "no registry simulator for " << json;
        return new Poco::JSON::Object;
    }
    const std::string text = mustBeOk ? m_process->Control().Ok(json) : m_process->Control().Command(json);
    try {
        return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        ADD_FAILURE() << "reply to " << json << " is no JSON object: " << text;
        return new Poco::JSON::Object;
    }
}

Poco::JSON::Array::Ptr RegistrySim::requests() {
    // getArray() yields a null pointer when the member is missing; an empty array lets callers use
    // size() directly.
    const Poco::JSON::Array::Ptr found = command("{\"cmd\": \"requests\"}")->getArray("requests");
    return found.isNull() ? Poco::JSON::Array::Ptr(new Poco::JSON::Array) : found;
}

bool RegistrySim::waitRequests(std::size_t count, std::chrono::milliseconds timeout) {
    // A time-out is an ordinary outcome here, so it comes back as false.
    return reply("{\"cmd\": \"wait_requests\", \"count\": " + std::to_string(count) + ", \"timeout_ms\": " +
                     std::to_string(timeout.count()) + "}",
                 false)
        ->optValue<bool>("ok", false);
}

Poco::JSON::Array::Ptr RegistrySim::entries() {
    const Poco::JSON::Array::Ptr found = command("{\"cmd\": \"entries\"}")->getArray("entries");
    return found.isNull() ? Poco::JSON::Array::Ptr(new Poco::JSON::Array) : found;
}

void RegistrySim::listen(bool on) {
    command(std::string("{\"cmd\": \"listen\", \"on\": ") + (on ? "true" : "false") + "}");
}

void RegistrySim::clear() {
    command("{\"cmd\": \"clear\"}");
}

void RegistrySim::script(const std::string& method, int status, int count, const std::string& headers,
                         const std::string& body, std::size_t bodySize, int skip) {
    // Method and body are encoded as JSON strings, but headers goes in raw and must already be a
    // JSON object such as {"Location": "/x"}.
    command("{\"cmd\": \"script\", \"method\": " + JsonText(method) + ", \"status\": " + std::to_string(status) +
            ", \"count\": " + std::to_string(count) + ", \"headers\": " + headers + ", \"body\": " + JsonText(body) +
            ", \"body_size\": " + std::to_string(bodySize) + ", \"skip\": " + std::to_string(skip) + "}");
}

void RegistrySim::slow(int delayMs, int dribbleMs, const std::string& method) {
    command("{\"cmd\": \"slow\", \"delay_ms\": " + std::to_string(delayMs) +
            ", \"dribble_ms\": " + std::to_string(dribbleMs) +
            (method.empty() ? std::string() : ", \"method\": " + JsonText(method)) + "}");
}

void RegistrySim::refuse(bool on) {
    command(std::string("{\"cmd\": \"refuse\", \"on\": ") + (on ? "true" : "false") + "}");
}

void RegistrySim::closeConnections(bool on) {
    command(std::string("{\"cmd\": \"close\", \"on\": ") + (on ? "true" : "false") + "}");
}

void RegistrySim::location(const std::string& formatJson) {
    // Inserted raw: a text has to bring its own quotes, while null stands bare.
    command("{\"cmd\": \"location\", \"format\": " + formatJson + "}");
}

void RegistrySim::headFound(int status) {
    command("{\"cmd\": \"head_found\", \"status\": " + std::to_string(status) + "}");
}

}  // namespace ornal_test
