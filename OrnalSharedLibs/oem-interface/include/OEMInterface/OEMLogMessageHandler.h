#ifndef ORNAL_OEMINTERFACE_OEMLOGMESSAGEHANDLER_H
#define ORNAL_OEMINTERFACE_OEMLOGMESSAGEHANDLER_H

// The body of the dispatcher's log thread: framework threads queue log
// texts with a copy of the LogMessage callbacks and never wait for the host;
// the log thread delivers them one by one, in queue order.
//
// Threads: enqueueMessage from any thread; run, processMessage and
// sendMessage on the log thread; start and shutdown on the thread that owns
// the dispatcher. start() comes before the thread starts, so a shutdown()
// that comes first is never missed by run().

#include "OEMInterface/OEMDispatcherInterfaces.h"

#include <Poco/AutoPtr.h>
#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

namespace OEMInterface {

class OEMLogMsg : public Poco::Notification {
public:
    OEMLogMsg(std::string text, _tag_ornal_log_levels level, CallbackEntries logCallbacks)
        : m_text(std::move(text)), m_level(level), m_logCallbacks(std::move(logCallbacks)) {}

    std::string m_text;
    _tag_ornal_log_levels m_level;
    CallbackEntries m_logCallbacks;
};

class OEMLogMessageHandler : public Poco::Runnable {
public:
    // Lines queued at most: a host callback that stalls must not make the
    // queue grow without end. Beyond it the oldest lines are dropped, and the
    // log thread tells how many in one warning line before the next line it
    // delivers.
    static constexpr std::size_t kMaxQueuedMessages = 10000;

    explicit OEMLogMessageHandler(std::size_t maxQueued = kMaxQueuedMessages);
    ~OEMLogMessageHandler() override;

    // Marks the handler running; called before the thread is started.
    void start();
    // Queues the message while running, else drops it. A full queue drops
    // its oldest line first.
    void enqueueMessage(Poco::AutoPtr<OEMLogMsg> const& message);
    void run() override;
    void processMessage(OEMLogMsg const& message) const;
    // Calls each LogMessage callback with ("%s", text): the text is data,
    // never a format.
    static void sendMessage(_tag_ornal_log_levels level, std::string const& text, CallbackEntries const& callbacks);
    // Stops: discards what is queued and ends run() at its next step.
    void shutdown();
    bool isRunning() const { return m_running.load(); }

    // Lines dropped for the cap and not yet reported.
    std::size_t droppedCount() const { return m_dropped.load(); }

private:
    const std::size_t m_maxQueued;
    std::atomic<bool> m_running;
    std::mutex m_enqueueMutex;  // makes the size check and the drop of the oldest one step
    std::atomic<std::size_t> m_dropped{0};
    Poco::NotificationQueue m_queue;
};

}  // namespace OEMInterface

#endif
