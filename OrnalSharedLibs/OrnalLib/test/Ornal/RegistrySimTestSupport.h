#ifndef ORNAL_TEST_REGISTRYSIMTESTSUPPORT_H
#define ORNAL_TEST_REGISTRYSIMTESTSUPPORT_H

// The service registry simulator (sim/service_registry.py) for tests of the
// registry client: started on a free loopback port, or on the registry's own
// port 80 inside the sandbox, scripted and read through its control channel.

#include "Logging/LogCaptureTestSupport.h"
#include "lumo_test/SimProcess.h"

#include <Poco/JSON/Array.h>
#include <Poco/Message.h>
#include <Poco/JSON/Object.h>
#include <Poco/Types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace ornal_test {

class RegistrySim {
public:
    // port 0 takes a free port; down starts without listening.
    explicit RegistrySim(Poco::UInt16 port = 0, bool down = false);

    Poco::UInt16 port() const { return m_port; }

    // One control command; fails the test unless the reply says ok. The
    // reply as JSON.
    Poco::JSON::Object::Ptr command(const std::string& json);

    // Every request so far: method, target, path, query, version, headers,
    // body, chunked.
    Poco::JSON::Array::Ptr requests();
    // Waits (generously) until count requests have come; false on time-out.
    bool waitRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The stored registrations.
    Poco::JSON::Array::Ptr entries();

    void listen(bool on);
    // Loses every entry, as a registry restarted empty.
    void clear();
    // After skip requests of the method, the next count of them get this
    // answer (-1: all) and change nothing; bodySize adds that many "x".
    void script(const std::string& method, int status, int count = 1, const std::string& headers = "{}",
                const std::string& body = "", std::size_t bodySize = 0, int skip = 0);
    // Answers wait delayMs, then come one byte every dribbleMs; with a
    // method only its answers (the request takes effect at once).
    void slow(int delayMs, int dribbleMs = 0, const std::string& method = "");
    void refuse(bool on);
    void closeConnections(bool on);
    // Location of later registrations; "null" leaves the header out.
    void location(const std::string& formatJson);
    void headFound(int status);

private:
    Poco::JSON::Object::Ptr reply(const std::string& json, bool mustBeOk);

    std::string m_controlPath;
    std::unique_ptr<lumo_test::SimProcess> m_process;
    Poco::UInt16 m_port = 0;
};

// Cases that run in the sandbox against the simulator on the registry's own
// address [::1]:80, with the framework log captured from the given level.
class RegistryE2ETest : public ::testing::Test {
protected:
    explicit RegistryE2ETest(Poco::Message::Priority level = Poco::Message::PRIO_TRACE) : m_level(level) {}
    void SetUp() override;

    ornal_test::LogCapture* m_log = nullptr;
    std::unique_ptr<RegistrySim> m_registry;

private:
    Poco::Message::Priority m_level;
};

// The text as a JSON string literal.
std::string JsonText(const std::string& text);

}  // namespace ornal_test

#endif
