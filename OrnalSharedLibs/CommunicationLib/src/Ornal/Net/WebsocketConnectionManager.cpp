/*
 * Serves WebSocket connections with four threads. The reactor thread reads bytes, parses frames
 * and writes queued ones; a worker hands received data to listeners, one piece per turn, rotating
 * over peers and their connections; a timer pings idle connections and closes silent ones; a guard
 * reports frames that stay incomplete too long. Other threads leave work in queues and wake the
 * reactor through a pipe. Where the connection lock is held together with the queue, turn,
 * writable or frame guard lock, it is taken first; keep that order. A removal marks the record,
 * and later steps test that mark.
 */
#include "Ornal/Net/WebsocketConnectionManager.h"

#include "Global/PipeSocket.h"
#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Ornal/Net/ServerSocket.h"
#include "ThreadName.h"

#include <Poco/Exception.h>
#include <Poco/NObserver.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace Ornal {
namespace Net {

namespace {

// What the reactor reads from one socket at a time: a peer with much to send
// takes turns with the others.
constexpr std::size_t kReadChunk = 64 * 1024;
// A buffer emptied keeps this much; more is given back.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;
// Taken when the caller passes a timeout below 1.
constexpr long kDefaultPingTimeoutMs = 60000;
constexpr long kMinPingTimeoutMs = 50;
// Longest time between two surveillance passes. A connection with the default timeout of 60000 ms
// is looked at every 10000 ms, so its ping may go out up to about 10 s late.
constexpr int64_t kMaxSurveillancePeriodUs = 10000000;
// How long one poll of the reactor lasts when nothing happens; reactorWakeUp cuts it short.
constexpr long kReactorTimeoutUs = 250000;
// The reactor gives up on a busy queue lock after this time and tries again at the next writable
// event, since the handler stays registered.
constexpr long kWriteLockWaitMs = 250;
// After this wait removeAllBindings gives up on the reactor thread, and waits without limit on the
// others.
constexpr long kUnbindLockWaitMs = 100;
// Bounds the wait for a running surveillance pass and the first wait for the reactor thread in the
// destructor.
constexpr long kReactorJoinMs = 5000;
// Bounds what another thread's close frame may wait; the reactor itself never
// waits on a socket.
const Poco::Timespan kSocketIoTimeout(1, 0);

// Poco's FRAME_TEXT has the FIN bit in it already. The ping and pong opcodes below are bare, and
// control frames must not be fragmented, so FIN is added there.
constexpr int kFrameText = Poco::Net::WebSocket::FRAME_TEXT;
constexpr int kFramePing = Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PING;
constexpr int kFramePong = Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PONG;

// The wake-up byte: written from any thread, read into a buffer of the
// reactor's own, so that no byte of memory is shared between the two.
const char g_wakeUpByte[1] = {0};
const int g_wakeUpLength = 1;

// The steady clock does not jump when the system time is set, so idle times and frame limits hold
// across such a change.
int64_t steadyMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Frame bytes as the protocol lays them out: the first byte is the FIN bit,
// three reserved bits and the opcode (what the data event reports as flags);
// the second the mask bit and a length of 7 bits, 126 for a 16-bit length
// after it, 127 for a 64-bit one; then the mask key of a masked frame.
constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kLength16 = 126;
constexpr unsigned char kLength64 = 127;
constexpr int kOpcodeMask = Poco::Net::WebSocket::FRAME_OP_BITMASK;
constexpr int kOpClose = Poco::Net::WebSocket::FRAME_OP_CLOSE;
constexpr int kOpPing = Poco::Net::WebSocket::FRAME_OP_PING;
constexpr int kOpPong = Poco::Net::WebSocket::FRAME_OP_PONG;
// Travels high byte first: 1000 is 0x03E8, sent as 0x03 0xE8.
constexpr uint16_t kNormalClose = 1000;

// An unmasked frame, as a server sends it.
void appendFrame(std::string& out, int flags, const std::string& payload) {
    out.push_back(static_cast<char>(flags & 0xFF));
    const uint64_t length = payload.size();
    // The shortest length form that fits is used. 100 bytes give the single byte 100; 200 bytes
    // give 126, 0x00, 0xC8; 70000 bytes give 127 and eight bytes ending in 0x01 0x11 0x70. The
    // mask bit stays clear because no value written here exceeds 127.
    if (length < kLength16) {
        out.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(kLength16));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xFF));
    } else {
        out.push_back(static_cast<char>(kLength64));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((length >> shift) & 0xFF));
        }
    }
    out.append(payload);
}

// Empties a buffer; a large one gives its memory back.
void emptyBuffer(std::string& buffer) {
    // clear() keeps the capacity, so a connection that once carried a large message would hold
    // that memory for the rest of its life. Swapping with a temporary frees it.
    if (buffer.capacity() > kKeptBufferCapacity) {
        std::string().swap(buffer);
    } else {
        buffer.clear();
    }
}

// Text for the close event. The order matters, as flags come combined: the removal after
// unanswered pings carries both ShutdownSocket and PongTimeout, and must report the timeout.
// Unbind alone gives an empty text.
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

// Marks activity: registration, received bytes, written bytes and a queued ping each restart the
// idle time that the surveillance compares with the connection's timeout.
void WebsocketConnectionManager::WebsocketData::touch() {
    lastAction.store(steadyMicroseconds());
}

int64_t WebsocketConnectionManager::WebsocketData::idleMicroseconds() const {
    return steadyMicroseconds() - lastAction.load();
}

// Starts the reactor and the worker; the timer and the frame guard wait for a first connection.
// The surveillance period starts at 0, a value no computed period has (the smallest is 50 ms), so
// the first connection is sure to schedule the timer.
WebsocketConnectionManager::WebsocketConnectionManager()
    : m_pipe(new PipeSocket), m_receiveBuffer(kReadChunk), m_surveillancePeriodMs(0) {
    m_reactor.setTimeout(Poco::Timespan(0, kReactorTimeoutUs));
    ORNAL_LOG_TRACE("WSCM: Starting SocketReactor");
    m_reactorThread.startFunc([this] {
        nameThisThread("wsReactor");
        m_reactor.run();
    });
    {
        // Handlers are added and removed under the queue lock, so that stopWatchingWritable can
        // take a socket's handlers off and put them back with no other change in between. The
        // destructor's last detach is the one exception.
        Poco::FastMutex::ScopedLock lock(m_queueMutex);
        m_reactor.addEventHandler(*m_pipe, ReadableObserver(*this, &WebsocketConnectionManager::onSocketReadable));
    }
    ORNAL_LOG_TRACE("WSCM: Starting worker thread");
    m_workerThread.startFunc([this] {
        nameThisThread("wsWorker");
        runWorker();
    });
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
    // Listeners get their close events from here, on the destroying thread. The removals are made
    // with AsyncUnbind, so this thread, holding the connection lock, does not also wait for the
    // queue lock.
    clearConnections();
    // The reactor's own shutdown notifications may remove connections while
    // the clearing runs; whoever comes second finds nothing. Reads and writes
    // never wait on a socket, so the thread ends.
    if (m_reactorThread.isRunning() && !m_reactorThread.tryJoin(kReactorJoinMs)) {
        ORNAL_LOG_ERROR("WSCM: reactor thread did not stop in time, waiting for it");
        m_reactorThread.join();
    }
    // The guard after the reactor: it wakes the reactor.
    {
        // The flag is set under the guard's mutex; otherwise the guard could test it, miss the
        // notification and then wait with nobody left to wake it.
        std::lock_guard<std::mutex> lock(m_frameGuardMutex);
        m_frameGuardStop = true;
    }
    m_frameGuardChanged.notify_all();
    bool guardStarted = false;
    {
        // The flag is written under the connection lock, so it is read under it. A manager that
        // has had no connection has no guard thread to join.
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
    // they concern has stopped. Data still waiting are dropped.
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        m_workerStop = true;
    }
    m_turnChanged.notify_all();
    // Waits for a listener that is still running on the worker. The worker tests the stop flag
    // before it looks at its queues, so what is left in them stays undone.
    m_workerThread.join();
}

// For log lines, some of them inside catch blocks: a socket that is closed or no longer connected
// gives a placeholder instead of an exception, so that logging a failure does not cause another.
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

// Poco::Thread::current() is null on a thread Poco did not start, such as the main thread, so the
// answer there is false.
bool WebsocketConnectionManager::isReactorThread() const {
    return Poco::Thread::current() == &m_reactorThread;
}

// Has a lock and a set of its own because sendFrame asks while it holds the queue lock. Looking in
// m_connections instead would take the connection lock second, the reverse of the order that the
// surveillance timer uses when it sends a ping.
bool WebsocketConnectionManager::isWritable(const Poco::Net::WebSocket& socket) const {
    std::lock_guard<std::mutex> lock(m_writableMutex);
    return m_writable.count(socket.impl()) != 0;
}

// Takes the addresses from the record, not from the socket, which can no longer tell its peer once
// the connection is gone. That is why close events can still name it.
WebSocketProxy WebsocketConnectionManager::handleOf(const WebsocketData& record) {
    return WebSocketProxy(record.socket, this, record.localAddress, record.peerAddress, record.recordSerial);
}

// The shared pointer keeps the record alive after the lock is released, but not the registration:
// another thread may remove the connection right afterwards. Callers that depend on that test
// record->removed.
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

uint64_t WebsocketConnectionManager::recordSerialOf(Poco::Net::HTTPServerRequest& request) {
    return ClientConnectionManager::connectionOf(request).serial;
}

// Registers an upgraded socket and returns its handle. The record is in the maps before the
// handlers are bound, since readAvailable ignores a socket without a record. A null socket throws
// NullPointerException, and a socket registered already throws ConnectionRefusedException. The
// caller may hold the connection lock, as addLimitedConnection does, because Poco::Mutex is
// recursive.
WebSocketProxy WebsocketConnectionManager::addConnection(Poco::SharedPtr<Poco::Net::WebSocket>& socket,
                                                         long pingTimeoutMs, uint64_t recordSerial) {
    if (!socket) {
        throw Poco::NullPointerException("Invalid Websocket Ptr");
    }
    Poco::SharedPtr<WebsocketData> added;
    {
        Poco::Mutex::ScopedLock lock(m_connectionMutex);
        ORNAL_LOG_DEBUG("New WebsocketConnection connection '" << peerAddressText(*socket) << "'.");
        if (m_connections.count(socket->impl()) != 0) {
            ORNAL_LOG_ERROR("Double registration of web socket source detected with address: "
                            << peerAddressText(*socket) << ". Reject registration!");
            throw Poco::Net::ConnectionRefusedException();
        }
        // 0 or less becomes 60000 ms, 20 becomes 50 ms with a warning, and 5000 stays as it is.
        long timeoutMs = pingTimeoutMs;
        if (timeoutMs < 1) {
            timeoutMs = kDefaultPingTimeoutMs;
        } else if (timeoutMs < kMinPingTimeoutMs) {
            ORNAL_LOG_WARNING("Websocket Ping timeout of " << timeoutMs << " ms is smaller " << kMinPingTimeoutMs
                                                          << " ms, value changed to " << kMinPingTimeoutMs << " ms");
            timeoutMs = kMinPingTimeoutMs;
        }
        // The reactor reads and writes without waiting; another thread's
        // close frame waits at most this long.
        socket->setReceiveTimeout(kSocketIoTimeout);
        socket->setSendTimeout(kSocketIoTimeout);
        Poco::SharedPtr<WebsocketData> record = new WebsocketData;
        record->socket = socket;
        record->touch();
        record->timeoutBeforePingUs = static_cast<int64_t>(timeoutMs) * 1000;
        record->recordSerial = recordSerial;
        try {
            record->peerAddress = socket->peerAddress();
            record->localAddress = socket->address();
        } catch (const Poco::Exception& exception) {
            ORNAL_LOG_WARNING("Addresses of a new websocket connection unknown: " << exception.displayText());
        }
        // Its data take the turns of its uid and count against its input
        // bound; every peer that cannot be identified shares one key.
        Poco::SharedPtr<ClientConnectionManager> clients = ApplicationServices::getService<ClientConnectionManager>();
        // Without a client manager every connection falls under the one key for unidentified
        // peers, sharing its turns and its input bound.
        const ClientConnectionManager::PeerKey key =
            clients ? clients->getPeerKey(ClientConnection{record->peerAddress, record->localAddress, recordSerial})
                    : ClientConnectionManager::kUnidentifiedPeer;
        {
            // The count keeps the peer's entry in m_peers for as long as it has a registered
            // connection. admitInput and queueForWorker refuse data when the entry is missing;
            // forgetInput counts down and drops it.
            std::lock_guard<std::mutex> turns(m_turnMutex);
            record->peerKey = key;
            ++m_peers[record->peerKey].connections;
        }
        m_connections[socket->impl()] = record;
        added = record;
        {
            // From here on sendFrame accepts frames for the socket. The record is already in the
            // map, so a writable event that follows will find it.
            std::lock_guard<std::mutex> writable(m_writableMutex);
            m_writable.insert(socket->impl());
        }
        // Like the surveillance, the frame guard comes with the first
        // connection.
        if (!m_frameGuardStarted) {
            m_frameGuardThread.startFunc([this] {
                nameThisThread("wsFrameGuard");
                runFrameGuard();
            });
            // Set under the connection lock, so two first connections arriving together cannot
            // start the guard twice.
            m_frameGuardStarted = true;
        }
    }
    // Comes after the record is in the map, because the period is computed from the timeouts found
    // there.
    updateConnectionSurveillanceTimer();
    // Bytes that arrived before this are not lost: they wait in the socket's buffer and make it
    // readable at the next poll. The wake-up that follows starts that poll now instead of after
    // the reactor's timeout.
    bindConnection(*socket);
    reactorWakeUp();
    return handleOf(*added);
}

// Allows a client id one WebSocket per server port: with one open on port 8080, a second there is
// refused, while another port is free. The connection lock is held from the search to the
// registration, so two parallel requests of one client cannot both pass. False means that no
// handshake was made and response is unused; an exception from the handshake goes to the caller.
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
            const WebsocketData& held = *entry.second;
            if (!clients->getClientInfo(ClientConnection{held.peerAddress, held.localAddress, held.recordSerial},
                                        other)) {
                continue;
            }
            if (other.id == info.id && held.localAddress.port() == serverPort) {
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
    // Read before the WebSocket is built, because its constructor detaches the socket from the
    // request's session.
    const uint64_t serial = recordSerialOf(request);
    Poco::SharedPtr<Poco::Net::WebSocket> socket = new Poco::Net::WebSocket(request, response);
    addConnection(socket, 0, serial);
    return true;
}

// An empty cutter switches cutting off. The function is held by a shared pointer to const: the
// worker copies that pointer under the turn lock and calls the function without the lock, so one
// replaced meanwhile lives until its call has ended.
void WebsocketConnectionManager::cutFramesWith(FrameCutter cutter) {
    std::shared_ptr<const FrameCutter> shared;
    if (cutter) {
        shared = std::make_shared<const FrameCutter>(std::move(cutter));
    }
    std::lock_guard<std::mutex> lock(m_turnMutex);
    m_cutter = std::move(shared);
}

void WebsocketConnectionManager::sendMessage(const Poco::Net::WebSocket& socket, const std::string& text) {
    sendFrame(socket, MessageFrame{text, kFrameText});
}

// Queues a frame from any thread; the reactor does the writing. The queue lock covers the test,
// the push and the registration of the write handler, so the reactor cannot find the queue empty
// and take the handler off between the push and the registration. A dropped frame or a failure is
// logged and not reported to the caller.
void WebsocketConnectionManager::sendFrame(const Poco::Net::WebSocket& socket, const MessageFrame& frame) {
    ORNAL_LOG_TRACE("Websocket SendMessage '" << peerAddressText(socket) << "'.");
    try {
        Poco::FastMutex::ScopedLock lock(m_queueMutex);
        // A connection already removed gets nothing: a queue and a write
        // handler made for it would find no connection, and a writer that
        // outlived it (an update timer) would bring them back each time. A
        // removal takes it off before it drops the connection's queue under
        // this lock.
        if (!isWritable(socket)) {
            ORNAL_LOG_DEBUG("Frame for a removed connection dropped");
            return;
        }
        auto found = m_messageQueues.find(socket);
        if (found == m_messageQueues.end()) {
            found = m_messageQueues.emplace(socket, SendQueue()).first;
            ORNAL_LOG_TRACE("Insertion in messageQueuesMap");
        }
        SendQueue& queue = found->second;
        // Once a queue has overflowed, later frames are dropped until the worker has removed the
        // connection. Sending some of them after a gap would give the peer a broken sequence.
        if (queue.overflowed) {
            ORNAL_LOG_DEBUG("Frame for " << peerAddressText(socket) << " dropped: the connection is being closed");
            return;
        }
        // Payload waiting in the queue plus what the reactor took out of it and has not yet
        // written.
        const std::size_t held = queue.bytes + queue.writing;
        // A frame larger than the whole bound still passes when nothing is held; with a single
        // byte held it overflows. So one big message can be sent to a peer that keeps up, but not
        // piled on others.
        if (held > 0 && held + frame.payload.size() > kMaxQueuedBytes) {
            queue.overflowed = true;
            ORNAL_LOG_ERROR("Send queue of " << peerAddressText(socket) << " holds " << held
                                             << " bytes the peer does not read: closing the connection");
            // Ahead of the data still queued: the worker would otherwise go on
            // serving a connection that is being closed.
            queueControl(Control{Control::Overflowed, new Poco::Net::WebSocket(socket)}, true);
            return;
        }
        queue.frames.push_back(frame);
        queue.bytes += frame.payload.size();
        if (socket.impl()->sockfd() == POCO_INVALID_SOCKET) {
            throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
        }
        // Repeated for each frame: the reactor keeps an observer equal to one it already has only
        // once, so the handler is not doubled.
        m_reactor.addEventHandler(socket, WritableObserver(*this, &WebsocketConnectionManager::onSocketWriteable));
        reactorWakeUp();
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception '" << exception.displayText() << "' while sending message");
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception '" << exception.what() << "' while sending message");
    }
}

// Unbinds before it takes the connection lock, then removes with ShutdownSocket alone, so that
// removeConnection does not unbind a second time. Listeners hear "normal shutdown". False means an
// empty handle, or a connection that was already removed.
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

// The caller holds the queue lock. No write handler is added: an idle socket is nearly always
// writable, and polling for that would keep the reactor spinning. sendFrame adds one when there is
// something to write.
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
        // With the reactor thread ended, no handler can be running and nobody would empty
        // m_pendingUnbinds, so the handlers are taken off directly.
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

// Separate from removeHandlers because stopWatchingWritable calls it with the queue lock already
// held, and one thread cannot take a FastMutex twice.
void WebsocketConnectionManager::detachHandlers(const Poco::Net::Socket& socket) {
    m_reactor.removeEventHandler(socket, ReadableObserver(*this, &WebsocketConnectionManager::onSocketReadable));
    m_reactor.removeEventHandler(socket, ErrorObserver(*this, &WebsocketConnectionManager::onSocketError));
    m_reactor.removeEventHandler(socket, ShutdownObserver(*this, &WebsocketConnectionManager::onReactorShutdown));
    m_reactor.removeEventHandler(socket, WritableObserver(*this, &WebsocketConnectionManager::onSocketWriteable));
}

// Called with the queue lock held, once nothing is left to write. Left in place, the write handler
// would make each poll return at once for a socket that has room.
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

// Runs on the reactor thread when it has read the wake-up byte. The list is swapped out first, so
// its lock is not held while removeHandlers waits for the queue lock.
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

// Takes the handlers off, or hands that to the reactor, and then drops the frames not yet sent. If
// the queue lock does not come free in 100 ms, the reactor thread returns false and
// removeConnection leaves the repeat to the worker; any other thread goes on waiting.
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
    // Drops the overflow mark along with the frames, as both live in the queue's entry.
    m_messageQueues.erase(socket);
    m_queueMutex.unlock();
    return true;
}

// Tells the listeners, on the removing thread and under the connection lock. A listener must
// therefore not wait for another thread that needs this lock. Whatever a listener throws is logged
// and goes no further, so that the removal runs to its end.
void WebsocketConnectionManager::invokeCloseWebsocketConnection(const Poco::SharedPtr<WebsocketData>& record,
                                                                unsigned char flags) {
    if (!record || !record->socket) {
        ORNAL_LOG_WARNING("Unable to invoke close for websocket based on invalid connection data");
        return;
    }
    ORNAL_LOG_TRACE("Send notification about closing of websocket to " << peerAddressText(*record->socket));
    try {
        // The payload points to this local handle, so a listener that wants to keep it must copy
        // the handle, not the pointer.
        const WebSocketProxy handle = handleOf(*record);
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

// Removes one connection and returns the entry after it, which loops must use because the erase
// invalidates their own iterator. The order counts: the removed mark stops new input and frames,
// the input still held is given back, listeners hear of the close, and then the client record, the
// handlers and, if asked for, a close frame follow. The lock is recursive, so callers that already
// hold it may call this.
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
        {
            std::lock_guard<std::mutex> writable(m_writableMutex);
            m_writable.erase(socket->impl());
        }
        forgetInput(record);
        // A frame still incomplete would otherwise stay with the guard, which would hold the
        // record until the time limit passed.
        frameEnded(*record);
        invokeCloseWebsocketConnection(record, flags);
        // After the listeners, so that during the close event they can still look the client up
        // under this connection.
        releaseClientRecord(*record);
        // Unbind alone takes the handlers and the queue off here and sends no close frame. Unbind
        // with AsyncUnbind leaves that work to the worker. ShutdownSocket without Unbind is for
        // shutdownConnection, which has unbound already.
        if ((flags & Unbind) != 0) {
            bool unbound = false;
            if ((flags & AsyncUnbind) == 0) {
                ORNAL_LOG_TRACE("WSCM: removeConnection(iter): Execute synchronous unbind");
                unbound = removeAllBindings(*socket);
            }
            if (!unbound) {
                ORNAL_LOG_TRACE("WSCM: removeConnection(iter): Enqueue asynchronous unbind");
                // The control shares ownership of the socket, so it outlives the erased map entry
                // until the worker has unbound it.
                queueControl(Control{Control::Removed, socket}, false);
            }
        } else {
            ORNAL_LOG_TRACE("WSCM: removeConnection(iter): Suppress unbind");
        }
        if ((flags & ShutdownSocket) != 0) {
            ORNAL_LOG_DEBUG("WSCM: shutdown websocket");
            // Written straight to the socket and not queued: frames still waiting for this
            // connection are not sent before it.
            sendCloseFrame(*socket, record.get(), kNormalClose);
        } else {
            ORNAL_LOG_TRACE("WSCM: removeConnection(iter): Suppress shutdown");
        }
    }
    return m_connections.erase(entry);
}

// True goes to the one caller that found the connection; one that comes second, such as a reactor
// shutdown notification after clearConnections, gets false and changes nothing. The lock is held
// from the search to the erase, so the iterator stays valid. The timer is adjusted afterwards
// because the shortest timeout may have gone with this connection.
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

// Holds the lock over the whole loop, so no connection can be added or removed by another thread
// halfway through.
void WebsocketConnectionManager::clearConnections() {
    Poco::Mutex::ScopedLock lock(m_connectionMutex);
    for (auto entry = m_connections.begin(); entry != m_connections.end();) {
        entry = removeConnection(entry, ShutdownSocket | Unbind | AsyncUnbind);
    }
}

// When three threads call this before the reactor reads the pipe, the first finds the flag false
// and writes the byte, and the other two find it true and write nothing. The one byte serves them
// all, as the reactor then works through the complete hand-over lists.
void WebsocketConnectionManager::reactorWakeUp() {
    m_reactor.wakeUp();
    // One byte in the pipe is enough to wake the reactor; more would only
    // fill the pipe while the reactor stalls, until every sender blocks.
    if (!m_wakeUpPending.exchange(true)) {
        m_pipe->sendTo(g_wakeUpByte, g_wakeUpLength, Poco::Net::SocketAddress(), 0);
    }
}

// Serves both the pipe and the WebSockets. A readable pipe means other threads left work that has
// to be done on the reactor thread: sockets to unbind and frames that ran out of time.
void WebsocketConnectionManager::onSocketReadable(const Poco::AutoPtr<Poco::Net::ReadableNotification>& notification) {
    ORNAL_LOG_TRACE("Websocket onSocketReadable");
    const Poco::Net::Socket socket = notification->socket();
    if (socket.impl() == m_pipe->impl()) {
        // Cleared before the read: a wake-up from now on writes a new byte.
        m_wakeUpPending.store(false);
        char received[g_wakeUpLength];
        m_pipe->receiveBytes(received, g_wakeUpLength);
        removePendingHandlers();
        closeExpiredFrames();
        return;
    }
    // Wraps the same socket implementation, so lookups by impl() find the record.
    Poco::Net::WebSocket webSocket(socket);
    readAvailable(webSocket);
}

// Makes one recv per readable event and leaves any rest in the socket, where the next poll reports
// it again. The receive buffer can be shared by all connections because it is used on the reactor
// thread alone and its bytes are appended to the record before the call ends.
void WebsocketConnectionManager::readAvailable(Poco::Net::WebSocket& socket) {
    Poco::SharedPtr<WebsocketData> record;
    if (!findWebsocketData(socket, record) || !record) {
        // Its handlers go with its pending unbinding.
        return;
    }
    // 0 keeps the connection; any other value is handed to removeConnection as its flags.
    unsigned char removeFlags = 0;
    const ssize_t received =
        ::recv(socket.impl()->sockfd(), m_receiveBuffer.data(), m_receiveBuffer.size(), MSG_DONTWAIT);
    if (received < 0) {
        const int error = errno;
        // Nothing to read after all, or a signal came in between: the connection is in order and
        // waits for its next event.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            return;
        }
        // A peer that reset its end has gone as one that closed it.
        if (error == ECONNRESET) {
            ORNAL_LOG_DEBUG("Websocket connection reset by peer.");
            removeConnection(socket, Unbind | CycleTimeout);
            return;
        }
        ORNAL_LOG_ERROR("Some exception has been thrown while reading from websocket. Exception: "
                        << std::strerror(error));
        removeFlags = Unbind;
    } else if (received == 0) {
        ORNAL_LOG_DEBUG("Websocket connection closed (available = 0).");
        // Given by a peer that closed and by one that reset: listeners get the reason "cycle
        // timeout" for both.
        removeFlags = Unbind | CycleTimeout;
    } else if (!admitInput(*record, static_cast<std::size_t>(received))) {
        // Refused input closes the connection. The bytes are already out of the socket, and going
        // on without them would leave the parser in the middle of a frame.
        ORNAL_LOG_ERROR("Websocket " << peerAddressText(socket) << " has " << record->inbound.size()
                                     << " bytes of input not yet handled, or its peer too much: closing the "
                                        "connection");
        removeFlags = Unbind;
    } else {
        record->touch();
        // An empty buffer means these bytes begin a frame, and its time limit starts now. Later
        // bytes of the same frame do not restart it, so a peer that sends one byte now and then
        // still runs out of time, although each byte counts as activity for the surveillance.
        if (record->inbound.empty()) {
            record->frameStartUs = steadyMicroseconds();
            frameBegun(record);
        }
        record->inbound.append(m_receiveBuffer.data(), static_cast<std::size_t>(received));
        removeFlags = takeFrames(socket, record);
    }
    if (removeFlags != 0) {
        ORNAL_LOG_DEBUG("Websocket closed by peer. Removing connection '" << peerAddressText(socket) << "'.");
        removeConnection(socket, removeFlags);
    }
}

// Takes every complete frame off the front of the record's buffer and leaves an incomplete one for
// the next read. Runs on the reactor thread, the one that changes the buffer. If a frame ends the
// connection, the flags are returned at once and the buffer is left as it is, since the record
// goes away with it.
unsigned char WebsocketConnectionManager::takeFrames(Poco::Net::WebSocket& socket,
                                                    Poco::SharedPtr<WebsocketData> record) {
    const std::string& inbound = record->inbound;
    std::size_t taken = 0;
    unsigned char removeFlags = 0;
    while (removeFlags == 0) {
        const std::size_t available = inbound.size() - taken;
        if (available < 2) {
            break;
        }
        const auto* head = reinterpret_cast<const unsigned char*>(inbound.data() + taken);
        const int flags = head[0];
        // Drops the mask bit: 0x85 is a masked frame of 5 bytes.
        uint64_t length = head[1] & 0x7F;
        std::size_t headSize = 2;
        if (length == kLength16) {
            if (available < 4) {
                break;
            }
            // High byte first: 0x01 0x00 after the 126 is a length of 256.
            length = (uint64_t{head[2]} << 8) | head[3];
            headSize = 4;
        } else if (length == kLength64) {
            if (available < 10) {
                break;
            }
            length = 0;
            // Eight bytes, high byte first, each pushing those before it up by 8 bits.
            for (int index = 2; index < 10; ++index) {
                length = (length << 8) | head[index];
            }
            headSize = 10;
        }
        // Tested as soon as the length is known and before waiting for the payload, so an
        // announced size cannot make the buffer grow toward it. It also keeps the additions and
        // the size_t cast below from overflowing.
        if (length > static_cast<uint64_t>(kMaxReceivedPayload)) {
            // The peer learns why: the frame's rest is never read.
            ORNAL_LOG_ERROR("Some exception has been thrown while reading from websocket. Exception: "
                            "WebSocket Exception: Payload too big ("
                            << length << " bytes announced)");
            // Sent here because the removal follows with Unbind alone and so sends no close frame
            // of its own.
            sendCloseFrame(socket, record.get(), Poco::Net::WebSocket::WS_PAYLOAD_TOO_BIG);
            removeFlags = Unbind;
            break;
        }
        const bool masked = (head[1] & kMaskBit) != 0;
        if (masked) {
            headSize += 4;
        }
        // Subtracting after the first test cannot go below zero. A masked frame with 5 bytes of
        // payload has a head of 2 + 4 = 6 bytes, so it waits until 11 are there.
        if (available < headSize || available - headSize < length) {
            break;
        }
        std::string payload(inbound, taken + headSize, static_cast<std::size_t>(length));
        if (masked) {
            // The key is the last four bytes of the head, and payload byte 4 uses key[0] again.
            // The bytes are unmasked in the copy, so the head that key points into stays
            // unchanged.
            const unsigned char* key = head + headSize - 4;
            for (std::size_t index = 0; index < payload.size(); ++index) {
                payload[index] = static_cast<char>(payload[index] ^ key[index % 4]);
            }
        }
        taken += headSize + static_cast<std::size_t>(length);
        const int opcode = flags & kOpcodeMask;
        // Must match what handleFrame passes to the worker; otherwise bytes would be given back
        // twice or not at all. For a masked frame of 5 bytes, a text gives back its 6 head bytes
        // now and 5 after delivery, while a ping gives back all 11 now.
        const bool data = !payload.empty() && opcode != kOpClose && opcode != kOpPing && opcode != kOpPong;
        // A data frame's payload stays counted until the worker has
        // delivered it.
        releaseInput(*record, headSize + (data ? 0 : payload.size()));
        removeFlags = handleFrame(socket, record, flags, std::move(payload));
    }
    if (removeFlags != 0) {
        return removeFlags;
    }
    // If nothing was taken, neither branch applies: the start time stays, and the limit goes on
    // counting from the frame's first bytes.
    if (taken == inbound.size()) {
        emptyBuffer(record->inbound);
        // 0 stands for no frame open; closeExpiredFrames relies on it.
        record->frameStartUs = 0;
        frameEnded(*record);
    } else if (taken > 0) {
        // The rest begins the next frame, which has its own time.
        record->inbound.erase(0, taken);
        record->frameStartUs = steadyMicroseconds();
        frameBegun(record);
    }
    return 0;
}

// Acts on one unmasked frame and returns 0 to keep the connection, or the flags to remove it with.
// Close, ping and pong are dealt with on the reactor thread; data go to the worker, so a slow
// listener does not hold up reading.
unsigned char WebsocketConnectionManager::handleFrame(Poco::Net::WebSocket& socket,
                                                     Poco::SharedPtr<WebsocketData> record, int flags,
                                                     std::string payload) {
    const int opcode = flags & kOpcodeMask;
    // A close without a status code is not answered. One with a code adds ShutdownSocket, so the
    // removal sends a close frame back and the listeners hear "normal shutdown".
    if (opcode == kOpClose && payload.empty()) {
        ORNAL_LOG_DEBUG("Websocket connection closed by peer without shutdown.");
        return Unbind;
    }
    if (opcode == kOpClose) {
        ORNAL_LOG_TRACE("Websocket connection closed by peer gracefully.");
        return ShutdownSocket | Unbind;
    }
    if (opcode == kOpPing) {
        if (payload.empty()) {
            ORNAL_LOG_TRACE("WebSocket PING was received from " << peerAddressText(socket)
                                                                << ", not containing any data");
        } else {
            ORNAL_LOG_TRACE("WebSocket PING was received with data: " << payload.size() << " bytes");
        }
        // A pong returns the ping's payload. It goes through the send queue, behind the frames
        // already waiting and counted against the same bound.
        sendFrame(socket, MessageFrame{std::move(payload), kFramePong});
        return 0;
    }
    if (opcode == kOpPong) {
        ORNAL_LOG_TRACE("WebSocket PONG received from " << peerAddressText(socket) << " with data : "
                                                        << payload.size() << " bytes");
        // The one place that sets the count of unanswered pings back. Other input merely puts off
        // the next ping.
        record->pongPending.store(0);
        return 0;
    }
    if (payload.empty()) {
        // An empty data frame, such as the final fragment some clients send
        // after the others: nothing to deliver.
        ORNAL_LOG_TRACE("Empty frame received from " << peerAddressText(socket));
        return 0;
    }
    ReceivedPiece frame;
    // What releaseInput must give back once the worker has delivered the piece. Fragments are not
    // joined here: each reaches the listeners as data of its own with its own flags.
    frame.held = payload.size();
    frame.data = std::move(payload);
    frame.flags = flags;
    queueForWorker(record, std::move(frame));
    return 0;
}

// Counts received bytes against two bounds, the connection's and that of all connections sharing
// its peer key, and adds nothing if either would be passed. The removed mark is tested under the
// turn lock: a removal sets it before forgetInput takes that lock, so bytes are either counted
// early enough to be given back there, or refused here.
bool WebsocketConnectionManager::admitInput(WebsocketData& record, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_turnMutex);
    const auto peer = m_peers.find(record.peerKey);
    if (record.removed.load() || peer == m_peers.end()) {
        return false;
    }
    if (record.inputHeld + bytes > kMaxUndeliveredInput || peer->second.inputHeld + bytes > kMaxPeerInput) {
        return false;
    }
    record.inputHeld += bytes;
    peer->second.inputHeld += bytes;
    return true;
}

// The counts are unsigned, so both subtractions are capped. If a connection was removed while 500
// of its bytes were being delivered, its own count is 0 by then: nothing is released, and the
// peer's count, which now covers other connections, stays right.
void WebsocketConnectionManager::releaseInput(WebsocketData& record, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_turnMutex);
    // A removed connection's bytes were released with it.
    const std::size_t released = std::min(bytes, record.inputHeld);
    record.inputHeld -= released;
    const auto peer = m_peers.find(record.peerKey);
    if (peer != m_peers.end()) {
        peer->second.inputHeld -= std::min(released, peer->second.inputHeld);
    }
}

// Appends a piece and puts its connection in line, in two levels: connections wait within their
// peer, and peers wait in m_peersWaiting. The waiting mark keeps a connection in line once,
// however many pieces it has. The peer joins its line with the first waiting connection; when a
// second one makes the size 2, the peer is there already.
void WebsocketConnectionManager::queueForWorker(Poco::SharedPtr<WebsocketData> record, ReceivedPiece piece) {
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        const auto peer = m_peers.find(record->peerKey);
        if (record->removed.load() || peer == m_peers.end()) {
            return;
        }
        record->inbox.push_back(std::move(piece));
        if (!record->waiting) {
            record->waiting = true;
            peer->second.waiting.push_back(record);
            if (peer->second.waiting.size() == 1) {
                m_peersWaiting.push_back(record->peerKey);
            }
        }
    }
    m_turnChanged.notify_one();
}

// Takes a removed connection out of the worker's bookkeeping: its pieces, its share of the peer's
// input, its place in line and its count in the peer. The pieces are swapped into a local, so
// their memory is freed after the lock.
void WebsocketConnectionManager::forgetInput(Poco::SharedPtr<WebsocketData> record) {
    std::deque<ReceivedPiece> dropped;
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        dropped.swap(record->inbox);
        const auto peer = m_peers.find(record->peerKey);
        if (peer == m_peers.end()) {
            return;
        }
        PeerTurns& turns = peer->second;
        turns.inputHeld -= std::min(record->inputHeld, turns.inputHeld);
        record->inputHeld = 0;
        if (record->waiting) {
            record->waiting = false;
            turns.waiting.erase(std::remove(turns.waiting.begin(), turns.waiting.end(), record), turns.waiting.end());
            // A peer without waiting connections has to leave the line, because runWorker takes
            // the front of the peer's connections without testing for one.
            if (turns.waiting.empty()) {
                m_peersWaiting.erase(std::remove(m_peersWaiting.begin(), m_peersWaiting.end(), record->peerKey),
                                     m_peersWaiting.end());
            }
        }
        if (turns.connections > 0) {
            --turns.connections;
        }
        // The last connection takes the entry with it, so m_peers does not grow with every peer
        // that was ever here.
        if (turns.connections == 0 && turns.waiting.empty()) {
            m_peers.erase(peer);
        }
    }
    if (!dropped.empty()) {
        ORNAL_LOG_DEBUG("Websocket data dropped: " << dropped.size() << " pieces of a connection that is gone");
    }
}

// False as soon as the connection is removed or its send queue has overflowed, whereas isWritable
// stays true until the removal. The lookup releases the connection lock before the queue lock is
// taken.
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
    // Port 0 means addConnection could not read the peer's address, so there is nothing to look
    // the client record up by.
    if (record.peerAddress.port() == 0) {
        return;
    }
    Poco::SharedPtr<ClientConnectionManager> clients = ApplicationServices::getService<ClientConnectionManager>();
    if (!clients) {
        return;
    }
    // Its own record only: a later connection from the same address and
    // port may have one by now.
    if (record.recordSerial != 0) {
        clients->removeConnection(record.peerAddress, record.localAddress, record.recordSerial);
    } else {
        clients->removeConnection(record.peerAddress, record.localAddress);
    }
}

// Starts or restarts the time limit of the record's open frame. The entry is keyed by the record,
// so the next frame overwrites the deadline of the one before, and its shared pointer keeps the
// record alive while the guard holds it. Times are in microseconds and the limit in milliseconds,
// hence the factor.
void WebsocketConnectionManager::frameBegun(Poco::SharedPtr<WebsocketData> record) {
    {
        std::lock_guard<std::mutex> lock(m_frameGuardMutex);
        m_openFrames[record.get()] = std::make_pair(record->frameStartUs + kFrameTimeLimitMs * 1000, record);
    }
    m_frameGuardChanged.notify_one();
}

void WebsocketConnectionManager::frameEnded(const WebsocketData& record) {
    Poco::SharedPtr<WebsocketData> released;
    std::lock_guard<std::mutex> lock(m_frameGuardMutex);
    // No entry is normal: no frame was open, or the guard has already moved it to the expired
    // ones, where closeExpiredFrames checks it again.
    const auto found = m_openFrames.find(&record);
    if (found != m_openFrames.end()) {
        // Its share goes after the lock: the record may end with it.
        released = found->second.second;
        m_openFrames.erase(found);
    }
}

// Sleeps until the earliest deadline and moves what has expired to a list for the reactor. It
// closes nothing itself, since the frame's start time and buffer belong to the reactor thread.
void WebsocketConnectionManager::runFrameGuard() {
    std::unique_lock<std::mutex> lock(m_frameGuardMutex);
    while (!m_frameGuardStop) {
        if (m_openFrames.empty()) {
            m_frameGuardChanged.wait(lock);
            continue;
        }
        int64_t earliest = m_openFrames.begin()->second.first;
        for (const auto& open : m_openFrames) {
            earliest = std::min(earliest, open.second.first);
        }
        const int64_t now = steadyMicroseconds();
        if (now < earliest) {
            // With deadlines at 900 and 1200 ms and the time at 700 ms, it waits 200 ms. A
            // notification or a stray wake-up just leads around the loop, where the earliest
            // deadline is worked out anew.
            m_frameGuardChanged.wait_for(lock, std::chrono::microseconds(earliest - now));
            continue;
        }
        for (auto open = m_openFrames.begin(); open != m_openFrames.end();) {
            if (open->second.first <= now) {
                m_expiredFrames.push_back(open->second.second);
                open = m_openFrames.erase(open);
            } else {
                ++open;
            }
        }
        // Released while waking the reactor, which takes this lock itself in frameBegun,
        // frameEnded and closeExpiredFrames.
        lock.unlock();
        reactorWakeUp();
        lock.lock();
    }
}

// Runs on the reactor thread, where frames are also begun and completed, so the test below cannot
// race with either. A connection whose late frame was completed and followed by a new one is left
// alone: the new frame has a younger start and its own entry with the guard.
void WebsocketConnectionManager::closeExpiredFrames() {
    std::vector<Poco::SharedPtr<WebsocketData>> expired;
    {
        std::lock_guard<std::mutex> lock(m_frameGuardMutex);
        expired.swap(m_expiredFrames);
    }
    const int64_t now = steadyMicroseconds();
    for (const Poco::SharedPtr<WebsocketData>& record : expired) {
        // A frame completed since, or the connection gone: nothing to do.
        if (record->removed.load() || record->frameStartUs == 0 ||
            now - record->frameStartUs < kFrameTimeLimitMs * 1000) {
            continue;
        }
        ORNAL_LOG_ERROR("Websocket " << peerAddressText(*record->socket) << " did not complete a frame within "
                                     << kFrameTimeLimitMs << " ms: closing the connection");
        ORNAL_LOG_ERROR("Some exception has been thrown while reading from websocket. Exception: Timeout: frame not "
                        "complete within "
                        << kFrameTimeLimitMs << " ms");
        removeConnection(*record->socket, Unbind | CycleTimeout);
    }
}

// Writes a close frame with one send that does not wait, from whichever thread removes the
// connection. For code 1000 the bytes are 0x88 0x02 0x03 0xE8: FIN and the close opcode, a length
// of 2, and the code. A failure is logged and nothing more, as the connection is going anyway.
void WebsocketConnectionManager::sendCloseFrame(const Poco::Net::WebSocket& socket, const WebsocketData* record,
                                                uint16_t code) {
    // After half a frame, the peer would take these four bytes for the rest of that frame's
    // payload.
    if (record != nullptr && record->midFrame.load()) {
        ORNAL_LOG_DEBUG("No close frame to " << peerAddressText(socket) << ": a frame to it is half written");
        return;
    }
    const char frame[4] = {static_cast<char>(Poco::Net::WebSocket::FRAME_FLAG_FIN | kOpClose), 2,
                           static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    if (socket.impl() == nullptr || socket.impl()->sockfd() == POCO_INVALID_SOCKET ||
        ::send(socket.impl()->sockfd(), frame, sizeof(frame), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof(frame))) {
        ORNAL_LOG_WARNING("Close frame " << code << " not sent to " << peerAddressText(socket));
    }
}

void WebsocketConnectionManager::onSocketWriteable(
    const Poco::AutoPtr<Poco::Net::WritableNotification>& notification) {
    ORNAL_LOG_TRACE("Websocket onSocketWriteable");
    Poco::Net::WebSocket socket(notification->socket());
    Poco::SharedPtr<WebsocketData> record;
    // Without a record there is nothing to write for, so the write handler and whatever queue is
    // left are removed here.
    if (!findWebsocketData(socket, record) || !record) {
        if (!m_queueMutex.tryLock(kWriteLockWaitMs)) {
            ORNAL_LOG_WARNING("Can not check message queue - mutex is not lockable");
            return;
        }
        // The lock was taken by tryLock; adopting it makes sure it is released on every way out.
        std::unique_lock<Poco::FastMutex> lock(m_queueMutex, std::adopt_lock);
        // A connection removed by another thread, whose handlers the reactor
        // has not taken off yet; no frame is queued for it any more.
        ORNAL_LOG_DEBUG("Can not find ConnectionData for Websocket "
                        << peerAddressText(socket) << ". Removing event handler and erase message queue.");
        m_reactor.removeEventHandler(socket, WritableObserver(*this, &WebsocketConnectionManager::onSocketWriteable));
        m_messageQueues.erase(socket);
        return;
    }
    if (!writeAvailable(socket, *record)) {
        removeAfterWriteError(socket);
    }
}

// Writes as much as the socket takes without waiting. False means the socket failed and the
// connection must go. True covers the rest, including a queue lock that did not come free in time:
// the write handler is still registered, so the next writable event tries again. The queue is
// looked at only when the last batch is completely written, which keeps the frames in order.
bool WebsocketConnectionManager::writeAvailable(const Poco::Net::WebSocket& socket, WebsocketData& record) {
    // The frames leave the queue under the lock and are written without it,
    // as far as the socket takes them: a peer that reads slowly holds
    // neither the reactor nor the senders.
    if (record.outboundSent >= record.outbound.size()) {
        std::deque<MessageFrame> frames;
        {
            if (!m_queueMutex.tryLock(kWriteLockWaitMs)) {
                ORNAL_LOG_WARNING("Can not check message queue - mutex is not lockable");
                return true;
            }
            std::unique_lock<Poco::FastMutex> lock(m_queueMutex, std::adopt_lock);
            const auto found = m_messageQueues.find(socket);
            if (found != m_messageQueues.end()) {
                frames.swap(found->second.frames);
                // Moved, not dropped, so that sendFrame still counts these bytes: with 300 queued,
                // bytes goes to 0 and writing to 300, and the sum it tests stays 300.
                found->second.writing = found->second.bytes;
                found->second.bytes = 0;
            }
        }
        record.outbound.clear();
        record.outboundSent = 0;
        for (const MessageFrame& frame : frames) {
            ORNAL_LOG_TRACE("Websocket sending to " << peerAddressText(socket) << ": " << frame.payload.size()
                                                    << " bytes, flags " << frame.flags);
            // The batch becomes one run of bytes, so several small frames can leave in one send.
            appendFrame(record.outbound, frame.flags, frame.payload);
        }
    }
    bool wrote = false;
    while (record.outboundSent < record.outbound.size()) {
        const ssize_t sent = ::send(socket.impl()->sockfd(), record.outbound.data() + record.outboundSent,
                                    record.outbound.size() - record.outboundSent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            // The socket may take just a part; the rest stays in outbound and goes on from this
            // offset, now or at the next event.
            record.outboundSent += static_cast<std::size_t>(sent);
            wrote = true;
            continue;
        }
        const int error = errno;
        if (sent < 0 && error == EINTR) {
            continue;
        }
        // The socket's buffer is full. That is no failure: the remaining bytes keep the write
        // handler registered.
        if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            break;
        }
        ORNAL_LOG_ERROR("Exception has been thrown while writing to websocket. '" << std::strerror(error) << "'");
        return false;
    }
    const std::size_t left = record.outbound.size() - record.outboundSent;
    // Also true when the bytes sent happen to end between two frames of the batch, as frame
    // borders are not tracked. A close frame is then left out although it would have fitted, which
    // does no harm to the stream.
    record.midFrame.store(left > 0 && record.outboundSent > 0);
    if (left == 0) {
        emptyBuffer(record.outbound);
        record.outboundSent = 0;
    }
    // A peer that takes nothing does not count as active, so the surveillance can still find it
    // idle.
    if (wrote) {
        record.touch();
    }
    // Held from the test of the queue to the removal of the handler. Otherwise sendFrame could
    // queue a frame and register its handler in between, and that handler would be taken off with
    // the frame still waiting.
    Poco::FastMutex::ScopedLock lock(m_queueMutex);
    const auto found = m_messageQueues.find(socket);
    if (found != m_messageQueues.end()) {
        found->second.writing = left;
    }
    // Frames queued meanwhile, or bytes the socket did not take, keep the
    // handler for the next writable event.
    if (left == 0 && (found == m_messageQueues.end() || found->second.frames.empty())) {
        ORNAL_LOG_TRACE("Remove Binding to WritableNotification for Websocket " << peerAddressText(socket));
        stopWatchingWritable(socket);
    }
    return true;
}

void WebsocketConnectionManager::removeAfterWriteError(const Poco::Net::WebSocket& socket) {
    ORNAL_LOG_WARNING("Error occured for a websocket connection. Removing connection '" << peerAddressText(socket)
                                                                                        << "'.");
    // Unbind alone, without a close frame: the socket has just failed to write.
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

// Called for each bound socket as the reactor stops. clearConnections may have been there first;
// the removal then finds no entry and nothing happens twice.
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

// Sets the time between surveillance passes to the shortest timeout of the connections, at most 10
// s: timeouts of 60000 and 3000 ms give 3000, and 60000 alone gives 10000. An unchanged period
// leaves the timer as it is, so most calls for ordinary connections end early.
void WebsocketConnectionManager::updateConnectionSurveillanceTimer() {
    Poco::Mutex::ScopedLock lock(m_connectionMutex);
    int64_t minimumUs = kMaxSurveillancePeriodUs;
    for (const auto& entry : m_connections) {
        if (entry.second && entry.second->timeoutBeforePingUs < minimumUs) {
            minimumUs = entry.second->timeoutBeforePingUs;
        }
    }
    const int64_t periodMs = minimumUs / 1000;
    // A cancelled task means the destructor has begun; no timer may be made after that, as it
    // would not be stopped.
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

// Looks at each connection that has been idle for its timeout. The first such pass finds no
// unanswered ping and sends one, the second finds one and sends another, and the third finds two
// and closes. With the default of 60 s, a silent peer is gone after roughly three minutes. The
// connection lock is held for the whole pass, close events included.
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
                // Restarts the idle time, so the peer has a full timeout to answer before it is
                // looked at again.
                record->touch();
                ORNAL_LOG_TRACE("Websocket PING sent to " << peerAddressText(*record->socket));
                ++entry;
            } else {
                ORNAL_LOG_ERROR("Close Websocket " << peerAddressText(*record->socket) << " because of timeout.");
                // Unbinding is left to the worker, as this thread holds the connection lock and
                // should not wait for the queue lock under it.
                entry = removeConnection(entry, ShutdownSocket | Unbind | AsyncUnbind | PongTimeout);
            }
        }
    } catch (const Poco::Exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception in onSurveillanceTimer: " << exception.displayText());
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception in onSurveillanceTimer: " << exception.what());
    }
}

// Passes work to the worker. Urgent controls go to the front of the line; both kinds come before
// received data.
void WebsocketConnectionManager::queueControl(Control control, bool urgent) {
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        if (urgent) {
            m_controls.push_front(std::move(control));
        } else {
            m_controls.push_back(std::move(control));
        }
    }
    m_turnChanged.notify_one();
}

// Does one thing per round: a control if there is any, otherwise one piece of data. With peer A
// waiting on connections a1 and a2 and peer B on b1, the order is a1, b1, a2, b1 while they have
// data, so many connections bring a peer no larger share. The turn lock is released while
// listeners run, so they may send, close or block without stopping the reactor.
void WebsocketConnectionManager::runWorker() {
    std::unique_lock<std::mutex> lock(m_turnMutex);
    for (;;) {
        m_turnChanged.wait(lock, [this] { return m_workerStop || !m_controls.empty() || !m_peersWaiting.empty(); });
        if (m_workerStop) {
            return;
        }
        if (!m_controls.empty()) {
            const Control control = std::move(m_controls.front());
            m_controls.pop_front();
            lock.unlock();
            try {
                if (control.type == Control::Removed) {
                    ORNAL_LOG_TRACE("Handle Websocket Removed Event");
                    // On this thread removeAllBindings waits for the queue lock as long as it
                    // takes, so a removal the reactor gave up on is completed here.
                    removeAllBindings(*control.socket);
                } else {
                    // No close frame: a peer that reads nothing would not
                    // read it.
                    removeConnection(*control.socket, Unbind);
                }
            } catch (const std::exception& exception) {
                ORNAL_LOG_CRITICAL("Caught exception in WSCM WorkerThread: " << exception.what());
            }
            lock.lock();
            continue;
        }
        // One piece of the next peer in turn, from its next connection in
        // turn; both go to the back of their lines if they have more.
        const uint64_t key = m_peersWaiting.front();
        m_peersWaiting.pop_front();
        // The entry exists: forgetInput erases a peer only when none of its connections waits. The
        // reference is valid under the lock alone, as another thread may erase the peer once it is
        // released.
        PeerTurns& turns = m_peers[key];
        Poco::SharedPtr<WebsocketData> record = turns.waiting.front();
        turns.waiting.pop_front();
        ReceivedPiece& front = record->inbox.front();
        const std::shared_ptr<const FrameCutter> cutter = m_cutter;
        // Pieces that come from cutFrame are not whole, so they are not cut again.
        const bool toCut = front.whole && cutter;
        ReceivedPiece taken;
        std::string piece;
        if (toCut || front.whole) {
            taken = std::move(front);
            record->inbox.pop_front();
        } else {
            // ends holds where each piece stops in the common text. For "abcdef" with ends 2 and
            // 6, next = 0 gives "ab" from 0 to 2, and next = 1 gives "cdef" from 2 to 6.
            const std::size_t begin = front.next == 0 ? 0 : front.ends[front.next - 1];
            piece.assign(front.data, begin, front.ends[front.next] - begin);
            taken.flags = front.flags;
            taken.whole = false;
            // The frame's input is given back with its last piece, because the common text stays
            // in memory until then.
            if (++front.next == front.ends.size()) {
                taken.held = front.held;
                record->inbox.pop_front();
            }
        }
        // With nothing left, the connection leaves the line, and the next piece puts it back.
        // Otherwise it goes behind the peer's other connections, and the peer behind the other
        // peers.
        if (record->inbox.empty()) {
            record->waiting = false;
        } else {
            turns.waiting.push_back(record);
        }
        if (!turns.waiting.empty()) {
            m_peersWaiting.push_back(key);
        }
        lock.unlock();
        if (toCut) {
            cutFrame(record, key, std::move(taken));
        } else if (taken.whole) {
            deliver(record, std::move(taken.data), taken.flags);
        } else {
            deliver(record, std::move(piece), taken.flags);
        }
        // A frame that was cut is still counted: cutFrame moves its count to the pieces, or gives
        // it back itself.
        if (!toCut) {
            releaseInput(*record, taken.held);
        }
        lock.lock();
    }
}

// Runs on the worker thread without the turn lock, so cutting a large frame does not hold up the
// reactor. No piece is delivered here; they wait for their turns in runWorker.
void WebsocketConnectionManager::cutFrame(Poco::SharedPtr<WebsocketData> record, uint64_t key,
                                          ReceivedPiece frame) {
    // A frame of many requests takes as many turns. The pieces go back to
    // the front of its connection's data as one text and their ends: their
    // count costs 4 bytes each, counted with the frame's input.
    std::shared_ptr<const FrameCutter> cutter;
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        cutter = m_cutter;
    }
    ReceivedPiece cut;
    cut.flags = frame.flags;
    cut.whole = false;
    try {
        std::vector<std::string> texts;
        if (cutter) {
            (*cutter)(frame.data, texts);
        }
        std::size_t length = 0;
        for (const std::string& text : texts) {
            length += text.size();
        }
        cut.data.reserve(length);
        cut.ends.reserve(texts.size());
        for (std::string& text : texts) {
            cut.data += text;
            // Frees each text once it is copied, so the pieces are not in memory twice for longer
            // than needed.
            std::string().swap(text);
            // Running totals: the texts "ab" and "cdef" give the data "abcdef" and the ends 2 and
            // 6.
            cut.ends.push_back(static_cast<uint32_t>(cut.data.size()));
        }
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception while cutting a websocket frame - " << exception.what());
        // Without ends nothing is queued: the frame is dropped and its input given back below. A
        // cutter that yields no text ends the same way.
        cut.ends.clear();
    }
    std::string().swap(frame.data);
    // 1000 texts of 10 bytes, cut from a frame with 999 delimiters, held 10999 bytes. They now
    // want 10000 + 4000 = 14000, so 3001 are added to both counts.
    const std::size_t wanted = cut.data.size() + cut.ends.size() * sizeof(uint32_t);
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        const auto peer = m_peers.find(key);
        if (!cut.ends.empty() && !record->removed.load() && peer != m_peers.end()) {
            // The ends may take more than the delimiters gave back; the
            // difference is counted, not refused: it is one frame's.
            if (wanted > frame.held) {
                record->inputHeld += wanted - frame.held;
                peer->second.inputHeld += wanted - frame.held;
                cut.held = wanted;
            } else {
                cut.held = frame.held;
            }
            // At the front, ahead of frames that arrived while this one was being cut, so the
            // connection's data keep their order.
            record->inbox.push_front(std::move(cut));
            // The mark is clear if this frame was the connection's last piece when it was taken.
            // No notification is needed: this is the worker's own thread, and it looks at the line
            // before it waits.
            if (!record->waiting) {
                record->waiting = true;
                peer->second.waiting.push_back(record);
                if (peer->second.waiting.size() == 1) {
                    m_peersWaiting.push_back(key);
                }
            }
            queued = true;
        }
    }
    if (!queued) {
        // If the connection was removed meanwhile, its count is already 0 and this gives back
        // nothing a second time.
        releaseInput(*record, frame.held);
    }
}

// Hands data to the listeners on the worker thread with no lock of the manager held. The removed
// mark keeps data back after the close event, except for a delivery already past this test when
// the removal begins.
void WebsocketConnectionManager::deliver(const Poco::SharedPtr<WebsocketData>& record, std::string data, int flags) {
    if (record->removed.load()) {
        return;
    }
    try {
        const WebSocketProxy handle = handleOf(*record);
        // Points to the local handle above, valid for the length of the call; a listener that
        // answers later has to copy the handle.
        const WebsocketDataEventPayload payload{&handle, std::string(), std::move(data), flags};
        m_dataEvent.notify(this, payload);
    } catch (const std::exception& exception) {
        ORNAL_LOG_ERROR("Caught Exception while sending DataAvailable notifications - " << exception.what());
    }
}

}  // namespace Net
}  // namespace Ornal
