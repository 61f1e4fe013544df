#ifndef ORNAL_OEMINTERFACE_DISPATCHERLOGFORWARDER_H
#define ORNAL_OEMINTERFACE_DISPATCHERLOGFORWARDER_H

#include "Logging/HostLogForwarder.h"

namespace OEMInterface {

// The host end of the framework's log channel: each line goes to the
// LogMessage callbacks of the dispatcher registered in the root service
// locator at that moment, and is dropped while none is.
class DispatcherLogForwarder : public Logging::HostLogForwarder {
public:
    void forwardToHost(int oemLevel, std::string const& text) override;
    // Installs the process's one forwarder (it lives to the end of the
    // process).
    static void installOnce();

private:
    // Keeps the forwarder reachable to the end of the process, also after
    // another forwarder (a test's capture) replaced it.
    static DispatcherLogForwarder* s_instance;
};

}  // namespace OEMInterface

#endif
