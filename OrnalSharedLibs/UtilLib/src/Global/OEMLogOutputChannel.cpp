#include "Global/OEMLogOutputChannel.h"

#include "Logging/HostLogForwarder.h"

#include <atomic>

namespace {

// Per thread: what is dropped is a line that the forwarding of another
// line on the same thread gives rise to (a host callback that logs through
// the framework); other threads forward their lines meanwhile.
thread_local int g_reentry = 0;
std::atomic<Logging::HostLogForwarder*> g_forwarder{nullptr};

}  // namespace

namespace Logging {

void HostLogForwarder::install(HostLogForwarder* forwarder) {
    g_forwarder = forwarder;
}

HostLogForwarder* HostLogForwarder::installed() {
    return g_forwarder.load();
}

}  // namespace Logging

int OEMLogOutputChannel::oemLevelOf(int priority) {
    switch (priority) {
        case Poco::Message::PRIO_FATAL:
        case Poco::Message::PRIO_CRITICAL:
            return 224;
        case Poco::Message::PRIO_ERROR:
            return 192;
        case Poco::Message::PRIO_WARNING:
            return 160;
        case Poco::Message::PRIO_NOTICE:
            return 96;
        case Poco::Message::PRIO_INFORMATION:
            return 128;
        case Poco::Message::PRIO_DEBUG:
            return 64;
        case Poco::Message::PRIO_TRACE:
            return 32;
        default:
            return 0;
    }
}

int OEMLogOutputChannel::reentryCount() {
    return g_reentry;
}

void OEMLogOutputChannel::log(Poco::Message const& message) {
    struct Entered {
        Entered() : first(g_reentry++ == 0) {}
        ~Entered() { --g_reentry; }
        const bool first;
    } entered;
    if (!entered.first) {
        return;
    }
    Logging::HostLogForwarder* forwarder = g_forwarder.load();
    const int level = oemLevelOf(static_cast<int>(message.getPriority()));
    if (forwarder != nullptr && level != 0) {
        forwarder->forwardToHost(level, message.getText());
    }
}
