#ifndef ORNAL_LOGGING_HOSTLOGFORWARDER_H
#define ORNAL_LOGGING_HOSTLOGFORWARDER_H

// The host end of the framework's log channel. The utilities cannot name the
// OEM dispatcher (the OEM interface sits above them), so the OEM interface
// implements this interface and installs it when the first dispatcher is
// created; OEMLogOutputChannel forwards through whatever is installed and
// drops lines while nothing is.

#include <string>

namespace Logging {

class HostLogForwarder {
public:
    virtual ~HostLogForwarder() = default;
    // Hands one finished line to the host at an OEM log level (32 trace ...
    // 224 fatal). Called under the compound channel's mutex: must not log
    // through the framework.
    virtual void forwardToHost(int oemLevel, std::string const& text) = 0;

    // The installed forwarder must live until the end of the process.
    static void install(HostLogForwarder* forwarder);
    static HostLogForwarder* installed();
};

}  // namespace Logging

#endif
