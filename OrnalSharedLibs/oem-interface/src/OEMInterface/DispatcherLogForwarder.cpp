#include "OEMInterface/DispatcherLogForwarder.h"

#include "Global/ServiceLocator.h"
#include "OEMInterface/OEMDispatcher.h"

namespace OEMInterface {

void DispatcherLogForwarder::forwardToHost(int oemLevel, std::string const& text) {
    Poco::SharedPtr<OEMDispatcher> dispatcher = ApplicationServices::getService<OEMDispatcher>();
    if (dispatcher) {
        dispatcher->callLogMessage(static_cast<_tag_ornal_log_levels>(oemLevel), text.c_str());
    }
}

void DispatcherLogForwarder::installOnce() {
    static DispatcherLogForwarder* const forwarder = [] {
        auto* created = new DispatcherLogForwarder;  // outlives every logging thread
        Logging::HostLogForwarder::install(created);
        return created;
    }();
    (void)forwarder;
}

}  // namespace OEMInterface
