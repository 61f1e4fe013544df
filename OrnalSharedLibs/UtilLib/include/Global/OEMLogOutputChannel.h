#ifndef ORNAL_GLOBAL_OEMLOGOUTPUTCHANNEL_H
#define ORNAL_GLOBAL_OEMLOGOUTPUTCHANNEL_H

// The member channel of the framework's compound channel that hands each
// line to the host (through Logging::HostLogForwarder, which looks the OEM
// dispatcher up in the service locator). It writes nothing to the console.
// A message that arrives while another is being forwarded is dropped. The
// text's control characters and bytes outside well-formed UTF-8 are
// forwarded as "\xNN", so that each message reaches the host as one line.

#include <Poco/ConsoleChannel.h>
#include <Poco/Message.h>

class OEMLogOutputChannel : public Poco::ColorConsoleChannel {
public:
    void log(Poco::Message const& message) override;

    // The OEM log level of a framework priority (224 fatal and critical, 192
    // error, 160 warning, 96 notice, 128 information, 64 debug, 32 trace); 0
    // for any other value, which is not forwarded.
    static int oemLevelOf(int priority);
    // How many forwardings are under way (0 or 1).
    static int reentryCount();
};

#endif
