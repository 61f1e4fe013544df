#include "Global/OEMLogOutputChannel.h"

#include "Logging/HostLogForwarder.h"
#include "log_text/LineSafe.h"

#include <atomic>

namespace {

// Only touched under the compound channel's mutex in normal use; atomic so
// that a direct caller on another thread is still well defined.
std::atomic<int> g_reentry{0};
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
    return g_reentry.load();
}

void OEMLogOutputChannel::log(Poco::Message const& message) {
    struct Entered {
        Entered() : first(g_reentry.fetch_add(1) == 0) {}
        ~Entered() { g_reentry.fetch_sub(1); }
        const bool first;
    } entered;
    if (!entered.first) {
        return;
    }
    Logging::HostLogForwarder* forwarder = g_forwarder.load();
    const int level = oemLevelOf(static_cast<int>(message.getPriority()));
    if (forwarder == nullptr || level == 0) {
        return;
    }
    // Every line leaves the framework here: whatever text a statement
    // carried, the host gets one line, its breaking bytes escaped.
    const std::string& text = message.getText();
    if (log_text::IsLineSafe(text)) {
        forwarder->forwardToHost(level, text);
    } else {
        forwarder->forwardToHost(level, log_text::LineSafe(text));
    }
}
