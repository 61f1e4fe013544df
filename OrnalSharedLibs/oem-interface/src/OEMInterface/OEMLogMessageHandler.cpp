#include "OEMInterface/OEMLogMessageHandler.h"

namespace OEMInterface {

namespace {

// Ends the log thread's wait after shutdown(), whenever that wait begins.
class WakeUp : public Poco::Notification {};

}  // namespace

OEMLogMessageHandler::OEMLogMessageHandler() : m_running(false) {}

OEMLogMessageHandler::~OEMLogMessageHandler() {
    if (m_running.load()) {
        shutdown();
    }
}

void OEMLogMessageHandler::start() {
    m_running = true;
}

void OEMLogMessageHandler::enqueueMessage(Poco::AutoPtr<OEMLogMsg> const& message) {
    if (m_running.load()) {
        m_queue.enqueueNotification(message);
    }
}

void OEMLogMessageHandler::run() {
    while (m_running.load()) {
        Poco::AutoPtr<Poco::Notification> next(m_queue.waitDequeueNotification());
        if (auto* message = dynamic_cast<OEMLogMsg*>(next.get())) {
            processMessage(*message);
        }
    }
}

void OEMLogMessageHandler::processMessage(OEMLogMsg const& message) const {
    sendMessage(message.m_level, message.m_text, message.m_logCallbacks);
}

void OEMLogMessageHandler::sendMessage(_tag_ornal_log_levels level, std::string const& text,
                                       CallbackEntries const& callbacks) {
    for (const auto& entry : callbacks) {
        const auto typed = CallbackEntry<Ornal_Ifc_LogMessage_fn>::fromRegistry(entry);
        // The text carries what clients sent: it is the argument of a fixed
        // format, never the format itself.
        typed.m_callback(entry.m_ctx, 0, level, "%s", text.c_str());
    }
}

void OEMLogMessageHandler::shutdown() {
    m_running = false;
    m_queue.clear();
    // A wake-up in the queue is seen by a wait that begins after this call;
    // wakeUpAll only reaches one already under way.
    m_queue.enqueueNotification(new WakeUp);
    m_queue.wakeUpAll();
}

}  // namespace OEMInterface
