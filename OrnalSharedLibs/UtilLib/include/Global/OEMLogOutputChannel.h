#ifndef ORNAL_GLOBAL_OEMLOGOUTPUTCHANNEL_H
#define ORNAL_GLOBAL_OEMLOGOUTPUTCHANNEL_H

// The member channel of the framework's compound channel that hands each
// line to the host (through Logging::HostLogForwarder, which looks the OEM
// dispatcher up in the service locator). It writes nothing to the console.
// A message that arrives on a thread while that thread forwards another
// (the host's callback logging through the framework) is dropped. Threads
// forward their lines side by side: the forwarder must be thread-safe.

#include <Poco/ConsoleChannel.h>
#include <Poco/Message.h>

class OEMLogOutputChannel : public Poco::ColorConsoleChannel {
public:
    void log(Poco::Message const& message) override;

    // The OEM log level of a framework priority (224 fatal and critical, 192
    // error, 160 warning, 96 notice, 128 information, 64 debug, 32 trace); 0
    // for any other value, which is not forwarded.
    static int oemLevelOf(int priority);
    // How many forwardings are under way on the calling thread (0 or 1).
    static int reentryCount();
};

#endif
