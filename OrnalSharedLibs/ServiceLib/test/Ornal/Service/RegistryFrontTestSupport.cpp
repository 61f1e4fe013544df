/*
 * Keeps a registry monitor's id list current: the handler subscribed in the constructor swaps an
 * id reported gone for the one the callback returns.
 */
#include "Ornal/Service/RegistryFrontTestSupport.h"

#include "lumo_test/SimProcess.h"

#include <Poco/Delegate.h>

namespace ornal_test {

RegistryFront::RegistryFront(std::function<std::string()> reRegister) : m_reRegister(std::move(reRegister)) {
    Ornal::Service::SRServiceMonitor::Timing timing;
    timing.startDelay = 50;
    timing.period = 200;
    timing.retryDelay = 50;
    m_monitor = std::make_unique<Ornal::Service::SRServiceMonitor>(timing);
    m_monitor->m_serviceEntryGoneEvent += Poco::delegate(this, &RegistryFront::onServiceEntryGone);
}

RegistryFront::~RegistryFront() {
    stop();
}

void RegistryFront::monitor(const std::string& id) {
    m_monitor->addUUID(id);
}

bool RegistryFront::waitReRegistrations(int count, std::chrono::milliseconds timeout) const {
    return lumo_test::WaitFor([&] { return m_reRegistrations >= count; }, timeout);
}

void RegistryFront::onServiceEntryGone(const void*, std::string& id) {
    // Held through the callback, so m_reRegister must not lock registryMutex() itself: std::mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(m_registryMutex);
    m_monitor->removeUUID(id);
    const std::string first = m_reRegister();
    if (!first.empty()) {
        m_monitor->addUUID(first);
        // Counted after addUUID, so a waiter that sees the new count knows the new id has been
        // added.
        ++m_reRegistrations;
    }
}

}  // namespace ornal_test
