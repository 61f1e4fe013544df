#include "OEMInterface/OEMLogMessageHandler.h"

#include <string>

namespace OEMInterface {

namespace {

// Ends the log thread's wait after shutdown(), whenever that wait begins.
class WakeUp : public Poco::Notification {};

}  // namespace

OEMLogMessageHandler::OEMLogMessageHandler(std::size_t maxQueued)
    : m_maxQueued(maxQueued == 0 ? 1 : maxQueued), m_running(false) {}

OEMLogMessageHandler::~OEMLogMessageHandler() {
    if (m_running.load()) {
        shutdown();
    }
}

void OEMLogMessageHandler::start() {
    m_running = true;
}

void OEMLogMessageHandler::enqueueMessage(Poco::AutoPtr<OEMLogMsg> const& message) {
    if (!m_running.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_enqueueMutex);
    while (static_cast<std::size_t>(m_queue.size()) >= m_maxQueued) {
        // The log thread may take the oldest first: then nothing is dropped.
        Poco::AutoPtr<Poco::Notification> oldest(m_queue.dequeueNotification());
        if (oldest.isNull()) {
            break;
        }
        if (dynamic_cast<OEMLogMsg*>(oldest.get()) != nullptr) {
            ++m_dropped;
        }
    }
    m_queue.enqueueNotification(message);
}

void OEMLogMessageHandler::run() {
    while (m_running.load()) {
        Poco::AutoPtr<Poco::Notification> next(m_queue.waitDequeueNotification());
        if (auto* message = dynamic_cast<OEMLogMsg*>(next.get())) {
            const std::size_t dropped = m_dropped.exchange(0);
            if (dropped != 0) {
                sendMessage(ORNAL_LOG_LEVEL_WARNING,
                            "OEM log queue full: " + std::to_string(dropped) +
                                " older log lines dropped while the host's log callback did not keep up",
                            message->m_logCallbacks);
            }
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
