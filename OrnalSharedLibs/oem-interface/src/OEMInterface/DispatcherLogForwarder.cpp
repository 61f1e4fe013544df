/*
 * Carries framework log lines to whichever dispatcher the service locator holds when the line
 * arrives, looked up afresh for each line.
 */
#include "OEMInterface/DispatcherLogForwarder.h"

#include "Global/ServiceLocator.h"
#include "OEMInterface/OEMDispatcher.h"

#include <mutex>

namespace OEMInterface {

void DispatcherLogForwarder::forwardToHost(int oemLevel, std::string const& text) {
    // The local shared pointer keeps the dispatcher alive until the call returns, even if the
    // locator releases it meanwhile.
    Poco::SharedPtr<OEMDispatcher> dispatcher = ApplicationServices::getService<OEMDispatcher>();
    if (dispatcher) {
        dispatcher->callLogMessage(static_cast<_tag_ornal_log_levels>(oemLevel), text.c_str());
    }
}

DispatcherLogForwarder* DispatcherLogForwarder::s_instance = nullptr;

void DispatcherLogForwarder::installOnce() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        s_instance = new DispatcherLogForwarder;  // outlives every logging thread
        Logging::HostLogForwarder::install(s_instance);
    });
}

}  // namespace OEMInterface
