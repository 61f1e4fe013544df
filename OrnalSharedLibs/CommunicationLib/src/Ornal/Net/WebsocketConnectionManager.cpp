#include "Ornal/Net/WebsocketConnectionManager.h"

#include "Global/PipeSocket.h"
#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "ThreadName.h"

#include <Poco/Exception.h>
#include <Poco/NObserver.h>
#include <Poco/Net/NetException.h>
#include <Poco/Notification.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace Ornal {
namespace Net {

namespace {

// Room for most frames; a larger one grows the buffer to its size.
constexpr std::size_t kReceiveBufferStart = 64 * 1024;
constexpr long kDefaultPingTimeoutMs = 60000;
constexpr long kMinPingTimeoutMs = 50;
constexpr int64_t kMaxSurveillancePeriodUs = 10000000;
constexpr long kReactorTimeoutUs = 250000;
constexpr long kWriteLockWaitMs = 250;
constexpr long kUnbindLockWaitMs = 100;
constexpr long kReactorJoinMs = 5000;
// A peer that stops in the middle of a frame, or stops reading, holds the one
// reactor thread for at most this long and is then removed.
const Poco::Timespan kSocketIoTimeout(1, 0);

constexpr int kFrameText = Poco::Net::WebSocket::FRAME_TEXT;
constexpr int kFramePing = Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PING;
constexpr int kFramePong = Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PONG;

// The wake-up byte: written from any thread, read into a buffer of the
// reactor's own, so that no byte of memory is shared between the two.
const char g_wakeUpByte[1] = {0};
const int g_wakeUpLength = 1;

int64_t steadyMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class WebsocketEventNotification : public Poco::Notification {
public:
    // Overflowed: a peer's send queue is full; the worker closes it.
    enum Type { Shutdown = 0, DataAvailable = 1, Removed = 2, Overflowed = 3 };

    explicit WebsocketEventNotification(Type type, Poco::SharedPtr<Poco::Net::WebSocket> socket = nullptr)
        : m_type(type), m_socket(std::move(socket)) {}

    Type type() const { return m_type; }
    const Poco::SharedPtr<Poco::Net::WebSocket>& socket() const { return m_socket; }

private:
    Type m_type;
    Poco::SharedPtr<Poco::Net::WebSocket> m_socket;
};

class WebSocketDataReceivedNotification : public WebsocketEventNotification {
public:
    WebSocketDataReceivedNotification(Poco::SharedPtr<WebsocketConnectionManager::WebsocketData> record,
                                      std::string data, int flags)
        : WebsocketEventNotification(DataAvailable), m_record(std::move(record)), m_data(std::move(data)),
          m_flags(flags) {}

    const Poco::SharedPtr<WebsocketConnectionManager::WebsocketData>& record() const { return m_record; }
    const std::string& data() const { return m_data; }
    int flags() const { return m_flags; }

private:
    Poco::SharedPtr<WebsocketConnectionManager::WebsocketData> m_record;
    std::string m_data;
    int m_flags;
};

std::string reasonOf(unsigned char flags) {
    if ((flags & WebsocketConnectionManager::PongTimeout) != 0) {
        return "PONG timeout";
    }
    if ((flags & WebsocketConnectionManager::CycleTimeout) != 0) {
        return "cycle timeout";
    }
    if ((flags & WebsocketConnectionManager::ShutdownSocket) != 0) {
        return "normal shutdown";
    }
    return std::string();
}

using ReadableObserver = Poco::NObserver<WebsocketConnectionManager, Poco::Net::ReadableNotification>;
using WritableObserver = Poco::NObserver<WebsocketConnectionManager, Poco::Net::WritableNotification>;
using ErrorObserver = Poco::NObserver<WebsocketConnectionManager, Poco::Net::ErrorNotification>;
using ShutdownObserver = Poco::NObserver<WebsocketConnectionManager, Poco::Net::ShutdownNotification>;

}  // namespace

IWebsocketDataEventDispatcher::~IWebsocketDataEventDispatcher() = default;

void WebsocketConnectionManager::WebsocketData::touch() {
    lastAction.store(steadyMicroseconds());
}

int64_t WebsocketConnectionManager::WebsocketData::idleMicroseconds() const {
    return steadyMicroseconds() - lastAction.load();
}

WebsocketConnectionManager::WebsocketConnectionManager()
    : m_pipe(new PipeSocket),
      m_receiveBuffer(kReceiveBufferStart),
      m_surveillancePeriodMs(0),
      // One worker: a second pooled thread would wait for nothing.
      m_workerPool(1, 1, 60) {
    m_reactor.setTimeout(Poco::Timespan(0, kReactorTimeoutUs));
    ORNAL_LOG_TRACE("WSCM: Starting SocketReactor");
    m_reactorThread.startFunc([this] {
        nameThisThread("wsReactor");
        m_reactor.run();
    });
    {
        Poco::FastMutex::ScopedLock lock(m_queueMutex);
        m_reactor.addEventHandler(*m_pipe, ReadableObserver(*this, &WebsocketConnectionManager::onSocketReadable));
    }
    ORNAL_LOG_TRACE("WSCM: Starting worker threads");
    m_workers.push_back(new WorkerThread(*this, m_workerQueue, m_dataEvent));
    m_workerPool.start(*m_workers.back());
    ORNAL_LOG_TRACE("WSCM: Starting surveillance timer task");
    // Its timer and thread come with the first connection: a service that
    // no WebSocket client uses has nothing to watch.
    m_surveillanceTask = new Poco::Util::TimerTaskAdapter<WebsocketConnectionManager>(
        *this, &WebsocketConnectionManager::onSurveillanceTimer);
}

WebsocketConnectionManager::~WebsocketConnectionManager() {
    // The surveillance goes first: its passes remove connections and queue
    // pings. The timer waits for a pass that is running.
    m_surveillanceTask->cancel();
    // No timer is made once the task is cancelled. Its cancel waits without
    // the connection lock, which a running pass holds.
    Poco::Util::TimerFixed* timer = nullptr;
    {
        Poco::Mutex::ScopedLock lock(m_connectionMutex);
        timer = m_timer.get();
    }
    if (timer != nullptr) {
        timer->cancel(kReactorJoinMs);
    }
    m_reactor.stop();
    m_reactor.wakeUp();
    clearConnections();
    // The reactor's own shutdown notifications may remove connections while
    // the clearing runs; whoever comes second finds nothing. Reads and writes
    // are bounded by the socket time-outs, so the thread ends.
    if (m_reactorThread.isRunning() && !m_reactorThread.tryJoin(kReactorJoinMs)) {
        ORNAL_LOG_ERROR("WSCM: reactor thread did not stop in time, waiting for it");
        m_reactorThread.join();
    }
    // The guard last: it ends a frame read that holds the reactor.
    {
        std::lock_guard<std::mutex> lock(m_frameGuardMutex);
        m_frameGuardStop = true;
    }
    m_frameGuardChanged.notify_all();
    bool guardStarted = false;
    {
        Poco::Mutex::ScopedLock lock(m_connectionMutex);
        guardStarted = m_frameGuardStarted;
    }
    if (guardStarted) {
        m_frameGuardThread.join();
    }
    // Only now: the pipe's handler may be running until the reactor ends, and
    // removing an observer waits for its running handler. Without the queue
    // lock: the reactor thread took the pipe handler's lock before the queue
    // lock, and nobody else changes the pipe's handlers.
    detachHandlers(*m_pipe);
    // The worker ends before the unbindings the clearing queued: the reactor
    // they concern has stopped.
    m_workerQueue.enqueueUrgentNotification(new WebsocketEventNotification(WebsocketEventNotification::Shutdown));
    m_workerPool.joinAll();
    for (WorkerThread* worker : m_workers) {
        delete worker;
    }
    m_workers.clear();
}

std::string WebsocketConnectionManager::peerAddressText(const Poco::Net::Socket& socket) {
    try {
        if (socket.impl() == nullptr || socket.impl()->sockfd() == POCO_INVALID_SOCKET) {
            ORNAL_LOG_ERROR("Failed to get Websocket peerAddress - socket is not initialised");
            return "<uninitialised socket>";
        }
        return socket.peerAddress().toString();
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Failed to get Websocket peerAddress - caught exception: " << exception.displayText());
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Failed to get Websocket peerAddress - caught exception: " << exception.what());
    } catch (...) {
        ORNAL_LOG_ERROR("Failed to get Websocket peerAddress - caught unknown exception");
    }
    return "<invalid socket>";
}

bool WebsocketConnectionManager::isReactorThread() const {
    return Poco::Thread::current() == &m_reactorThread;
}

bool WebsocketConnectionManager::findWebsocketData(const Poco::Net::WebSocket& socket,
                                                   Poco::SharedPtr<WebsocketData>& record) const {
    Poco::Mutex::ScopedLock lock(m_connectionMutex);
    const auto found = m_connections.find(socket.impl());
    if (found == m_connections.end()) {
        return false;
    }
    record = found->second;
    return true;
}

WebSocketProxy WebsocketConnectionManager::addConnection(Poco::SharedPtr<Poco::Net::WebSocket>& socket,
                                                         long pingTimeoutMs) {
    if (!socket) {
        throw Poco::NullPointerException("Invalid Websocket Ptr");
    }
    {
        Poco::Mutex::ScopedLock lock(m_connectionMutex);
        ORNAL_LOG_DEBUG("New WebsocketConnection connection '" << peerAddressText(*socket) << "'.");
        if (m_connections.count(socket->impl()) != 0) {
            ORNAL_LOG_ERROR("Double registration of web socket source detected with address: "
                            << peerAddressText(*socket) << ". Reject registration!");
            throw Poco::Net::ConnectionRefusedException();
        }
        long timeoutMs = pingTimeoutMs;
        if (timeoutMs < 1) {
            timeoutMs = kDefaultPingTimeoutMs;
        } else if (timeoutMs < kMinPingTimeoutMs) {
            ORNAL_LOG_WARNING("Websocket Ping timeout of " << timeoutMs << " ms is smaller " << kMinPingTimeoutMs
                                                          << " ms, value changed to " << kMinPingTimeoutMs << " ms");
            timeoutMs = kMinPingTimeoutMs;
        }
        // A peer must not hold the reactor with half a frame or a full
        // receive window, nor announce frames beyond what is ever read.
        socket->setReceiveTimeout(kSocketIoTimeout);
        socket->setSendTimeout(kSocketIoTimeout);
        socket->setMaxPayloadSize(kMaxReceivedPayload);
        Poco::SharedPtr<WebsocketData> record = new WebsocketData;
        record->socket = socket;
        record->touch();
        record->timeoutBeforePingUs = static_cast<int64_t>(timeoutMs) * 1000;
        try {
            record->peerAddress = socket->peerAddress();
            record->localAddress = socket->address();
        } catch (const Poco::Exception& exception) {
            ORNAL_LOG_WARNING("Addresses of a new websocket connection unknown: " << exception.displayText());
        }
        m_connections[socket->impl()] = record;
        // Like the surveillance, the frame guard comes with the first
        // connection.
        if (!m_frameGuardStarted) {
            m_frameGuardThread.startFunc([this] {
                nameThisThread("wsFrameGuard");
                runFrameGuard();
            });
            m_frameGuardStarted = true;
        }
    }
    updateConnectionSurveillanceTimer();
    bindConnection(*socket);
    reactorWakeUp();
    return WebSocketProxy(socket, this);
}

bool WebsocketConnectionManager::addLimitedConnection(const ClientConnectionInformation& info,
                                                      Poco::Net::HTTPServerRequest& request,
                                                      Poco::Net::HTTPServerResponse& response) {
    Poco::SharedPtr<ClientConnectionManager> clients = ApplicationServices::getService<ClientConnectionManager>();
    if (!clients) {
        ORNAL_LOG_ERROR("No ClientConnectionManager found.");
        return false;
    }
    Poco::Mutex::ScopedLock lock(m_connectionMutex);
    const Poco::UInt16 serverPort = request.serverAddress().port();
    for (const auto& entry : m_connections) {
        if (!entry.second || !entry.second->socket) {
            ORNAL_LOG_WARNING("WebsocketConnectionManager connection list holds invalid data");
            continue;
        }
        try {
            ClientConnectionInformation other;
            // A connection the client manager no longer knows (its record
            // already gone) says nothing about this client: skip it, the
            // others still count.
            const Poco::Net::WebSocket& socket = *entry.second->socket;
            if (!clients->getClientInfo(socket.peerAddress(), socket.address(), other)) {
                continue;
            }
            if (other.id == info.id && socket.address().port() == serverPort) {
                return false;
            }
        } catch (const Poco::Exception& exception) {
            ORNAL_LOG_WARNING("Failed to check connection of socket " << request.clientAddress().toString() << ": "
                                                                     << exception.displayText());
        } catch (const std::exception& exception) {
            ORNAL_LOG_WARNING("Failed to check connection of socket " << request.clientAddress().toString() << ": "
                                                                     << exception.what());
        }
    }
    Poco::SharedPtr<Poco::Net::WebSocket> socket = new Poco::Net::WebSocket(request, response);
    addConnection(socket, 0);
    return true;
}

void WebsocketConnectionManager::sendMessage(const Poco::Net::WebSocket& socket, const std::string& text) {
    sendFrame(socket, MessageFrame{text, kFrameText});
}

void WebsocketConnectionManager::sendFrame(const Poco::Net::WebSocket& socket, const MessageFrame& frame) {
    ORNAL_LOG_TRACE("Websocket SendMessage '" << peerAddressText(socket) << "'.");
    try {
        Poco::FastMutex::ScopedLock lock(m_queueMutex);
        auto found = m_messageQueues.find(socket);
        if (found == m_messageQueues.end()) {
            found = m_messageQueues.emplace(socket, SendQueue()).first;
            ORNAL_LOG_TRACE("Insertion in messageQueuesMap");
        }
        SendQueue& queue = found->second;
        if (queue.overflowed) {
            ORNAL_LOG_DEBUG("Frame for " << peerAddressText(socket) << " dropped: the connection is being closed");
            return;
        }
        const std::size_t held = queue.bytes + queue.writing;
        if (held > 0 && held + frame.payload.size() > kMaxQueuedBytes) {
            queue.overflowed = true;
            ORNAL_LOG_ERROR("Send queue of " << peerAddressText(socket) << " holds " << held
                                             << " bytes the peer does not read: closing the connection");
            // Ahead of the data still queued: the worker would otherwise go on
            // serving a connection that is being closed.
            m_workerQueue.enqueueUrgentNotification(new WebsocketEventNotification(
                WebsocketEventNotification::Overflowed, new Poco::Net::WebSocket(socket)));
            return;
        }
        queue.frames.push_back(frame);
        queue.bytes += frame.payload.size();
        if (socket.impl()->sockfd() == POCO_INVALID_SOCKET) {
            throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
        }
        m_reactor.addEventHandler(socket, WritableObserver(*this, &WebsocketConnectionManager::onSocketWriteable));
        reactorWakeUp();
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception '" << exception.displayText() << "' while sending message");
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception '" << exception.what() << "' while sending message");
    }
}

bool WebsocketConnectionManager::shutdownConnection(const WebSocketProxy& handle) {
    if (!handle.socket()) {
        return false;
    }
    const Poco::Net::WebSocket& socket = *handle.socket();
    ORNAL_LOG_DEBUG("Shutdown Websocket Connection '" << peerAddressText(socket) << "'.");
    removeAllBindings(socket);
    return removeConnection(socket, ShutdownSocket);
}

void WebsocketConnectionManager::bindConnection(const Poco::Net::WebSocket& socket) {
    ORNAL_LOG_DEBUG("Bind event handler for connection '" << peerAddressText(socket) << "'.");
    {
        Poco::FastMutex::ScopedLock lock(m_queueMutex);
        addConnectionHandlers(socket);
    }
    ORNAL_LOG_TRACE("Event handler registered.");
}

void WebsocketConnectionManager::addConnectionHandlers(const Poco::Net::Socket& socket) {
    m_reactor.addEventHandler(socket, ReadableObserver(*this, &WebsocketConnectionManager::onSocketReadable));
    m_reactor.addEventHandler(socket, ErrorObserver(*this, &WebsocketConnectionManager::onSocketError));
    m_reactor.addEventHandler(socket, ShutdownObserver(*this, &WebsocketConnectionManager::onReactorShutdown));
}

void WebsocketConnectionManager::unbindConnection(const Poco::Net::WebSocket& socket) {
    ORNAL_LOG_DEBUG("Unbind event handler for connection '" << peerAddressText(socket) << "'.");
    // Poco's reactor holds an observer's own lock while it runs that
    // observer's handler, and removing the observer waits for that lock. A
    // handler that waits for the connection lock would then wait for ever
    // on a thread that removes observers under it; so only the reactor
    // thread removes observers, the others hand the socket over.
    if (isReactorThread() || !m_reactorThread.isRunning()) {
        removeHandlers(socket);
    } else {
        {
            std::lock_guard<std::mutex> lock(m_pendingUnbindMutex);
            m_pendingUnbinds.push_back(socket);
        }
        reactorWakeUp();
    }
    ORNAL_LOG_TRACE("Event handler unregistered.");
}

void WebsocketConnectionManager::removeHandlers(const Poco::Net::Socket& socket) {
    Poco::FastMutex::ScopedLock lock(m_queueMutex);
    detachHandlers(socket);
}

void WebsocketConnectionManager::detachHandlers(const Poco::Net::Socket& socket) {
    m_reactor.removeEventHandler(socket, ReadableObserver(*this, &WebsocketConnectionManager::onSocketReadable));
    m_reactor.removeEventHandler(socket, ErrorObserver(*this, &WebsocketConnectionManager::onSocketError));
    m_reactor.removeEventHandler(socket, ShutdownObserver(*this, &WebsocketConnectionManager::onReactorShutdown));
    m_reactor.removeEventHandler(socket, WritableObserver(*this, &WebsocketConnectionManager::onSocketWriteable));
}

void WebsocketConnectionManager::stopWatchingWritable(const Poco::Net::Socket& socket) {
    // The socket leaves the poll set with its last handler and comes back
    // asking for reads only, unless it was being unbound anyway.
    const bool bound =
        m_reactor.hasEventHandler(socket, ReadableObserver(*this, &WebsocketConnectionManager::onSocketReadable));
    if (!bound) {
        m_reactor.removeEventHandler(socket, WritableObserver(*this, &WebsocketConnectionManager::onSocketWriteable));
        return;
    }
    detachHandlers(socket);
    addConnectionHandlers(socket);
}

void WebsocketConnectionManager::removePendingHandlers() {
    std::vector<Poco::Net::Socket> pending;
    {
        std::lock_guard<std::mutex> lock(m_pendingUnbindMutex);
        pending.swap(m_pendingUnbinds);
    }
    for (const Poco::Net::Socket& socket : pending) {
        removeHandlers(socket);
    }
}

bool WebsocketConnectionManager::removeAllBindings(const Poco::Net::WebSocket& socket) {
    ORNAL_LOG_DEBUG("Remove Bindings for Websocket " << peerAddressText(socket));
    unbindConnection(socket);
    if (!m_queueMutex.tryLock(kUnbindLockWaitMs)) {
        if (isReactorThread()) {
            ORNAL_LOG_WARNING("Can not lock mutex for message queue - unable to remove all bindings");
            return false;
        }
        ORNAL_LOG_DEBUG("Failed to trylock mutex for message queue - try again");
        m_queueMutex.lock();
    }
    ORNAL_LOG_TRACE("Remove MessageQueue entries for Websocket " << peerAddressText(socket));
    m_messageQueues.erase(socket);
    m_queueMutex.unlock();
    return true;
}

void WebsocketConnectionManager::invokeCloseWebsocketConnection(const Poco::SharedPtr<WebsocketData>& record,
                                                                unsigned char flags) {
    if (!record || !record->socket) {
        ORNAL_LOG_WARNING("Unable to invoke close for websocket based on invalid connection data");
        return;
    }
    ORNAL_LOG_TRACE("Send notification about closing of websocket to " << peerAddressText(*record->socket));
    try {
        const WebSocketProxy handle(record->socket, this);
        const WebsocketEventPayload payload{&handle, reasonOf(flags)};
        m_closeEvent.notify(this, payload);
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Some exception has been thrown while or notifying about socket close. '"
                        << exception.displayText() << "'");
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Some exception has been thrown while or notifying about socket close. " << exception.what());
    } catch (...) {
        ORNAL_LOG_ERROR("Some exception has been thrown while or notifying about socket close. WS address: "
                        << peerAddressText(*record->socket));
    }
}

WebsocketConnectionManager::WebsocketDataContainer::iterator WebsocketConnectionManager::removeConnection(
    WebsocketDataContainer::iterator entry, unsigned char flags) {
    ORNAL_LOG_TRACE("WSCM: removeConnection(iter) - flags: " << static_cast<unsigned>(flags));
    Poco::Mutex::ScopedLock lock(m_connectionMutex);
    if (entry == m_connections.end()) {
        ORNAL_LOG_WARNING("WSCM: called removeConnection with invalid iterator");
        return entry;
    }
    Poco::SharedPtr<WebsocketData> record = entry->second;
    if (!record) {
        ORNAL_LOG_TRACE("WSCM: removeConnection(iter): empty entry in WebsocketDataContainer");
    } else if (record->socket) {
        Poco::SharedPtr<Poco::Net::WebSocket> socket = record->socket;
        ORNAL_LOG_TRACE("WSCM: removeConnection(iter): remove connection to " << peerAddressText(*socket));
        // Its queued data are dropped from now on, and, once its listeners
        // have heard of the close, it no longer counts as one of the
        // client's connections.
        record->removed.store(true);
        invokeCloseWebsocketConnection(record, flags);
        releaseClientRecord(*record);
        if ((flags & Unbind) != 0) {
            bool unbound = false;
            if ((flags & AsyncUnbind) == 0) {
                ORNAL_LOG_TRACE("WSCM: removeConnection(iter): Execute synchronous unbind");
                unbound = removeAllBindings(*socket);
            }
            if (!unbound) {
                ORNAL_LOG_TRACE("WSCM: removeConnection(iter): Enqueue asynchronous unbind");
                m_workerQueue.enqueueNotification(
                    new WebsocketEventNotification(WebsocketEventNotification::Removed, socket));
            }
        } else {
            ORNAL_LOG_TRACE("WSCM: removeConnection(iter): Suppress unbind");
        }
        if ((flags & ShutdownSocket) != 0) {
            ORNAL_LOG_DEBUG("WSCM: shutdown websocket");
            try {
                socket->shutdown();
            } catch (const Poco::Net::ConnectionResetException& exception) {
                ORNAL_LOG_WARNING("Caught Exception while closing socket connection: " << exception.displayText()
                                                                                       << "'. Connection '"
                                                                                       << peerAddressText(*socket)
                                                                                       << "' already closed.");
            } catch (...) {
                ORNAL_LOG_WARNING("Unexpected Exception while closing socket connection.");
            }
        } else {
            ORNAL_LOG_TRACE("WSCM: removeConnection(iter): Suppress shutdown");
        }
    }
    return m_connections.erase(entry);
}

bool WebsocketConnectionManager::removeConnection(const Poco::Net::WebSocket& socket, unsigned char flags) {
    ORNAL_LOG_TRACE("WSCM: removeConnection(socket)");
    try {
        {
            Poco::Mutex::ScopedLock lock(m_connectionMutex);
            const auto found = m_connections.find(socket.impl());
            if (found == m_connections.end()) {
                ORNAL_LOG_DEBUG("Could not find websocket connection info for "
                                << peerAddressText(socket) << ". Can not remove websocket connection.");
                return false;
            }
            removeConnection(found, flags);
        }
        updateConnectionSurveillanceTimer();
        return true;
    } catch (const Poco::Exception& exception) {
        if (exception.code() == 107) {
            ORNAL_LOG_WARNING("Caught exception while removing websocket - " << exception.displayText());
        } else {
            ORNAL_LOG_WARNING("Caught exception while removing websocket - " << exception.displayText() << " ("
                                                                              << exception.code() << ")");
        }
    } catch (const std::exception& exception) {
        ORNAL_LOG_WARNING("Caught exception while removing websocket - " << exception.what());
    }
    updateConnectionSurveillanceTimer();
    return false;
}

void WebsocketConnectionManager::clearConnections() {
    Poco::Mutex::ScopedLock lock(m_connectionMutex);
    for (auto entry = m_connections.begin(); entry != m_connections.end();) {
        entry = removeConnection(entry, ShutdownSocket | Unbind | AsyncUnbind);
    }
}

void WebsocketConnectionManager::reactorWakeUp() {
    m_reactor.wakeUp();
    // One byte in the pipe is enough to wake the reactor; more would only
    // fill the pipe while the reactor stalls, until every sender blocks.
    if (!m_wakeUpPending.exchange(true)) {
        m_pipe->sendTo(g_wakeUpByte, g_wakeUpLength, Poco::Net::SocketAddress(), 0);
    }
}

void WebsocketConnectionManager::onSocketReadable(const Poco::AutoPtr<Poco::Net::ReadableNotification>& notification) {
    ORNAL_LOG_TRACE("Websocket onSocketReadable");
    const Poco::Net::Socket socket = notification->socket();
    if (socket.impl() == m_pipe->impl()) {
        // Cleared before the read: a wake-up from now on writes a new byte.
        m_wakeUpPending.store(false);
        char received[g_wakeUpLength];
        m_pipe->receiveBytes(received, g_wakeUpLength);
        removePendingHandlers();
        return;
    }
    Poco::Net::WebSocket webSocket(socket);
    readFrame(webSocket);
}

void WebsocketConnectionManager::readFrame(Poco::Net::WebSocket& socket) {
    unsigned char removeFlags = 0;
    try {
        const int waiting = socket.available();
        if (waiting <= 0) {
            ORNAL_LOG_DEBUG("Websocket connection closed (available = 0).");
            removeFlags = Unbind | CycleTimeout;
        } else {
            Poco::SharedPtr<WebsocketData> record;
            if (findWebsocketData(socket, record)) {
                record->touch();
                ORNAL_LOG_TRACE("Updated lastAction value");
            }
            // The buffer takes the whole frame, up to the largest payload
            // read, however few of its bytes have arrived yet.
            int flags = 0;
            m_receiveBuffer.resize(0, false);
            int received = 0;
            armFrameGuard(socket);
            try {
                received = socket.receiveFrame(m_receiveBuffer, flags);
            } catch (...) {
                if (disarmFrameGuard()) {
                    throw Poco::TimeoutException("frame not complete within " + std::to_string(kFrameTimeLimitMs) +
                                                 " ms");
                }
                throw;
            }
            if (disarmFrameGuard()) {
                throw Poco::TimeoutException("frame not complete within " + std::to_string(kFrameTimeLimitMs) +
                                             " ms");
            }
            const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
            if (received > 0 && opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                ORNAL_LOG_TRACE("Websocket connection closed by peer gracefully.");
                removeFlags = ShutdownSocket | Unbind;
            } else if (received > 0) {
                try {
                    std::string payload(m_receiveBuffer.begin(), static_cast<std::size_t>(received));
                    if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
                        ORNAL_LOG_TRACE("WebSocket PING was received with data: " << payload.size() << " bytes");
                        sendFrame(socket, MessageFrame{payload, kFramePong});
                    } else if (opcode == Poco::Net::WebSocket::FRAME_OP_PONG) {
                        ORNAL_LOG_TRACE("WebSocket PONG received from " << peerAddressText(socket)
                                                                        << " with data : " << payload.size()
                                                                        << " bytes");
                        if (record) {
                            record->pongPending.store(0);
                        }
                    } else if (!invokeSocketDataAvailable(socket, std::move(payload), flags)) {
                        removeFlags = Unbind;
                    }
                } catch (const Poco::Exception& exception) {
                    ORNAL_LOG_ERROR("Some exception has been thrown while notifying about SocketDataAvailable. '"
                                    << exception.displayText() << "'");
                } catch (const std::exception& exception) {
                    ORNAL_LOG_ERROR("Some exception has been thrown while notifying about SocketDataAvailable. '"
                                    << exception.what() << "'");
                } catch (...) {
                    ORNAL_LOG_ERROR(
                        "Some exception has been thrown while notifying about SocketDataAvailable. Exception type "
                        "unknown.");
                }
            } else if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
                ORNAL_LOG_TRACE("WebSocket PING was received from " << peerAddressText(socket)
                                                                    << ", not containing any data");
                sendFrame(socket, MessageFrame{std::string(), kFramePong});
            } else if (opcode == Poco::Net::WebSocket::FRAME_OP_PONG) {
                ORNAL_LOG_TRACE("WebSocket PONG received from " << peerAddressText(socket)
                                                                << ", not containing any data");
                if (record) {
                    ORNAL_LOG_TRACE("WebSocket reset PONG pending");
                    record->pongPending.store(0);
                }
            } else if (flags != 0) {
                // An empty data frame, such as the final fragment some
                // clients send after the others: nothing to deliver. Only a
                // read without any frame means the peer has gone.
                ORNAL_LOG_TRACE("Empty frame received from " << peerAddressText(socket));
            } else {
                ORNAL_LOG_DEBUG("Websocket connection closed by peer without shutdown.");
                removeFlags = Unbind;
            }
        }
    } catch (const Poco::TimeoutException& exception) {
        ORNAL_LOG_ERROR("Some exception has been thrown while reading from websocket. Exception: "
                        << exception.displayText());
        removeFlags = Unbind | CycleTimeout;
    } catch (const Poco::Net::WebSocketException& exception) {
        ORNAL_LOG_ERROR("Some exception has been thrown while reading from websocket. Exception: "
                        << exception.displayText());
        if (exception.code() == Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG) {
            // The peer learns why: the frame's rest is never read.
            try {
                socket.shutdown(Poco::Net::WebSocket::WS_PAYLOAD_TOO_BIG, "");
            } catch (const Poco::Exception& closing) {
                ORNAL_LOG_WARNING("Close frame 1009 not sent to " << peerAddressText(socket) << ": "
                                                                  << closing.displayText());
            }
        }
        removeFlags = Unbind;
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Some exception has been thrown while reading from websocket. Exception: "
                        << exception.displayText());
        removeFlags = Unbind;
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception '" << exception.what() << "' while reading from websocket.");
        removeFlags = Unbind;
    } catch (...) {
        ORNAL_LOG_ERROR("Unknown exception has been thrown while reading from websocket.");
        removeFlags = Unbind;
    }
    if (removeFlags != 0) {
        ORNAL_LOG_DEBUG("Websocket closed by peer. Removing connection '" << peerAddressText(socket) << "'.");
        removeConnection(socket, removeFlags);
    }
}

bool WebsocketConnectionManager::invokeSocketDataAvailable(const Poco::Net::WebSocket& socket, std::string data,
                                                           int flags) {
    Poco::SharedPtr<WebsocketData> record;
    if (!findWebsocketData(socket, record)) {
        return true;
    }
    const std::size_t held = record->undeliveredBytes.load();
    if (held + data.size() > kMaxUndeliveredInput) {
        ORNAL_LOG_ERROR("Websocket " << peerAddressText(socket) << " has " << held
                                     << " bytes of input not yet handled: closing the connection");
        return false;
    }
    record->undeliveredBytes.fetch_add(data.size());
    m_workerQueue.enqueueNotification(new WebSocketDataReceivedNotification(record, std::move(data), flags));
    return true;
}

bool WebsocketConnectionManager::isServed(const Poco::Net::WebSocket& socket) {
    Poco::SharedPtr<WebsocketData> record;
    if (!findWebsocketData(socket, record) || !record || record->removed.load()) {
        return false;
    }
    Poco::FastMutex::ScopedLock lock(m_queueMutex);
    const auto found = m_messageQueues.find(socket);
    return found == m_messageQueues.end() || !found->second.overflowed;
}

void WebsocketConnectionManager::releaseClientRecord(const WebsocketData& record) {
    if (record.peerAddress.port() == 0) {
        return;
    }
    Poco::SharedPtr<ClientConnectionManager> clients = ApplicationServices::getService<ClientConnectionManager>();
    if (clients) {
        clients->removeConnection(record.peerAddress, record.localAddress);
    }
}

void WebsocketConnectionManager::armFrameGuard(const Poco::Net::Socket& socket) {
    {
        std::lock_guard<std::mutex> lock(m_frameGuardMutex);
        m_guardedSocket = socket;
        m_frameGuardArmed = true;
        m_frameGuardFired = false;
        m_frameDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameTimeLimitMs);
    }
    m_frameGuardChanged.notify_one();
}

bool WebsocketConnectionManager::disarmFrameGuard() {
    std::lock_guard<std::mutex> lock(m_frameGuardMutex);
    m_frameGuardArmed = false;
    m_guardedSocket = Poco::Net::Socket();
    return m_frameGuardFired;
}

void WebsocketConnectionManager::runFrameGuard() {
    std::unique_lock<std::mutex> lock(m_frameGuardMutex);
    while (!m_frameGuardStop) {
        if (!m_frameGuardArmed || m_frameGuardFired) {
            m_frameGuardChanged.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < m_frameDeadline) {
            m_frameGuardChanged.wait_until(lock, m_frameDeadline);
            continue;
        }
        // The reactor is inside the read of this socket until it disarms,
        // which waits for this lock: the descriptor is still the socket's.
        m_frameGuardFired = true;
        ORNAL_LOG_ERROR("Websocket " << peerAddressText(m_guardedSocket) << " did not complete a frame within "
                                     << kFrameTimeLimitMs << " ms: closing the connection");
        try {
            m_guardedSocket.impl()->shutdownReceive();
        } catch (const Poco::Exception& exception) {
            ORNAL_LOG_WARNING("Receiving side of a websocket not shut: " << exception.displayText());
        }
    }
}

void WebsocketConnectionManager::onSocketWriteable(
    const Poco::AutoPtr<Poco::Net::WritableNotification>& notification) {
    ORNAL_LOG_TRACE("Websocket onSocketWriteable");
    Poco::Net::WebSocket socket(notification->socket());
    Poco::SharedPtr<WebsocketData> record;
    const bool known = findWebsocketData(socket, record);
    bool wrote = false;
    try {
        // The frames leave the queue under the lock and are written without
        // it: a peer that reads slowly holds the reactor for at most the send
        // time-out, and the senders not at all.
        std::deque<MessageFrame> frames;
        {
            if (!m_queueMutex.tryLock(kWriteLockWaitMs)) {
                ORNAL_LOG_WARNING("Can not check message queue - mutex is not lockable");
                return;
            }
            std::unique_lock<Poco::FastMutex> lock(m_queueMutex, std::adopt_lock);
            if (!known) {
                ORNAL_LOG_WARNING("Can not find ConnectionData for Websocket "
                                  << peerAddressText(socket) << ". Removing event handler and erase message queue.");
                m_reactor.removeEventHandler(socket,
                                             WritableObserver(*this, &WebsocketConnectionManager::onSocketWriteable));
                m_messageQueues.erase(socket);
                return;
            }
            const auto found = m_messageQueues.find(socket);
            if (found != m_messageQueues.end()) {
                frames.swap(found->second.frames);
                found->second.writing = found->second.bytes;
                found->second.bytes = 0;
            }
        }
        if (frames.empty()) {
            ORNAL_LOG_INFO("nothing to do for socket " << peerAddressText(socket));
        }
        for (const MessageFrame& frame : frames) {
            if (frame.flags == kFrameText) {
                ORNAL_LOG_TRACE("Websocket sending to " << peerAddressText(socket) << ": " << frame.payload.size()
                                                        << " bytes");
            } else if (frame.flags == kFramePing || frame.flags == kFramePong) {
                ORNAL_LOG_TRACE("Websocket sending Ping/Pong frame to " << peerAddressText(socket));
            }
            socket.sendFrame(frame.payload.data(), static_cast<int>(frame.payload.size()), frame.flags);
            wrote = true;
        }
        Poco::FastMutex::ScopedLock lock(m_queueMutex);
        const auto found = m_messageQueues.find(socket);
        if (found != m_messageQueues.end()) {
            found->second.writing = 0;
        }
        // Frames queued while these were written keep the handler for the
        // next writable event.
        if (found == m_messageQueues.end() || found->second.frames.empty()) {
            ORNAL_LOG_TRACE("Remove Binding to WritableNotification for Websocket " << peerAddressText(socket));
            stopWatchingWritable(socket);
        }
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Exception has been thrown while writing to websocket. '" << exception.displayText() << "'");
        removeAfterWriteError(socket);
        return;
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Exception has been thrown while writing to websocket. '" << exception.what() << "'");
        removeAfterWriteError(socket);
        return;
    } catch (...) {
        ORNAL_LOG_ERROR("Unknown exception has been thrown while writing to websocket.");
        removeAfterWriteError(socket);
        return;
    }
    if (wrote && findWebsocketData(socket, record)) {
        record->touch();
    }
}

void WebsocketConnectionManager::removeAfterWriteError(const Poco::Net::WebSocket& socket) {
    ORNAL_LOG_WARNING("Error occured for a websocket connection. Removing connection '" << peerAddressText(socket)
                                                                                        << "'.");
    removeConnection(socket, Unbind);
}

void WebsocketConnectionManager::onSocketError(const Poco::AutoPtr<Poco::Net::ErrorNotification>& notification) {
    ORNAL_LOG_TRACE("WSCM: onSocketError");
    try {
        const Poco::Net::WebSocket socket(notification->socket());
        ORNAL_LOG_WARNING("Some error occured on websocket with address: " << peerAddressText(socket));
        removeConnection(socket, Unbind);
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Caught exception during error handling for websocket connection: "
                        << exception.displayText());
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Caught exception during error handling for websocket connection: " << exception.what());
    }
}

void WebsocketConnectionManager::onReactorShutdown(
    const Poco::AutoPtr<Poco::Net::ShutdownNotification>& notification) {
    ORNAL_LOG_TRACE("WSCM: onReactorShutdown");
    try {
        const Poco::Net::WebSocket socket(notification->socket());
        removeConnection(socket, ShutdownSocket | Unbind);
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Exception in onReactorShutdown: '" << exception.displayText() << "'");
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Exception in onReactorShutdown: '" << exception.what() << "'");
    } catch (...) {
        ORNAL_LOG_ERROR("Unknown Exception in onReactorShutdown");
    }
}

void WebsocketConnectionManager::updateConnectionSurveillanceTimer() {
    Poco::Mutex::ScopedLock lock(m_connectionMutex);
    int64_t minimumUs = kMaxSurveillancePeriodUs;
    for (const auto& entry : m_connections) {
        if (entry.second && entry.second->timeoutBeforePingUs < minimumUs) {
            minimumUs = entry.second->timeoutBeforePingUs;
        }
    }
    const int64_t periodMs = minimumUs / 1000;
    if (periodMs == m_surveillancePeriodMs || m_surveillanceTask->isCancelled()) {
        return;
    }
    if (!m_timer) {
        if (m_connections.empty()) {
            return;
        }
        m_timer = std::make_unique<Poco::Util::TimerFixed>();
    }
    m_surveillancePeriodMs = periodMs;
    try {
        m_timer->scheduleAtFixedRate(m_surveillanceTask, static_cast<long>(periodMs), static_cast<long>(periodMs));
        ORNAL_LOG_TRACE("TimeoutBeforePing timer updated to " << periodMs << " ms");
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_WARNING("TimeoutBeforePing timer not updated: " << exception.displayText());
    }
}

void WebsocketConnectionManager::onSurveillanceTimer(Poco::Util::TimerTask& /*task*/) {
    nameThisThread("wsTimer");
    Poco::Mutex::ScopedLock lock(m_connectionMutex);
    if (m_connections.empty()) {
        return;
    }
    try {
        ORNAL_LOG_TRACE("Websocket Surveillance timer called");
        for (auto entry = m_connections.begin(); entry != m_connections.end();) {
            Poco::SharedPtr<WebsocketData> record = entry->second;
            if (!record || !record->socket) {
                ORNAL_LOG_WARNING("Found invalid websocket connection info");
                entry = removeConnection(entry, ShutdownSocket | Unbind | AsyncUnbind);
                continue;
            }
            if (record->idleMicroseconds() < record->timeoutBeforePingUs) {
                ++entry;
                continue;
            }
            if (record->pongPending.load() <= 1) {
                sendFrame(*record->socket, MessageFrame{std::string(), kFramePing});
                record->pongPending.fetch_add(1);
                record->touch();
                ORNAL_LOG_TRACE("Websocket PING sent to " << peerAddressText(*record->socket));
                ++entry;
            } else {
                ORNAL_LOG_ERROR("Close Websocket " << peerAddressText(*record->socket) << " because of timeout.");
                entry = removeConnection(entry, ShutdownSocket | Unbind | AsyncUnbind | PongTimeout);
            }
        }
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception in onSurveillanceTimer: " << exception.displayText());
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception in onSurveillanceTimer: " << exception.what());
    }
}

WebsocketConnectionManager::WorkerThread::WorkerThread(
    WebsocketConnectionManager& manager, Poco::NotificationQueue& queue,
    Poco::BasicEvent<const WebsocketDataEventPayload, Poco::FastMutex>& dataEvent)
    : m_manager(manager), m_queue(queue), m_dataEvent(dataEvent) {
    ORNAL_LOG_DEBUG("Create WorkerThread");
}

WebsocketConnectionManager::WorkerThread::~WorkerThread() = default;

void WebsocketConnectionManager::WorkerThread::run() {
    nameThisThread("wsWorker");
    for (;;) {
        Poco::AutoPtr<Poco::Notification> notification;
        try {
            notification = m_queue.waitDequeueNotification();
        } catch (const std::exception& exception) {
            ORNAL_LOG_FATAL("Caught Exception '" << exception.what() << "' while retrieving an event for WSCM WorkerThread");
            throw;
        }
        const auto* event = dynamic_cast<const WebsocketEventNotification*>(notification.get());
        if (event == nullptr) {
            continue;
        }
        if (event->type() == WebsocketEventNotification::DataAvailable) {
            const auto* received = dynamic_cast<const WebSocketDataReceivedNotification*>(event);
            if (received == nullptr) {
                continue;
            }
            // The bytes leave the account whether delivered or dropped.
            struct Delivered {
                Poco::SharedPtr<WebsocketData> record;
                std::size_t bytes;
                ~Delivered() { record->undeliveredBytes.fetch_sub(bytes); }
            } delivered{received->record(), received->data().size()};
            if (delivered.record->removed.load()) {
                ORNAL_LOG_DEBUG("Websocket data dropped: " << received->data().size()
                                                           << " bytes of a connection that is gone");
                continue;
            }
            try {
                ORNAL_LOG_TRACE("Handle Websocket DataAvailable Event");
                const WebSocketProxy handle(received->record()->socket, &m_manager);
                if (received->data().empty()) {
                    throw std::runtime_error("Received Data of element from JSON is empty");
                }
                ORNAL_LOG_TRACE("Websocket notify about new data: " << received->data().size() << " bytes");
                const WebsocketDataEventPayload payload{&handle, std::string(), received->data(), received->flags()};
                m_dataEvent.notify(this, payload);
            } catch (const std::exception& exception) {
                ORNAL_LOG_ERROR("Caught Exception while sending DataAvailable notifications - " << exception.what());
            }
            continue;
        }
        try {
            switch (event->type()) {
                case WebsocketEventNotification::Removed:
                    ORNAL_LOG_TRACE("Handle Websocket Removed Event");
                    if (event->socket()) {
                        m_manager.removeAllBindings(*event->socket());
                    }
                    break;
                case WebsocketEventNotification::Overflowed:
                    // No close frame: a peer that reads nothing would not read
                    // it, and writing it would hold the worker, under the
                    // connection lock, for the whole send time-out.
                    if (event->socket()) {
                        m_manager.removeConnection(*event->socket(), Unbind);
                    }
                    break;
                case WebsocketEventNotification::Shutdown:
                    ORNAL_LOG_TRACE("Handle WorkerThread Shutdown Event");
                    return;
                default:
                    break;
            }
        } catch (const std::exception& exception) {
            ORNAL_LOG_CRITICAL("Caught exception in WSCM WorkerThread: " << exception.what());
        }
    }
}

}  // namespace Net
}  // namespace Ornal
