#ifndef ORNAL_TEST_REGISTRYFRONTTESTSUPPORT_H
#define ORNAL_TEST_REGISTRYFRONTTESTSUPPORT_H

// What the token service front does with the registry monitor, for tests:
// a monitor with short periods whose missing-service event removes the id,
// registers the services anew under the front's registry mutex (reRegister
// returns the new first id, empty when it failed) and monitors the new id.
// The monitor is destroyed first, so reRegister may use what the test
// declared before the front.

#include "Ornal/Service/SRServiceMonitor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ornal_test {

class RegistryFront {
public:
    explicit RegistryFront(std::function<std::string()> reRegister);
    ~RegistryFront();

    void monitor(const std::string& id);
    // Waits (generously) until count re-registrations have succeeded.
    bool waitReRegistrations(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    int reRegistrations() const { return m_reRegistrations; }
    // Held while a re-registration runs.
    std::mutex& registryMutex() { return m_registryMutex; }
    // Destroys the monitor (waits for a running check).
    void stop() { m_monitor.reset(); }

private:
    void onServiceEntryGone(const void*, std::string& id);

    std::function<std::string()> m_reRegister;
    std::mutex m_registryMutex;
    std::atomic<int> m_reRegistrations{0};
    std::unique_ptr<Ornal::Service::SRServiceMonitor> m_monitor;
};

}  // namespace ornal_test

#endif
