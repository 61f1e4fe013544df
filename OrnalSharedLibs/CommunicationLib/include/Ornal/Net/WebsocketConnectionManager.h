#ifndef ORNAL_NET_WEBSOCKETCONNECTIONMANAGER_H
#define ORNAL_NET_WEBSOCKETCONNECTIONMANAGER_H

// Owns every WebSocket connection once its HTTP upgrade has succeeded: one
// record per connection, one socket reactor that reads and writes them all,
// a bounded send queue per socket, and two events: m_dataEvent (one per
// received data frame, raised on the worker thread) and m_closeEvent (one per
// removed connection, raised on the removing thread, under the connection
// lock: its handlers must not wait for a thread that needs that lock).
//
// Threads it owns: the reactor thread (reads, writes, pongs, removals on
// errors), the worker (delivers data, finishes unbindings), the frame guard
// (ends the read of a frame that takes longer than kFrameTimeLimit) and the
// surveillance timer (pings idle peers, closes silent ones). The reactor and
// the worker start in the constructor, the guard and the timer with the
// first connection; all are joined in the destructor.
//
// What one peer may take: the reactor for one frame at most kFrameTimeLimit
// (then that connection is closed), kMaxUndeliveredInput bytes of received
// data the worker has not delivered yet (beyond it the connection is
// closed), kMaxQueuedBytes of unread output. The data of a connection that
// is gone is dropped, not delivered. Any thread may add,
// write to (through a WebSocketProxy), shut down and remove connections.
//
// Lock order: the connection lock (recursive) before the queue lock, never
// the reverse. Reactor handlers are removed on the reactor thread only: Poco
// holds an observer's lock while its handler runs, and a handler may wait for
// the connection lock.

#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/WebSocketProxy.h"
#include "Poco/Util/TimerFixed.h"

#include <Poco/BasicEvent.h>
#include <Poco/Buffer.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>
#include <Poco/Util/TimerTaskAdapter.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PipeSocket;

namespace Ornal {
namespace Net {

// One received data frame.
struct WebsocketDataEventPayload {
    const WebSocketProxy* proxy;  // valid during the notification only: copy it to keep it
    std::string auxText;          // left empty
    std::string data;             // the frame's payload
    int flags;                    // the frame's flags as Poco::Net::WebSocket::receiveFrame reports them
};

// One removed connection.
struct WebsocketEventPayload {
    const WebSocketProxy* proxy;  // valid during the notification only
    std::string reason;           // "PONG timeout", "cycle timeout", "normal shutdown" or empty
};

// What the connection manager and the data splitter share, so that a
// consumer binds to either in the same way.
class IWebsocketDataEventDispatcher {
public:
    virtual ~IWebsocketDataEventDispatcher();

    Poco::BasicEvent<const WebsocketDataEventPayload, Poco::FastMutex> m_dataEvent;
};

class WebsocketConnectionManager : public IWebsocketDataEventDispatcher {
public:
    // Remove flags.
    enum : unsigned char {
        ShutdownSocket = 0x01,  // send a close frame (1000); reason "normal shutdown"
        Unbind = 0x02,          // remove the reactor handlers and the send queue
        AsyncUnbind = 0x04,     // with Unbind: leave the unbinding to the worker
        CycleTimeout = 0x08,    // reason "cycle timeout"
        PongTimeout = 0x10,     // reason "PONG timeout"
    };

    // One connection. lastAction and pongPending are written by the reactor
    // without the connection lock and by the surveillance under it: each is
    // one atomic value.
    struct WebsocketData {
        Poco::SharedPtr<Poco::Net::WebSocket> socket;
        std::atomic<int64_t> lastAction{0};  // steady clock, microseconds
        std::atomic<uint32_t> pongPending{0};
        int64_t timeoutBeforePingUs = 0;
        // Payload bytes received and not yet delivered by the worker.
        std::atomic<std::size_t> undeliveredBytes{0};
        // Set when the connection is removed: its queued data is dropped.
        std::atomic<bool> removed{false};
        // The connection's two ends as they were when it was added: its
        // client record is released by them when the connection is removed.
        Poco::Net::SocketAddress peerAddress;
        Poco::Net::SocketAddress localAddress;

        void touch();
        int64_t idleMicroseconds() const;
    };

    struct MessageFrame {
        std::string payload;
        int flags;  // Poco::Net::WebSocket::sendFrame flags: final bit plus opcode
    };

    // Frames waiting for one socket, with their payload bytes, and the
    // payload bytes the reactor has taken out and is writing.
    struct SendQueue {
        std::deque<MessageFrame> frames;
        std::size_t bytes = 0;
        std::size_t writing = 0;
        bool overflowed = false;
    };

    class WorkerThread : public Poco::Runnable {
    public:
        WorkerThread(WebsocketConnectionManager& manager, Poco::NotificationQueue& queue,
                     Poco::BasicEvent<const WebsocketDataEventPayload, Poco::FastMutex>& dataEvent);
        ~WorkerThread() override;
        void run() override;

    private:
        WebsocketConnectionManager& m_manager;
        Poco::NotificationQueue& m_queue;
        Poco::BasicEvent<const WebsocketDataEventPayload, Poco::FastMutex>& m_dataEvent;
    };

    using WebsocketDataContainer = std::map<Poco::Net::SocketImpl*, Poco::SharedPtr<WebsocketData>>;

    // Payload bytes one socket may have waiting or being written: more than
    // one update of the largest element needs. A peer that does not read
    // that much is closed rather than allowed to grow the queue without end;
    // a single frame larger than this still goes out through an empty queue.
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
    // Payload bytes of the largest frame read; a larger one closes the
    // connection with 1009 (message too big).
    static constexpr int kMaxReceivedPayload = 2047999;
    // Payload bytes of one connection received and not yet delivered: two of
    // the largest frames. A peer that sends faster than its data are handled
    // is closed rather than allowed to grow the worker's queue without end.
    static constexpr std::size_t kMaxUndeliveredInput = 4 * 1024 * 1024;
    // The longest the reactor waits for the rest of one frame; a frame still
    // incomplete then closes its connection, and only that one.
    static constexpr int64_t kFrameTimeLimitMs = 10000;

    WebsocketConnectionManager();
    ~WebsocketConnectionManager() override;

    WebsocketConnectionManager(const WebsocketConnectionManager&) = delete;
    WebsocketConnectionManager& operator=(const WebsocketConnectionManager&) = delete;

    // Registers an upgraded socket; a ping time-out below 1 ms means 60 s.
    // Poco::NullPointerException for an empty pointer,
    // Poco::Net::ConnectionRefusedException for a socket already registered.
    WebSocketProxy addConnection(Poco::SharedPtr<Poco::Net::WebSocket>& socket, long pingTimeoutMs);
    // Admits at most one WebSocket per client id and server port: upgrades
    // and registers the connection, or refuses it (false) without an answer.
    bool addLimitedConnection(const ClientConnectionInformation& info, Poco::Net::HTTPServerRequest& request,
                              Poco::Net::HTTPServerResponse& response);

    void sendMessage(const Poco::Net::WebSocket& socket, const std::string& text);
    void sendFrame(const Poco::Net::WebSocket& socket, const MessageFrame& frame);
    bool shutdownConnection(const WebSocketProxy& handle);
    bool removeConnection(const Poco::Net::WebSocket& socket, unsigned char flags);
    WebsocketDataContainer::iterator removeConnection(WebsocketDataContainer::iterator entry, unsigned char flags);
    void clearConnections();
    bool removeAllBindings(const Poco::Net::WebSocket& socket);
    void bindConnection(const Poco::Net::WebSocket& socket);
    void unbindConnection(const Poco::Net::WebSocket& socket);
    bool findWebsocketData(const Poco::Net::WebSocket& socket, Poco::SharedPtr<WebsocketData>& record) const;
    // Whether data from this connection are still to be handled: it is
    // registered and not being closed for an over-full send queue.
    bool isServed(const Poco::Net::WebSocket& socket);
    void invokeCloseWebsocketConnection(const Poco::SharedPtr<WebsocketData>& record, unsigned char flags);

    void onSocketReadable(const Poco::AutoPtr<Poco::Net::ReadableNotification>& notification);
    void onSocketWriteable(const Poco::AutoPtr<Poco::Net::WritableNotification>& notification);
    void onSocketError(const Poco::AutoPtr<Poco::Net::ErrorNotification>& notification);
    void onReactorShutdown(const Poco::AutoPtr<Poco::Net::ShutdownNotification>& notification);
    // Queues the frame for the worker; false when the connection has more
    // undelivered input than kMaxUndeliveredInput (the caller removes it).
    bool invokeSocketDataAvailable(const Poco::Net::WebSocket& socket, std::string data, int flags);
    void reactorWakeUp();

    void onSurveillanceTimer(Poco::Util::TimerTask& task);
    void updateConnectionSurveillanceTimer();

    // The peer address text of a socket, for log lines.
    static std::string peerAddressText(const Poco::Net::Socket& socket);

    Poco::BasicEvent<const WebsocketEventPayload, Poco::FastMutex> m_closeEvent;

private:
    bool isReactorThread() const;
    void readFrame(Poco::Net::WebSocket& socket);
    void removeAfterWriteError(const Poco::Net::WebSocket& socket);
    // On the reactor thread only (see unbindConnection).
    void removeHandlers(const Poco::Net::Socket& socket);
    // Leaves the socket's read, error and shutdown handlers, under the queue
    // lock and on the reactor thread only: Poco 1.11 keeps asking for
    // writability after the writable handler alone is removed, and the
    // reactor then wakes without pause.
    void stopWatchingWritable(const Poco::Net::Socket& socket);
    void addConnectionHandlers(const Poco::Net::Socket& socket);
    // The same without the queue lock.
    void detachHandlers(const Poco::Net::Socket& socket);
    void removePendingHandlers();
    // The frame guard: the reactor arms it before it reads a frame and
    // disarms it after; armed longer than kFrameTimeLimitMs, the guard
    // shuts the socket's receiving side, and the read ends at once.
    // Returns whether the guard fired for this read.
    void armFrameGuard(const Poco::Net::Socket& socket);
    bool disarmFrameGuard();
    void runFrameGuard();
    // Releases the client record of a removed connection: it no longer
    // counts against the connection limits, whatever still holds its socket.
    static void releaseClientRecord(const WebsocketData& record);

    WebsocketDataContainer m_connections;
    mutable Poco::Mutex m_connectionMutex;  // guards m_connections
    std::map<Poco::Net::WebSocket, SendQueue> m_messageQueues;
    Poco::FastMutex m_queueMutex;  // guards m_messageQueues and every change of the reactor's handlers
    Poco::Net::SocketReactor m_reactor;
    // Sockets whose handlers the reactor thread is to remove; a leaf lock.
    std::mutex m_pendingUnbindMutex;
    std::vector<Poco::Net::Socket> m_pendingUnbinds;
    std::unique_ptr<PipeSocket> m_pipe;
    // Set while a wake-up byte waits in the pipe: a stalled reactor then
    // never fills the pipe and blocks the senders.
    std::atomic<bool> m_wakeUpPending{false};
    Poco::Thread m_reactorThread;
    Poco::Buffer<char> m_receiveBuffer;  // the reactor thread's alone; holds one frame
    Poco::NotificationQueue m_workerQueue;
    // Made for the first connection; guarded by m_connectionMutex.
    std::unique_ptr<Poco::Util::TimerFixed> m_timer;
    Poco::AutoPtr<Poco::Util::TimerTaskAdapter<WebsocketConnectionManager>> m_surveillanceTask;
    int64_t m_surveillancePeriodMs;  // guarded by m_connectionMutex
    std::vector<WorkerThread*> m_workers;
    Poco::ThreadPool m_workerPool;
    // The frame guard's state; a leaf lock.
    std::mutex m_frameGuardMutex;
    std::condition_variable m_frameGuardChanged;
    Poco::Net::Socket m_guardedSocket;
    bool m_frameGuardArmed = false;
    bool m_frameGuardFired = false;
    bool m_frameGuardStop = false;
    std::chrono::steady_clock::time_point m_frameDeadline;
    Poco::Thread m_frameGuardThread;
    bool m_frameGuardStarted = false;  // guarded by m_connectionMutex
};

}  // namespace Net
}  // namespace Ornal

#endif
