#ifndef ORNAL_NET_WEBSOCKETCONNECTIONMANAGER_H
#define ORNAL_NET_WEBSOCKETCONNECTIONMANAGER_H

// Owns every WebSocket connection once its HTTP upgrade has succeeded: one
// record per connection, one socket reactor that reads and writes them all,
// a bounded send queue per socket, and two events: m_dataEvent (one per
// received data frame, or per piece of it when frames are cut, raised on the
// worker thread) and m_closeEvent (one per removed connection, raised on the
// removing thread, under the connection lock: its handlers must not wait for
// a thread that needs that lock).
//
// Threads it owns: the reactor thread (reads, writes, pongs, removals on
// errors), the worker (delivers data, finishes unbindings), the frame guard
// (tells the reactor of frames older than kFrameTimeLimitMs) and the
// surveillance timer (pings idle peers, closes silent ones). The reactor and
// the worker start in the constructor, the guard and the timer with the
// first connection; all are joined in the destructor.
//
// The reactor never waits on one connection: it takes the bytes a socket
// has, keeps a partly received frame with its connection and completes it as
// the rest arrives; it writes what a socket takes and keeps the rest. The
// worker takes turns: one request from each local peer (the uid that owns
// the peer's socket) that has work, and within a peer from each of its
// connections in turn. So another peer's request waits for at most one
// request of each other peer, whatever one peer sends.
//
// What one peer may take: kMaxUndeliveredInput bytes of received input (its
// partly received frames and the data the worker has not delivered) per
// connection and kMaxPeerInput over all connections of its uid (beyond
// either, the connection whose bytes went over is closed);
// kMaxQueuedBytes of unread output per connection; kFrameTimeLimitMs from a
// frame's first byte to its last (then that connection is closed). The data
// of a connection that is gone are dropped and their memory given back at
// once. Any thread may add, write to (through a WebSocketProxy), shut down
// and remove connections.
//
// Lock order: the connection lock (recursive), the queue lock, the turn
// lock, never the reverse; the frame guard's lock is a leaf. Reactor
// handlers are removed on the reactor thread only: Poco holds an observer's
// lock while its handler runs, and a handler may wait for the connection
// lock.

#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/WebSocketProxy.h"
#include "Poco/Util/TimerFixed.h"

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/Util/TimerTaskAdapter.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
    // Received data on their way to the worker: a whole frame, or a frame
    // cut into pieces, kept as its text with the end of each piece (4 bytes
    // a piece, not a string each) and delivered one piece a turn.
    struct ReceivedPiece {
        std::string data;
        int flags = 0;
        bool whole = true;
        std::vector<uint32_t> ends;  // of the pieces in data, when cut
        std::size_t next = 0;        // the next piece to deliver
        std::size_t held = 0;        // input bytes counted for it
    };

    struct WebsocketData {
        Poco::SharedPtr<Poco::Net::WebSocket> socket;
        std::atomic<int64_t> lastAction{0};  // steady clock, microseconds
        std::atomic<uint32_t> pongPending{0};
        int64_t timeoutBeforePingUs = 0;
        // Set when the connection is removed: its queued data is dropped.
        std::atomic<bool> removed{false};
        // The connection's two ends as they were when it was added: its
        // client record is released by them when the connection is removed.
        Poco::Net::SocketAddress peerAddress;
        Poco::Net::SocketAddress localAddress;
        // The serial of that record: a later connection from the same
        // address and port keeps its own.
        uint64_t recordSerial = 0;
        // Whose turn its data take and whose input bound they count against:
        // ClientConnectionManager::getPeerKey of its connection.
        uint64_t peerKey = 0;

        // Under the turn lock: the received data the worker has not
        // delivered, whether the connection waits in its peer's turns, and
        // the input bytes counted for it (partly received frame and inbox).
        std::deque<ReceivedPiece> inbox;
        bool waiting = false;
        std::size_t inputHeld = 0;

        // The reactor's alone: the bytes of the frame being received, when it
        // began (0: none), the encoded frames being written and how many of
        // their bytes the socket took.
        std::string inbound;
        int64_t frameStartUs = 0;
        std::string outbound;
        std::size_t outboundSent = 0;
        // Set by the reactor while a frame is written partly: a close frame
        // from another thread would land inside it.
        std::atomic<bool> midFrame{false};

        void touch();
        int64_t idleMicroseconds() const;
    };

    struct MessageFrame {
        std::string payload;
        int flags;  // Poco::Net::WebSocket::sendFrame flags: final bit plus opcode
    };

    // Frames waiting for one socket, with their payload bytes, and the
    // bytes the reactor has taken out and not yet written.
    struct SendQueue {
        std::deque<MessageFrame> frames;
        std::size_t bytes = 0;
        std::size_t writing = 0;
        bool overflowed = false;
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
    // Input bytes of one connection received and not yet delivered, partly
    // received frames included: two of the largest frames. A peer that
    // sends faster than its data are handled is closed rather than allowed
    // to grow the worker's queue without end.
    static constexpr std::size_t kMaxUndeliveredInput = 4 * 1024 * 1024;
    // The same over every connection of one local peer (uid): memory held
    // for one application follows the application, not its connections.
    static constexpr std::size_t kMaxPeerInput = 8 * 1024 * 1024;
    // The longest one frame may take from its first byte to its last; a
    // frame still incomplete then closes its connection, and only that one.
    static constexpr int64_t kFrameTimeLimitMs = 10000;

    // Cuts a frame's text into the requests it carries (appended to pieces;
    // false when there are none).
    using FrameCutter = std::function<bool(const std::string& text, std::vector<std::string>& pieces)>;

    WebsocketConnectionManager();
    ~WebsocketConnectionManager() override;

    WebsocketConnectionManager(const WebsocketConnectionManager&) = delete;
    WebsocketConnectionManager& operator=(const WebsocketConnectionManager&) = delete;

    // Registers an upgraded socket; a ping time-out below 1 ms means 60 s.
    // recordSerial: that of the connection's client record (recordSerialOf),
    // which its removal releases; 0 releases whatever record its addresses
    // name. Poco::NullPointerException for an empty pointer,
    // Poco::Net::ConnectionRefusedException for a socket already registered.
    WebSocketProxy addConnection(Poco::SharedPtr<Poco::Net::WebSocket>& socket, long pingTimeoutMs,
                                 uint64_t recordSerial = 0);
    // The serial of the client record of the connection a request came on
    // (0 when it has none); asked before the upgrade takes the socket over.
    static uint64_t recordSerialOf(Poco::Net::HTTPServerRequest& request);
    // Admits at most one WebSocket per client id and server port: upgrades
    // and registers the connection, or refuses it (false) without an answer.
    bool addLimitedConnection(const ClientConnectionInformation& info, Poco::Net::HTTPServerRequest& request,
                              Poco::Net::HTTPServerResponse& response);

    // Data frames are cut by cutter before their turn: each piece then takes
    // a turn of its own and is delivered in a data event of its own. An
    // empty cutter delivers whole frames.
    void cutFramesWith(FrameCutter cutter);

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
    // The connection's handle with the addresses it was added with, so that
    // every handle of one connection names it alike, also after a reset.
    WebSocketProxy handleOf(const WebsocketData& record);
    // Whether frames may still be queued for the socket: added and not yet
    // removed. Takes only m_writableMutex, which is taken last.
    bool isWritable(const Poco::Net::WebSocket& socket) const;
    // Whether data from this connection are still to be handled: it is
    // registered and not being closed for an over-full send queue.
    bool isServed(const Poco::Net::WebSocket& socket);
    void invokeCloseWebsocketConnection(const Poco::SharedPtr<WebsocketData>& record, unsigned char flags);

    void onSocketReadable(const Poco::AutoPtr<Poco::Net::ReadableNotification>& notification);
    void onSocketWriteable(const Poco::AutoPtr<Poco::Net::WritableNotification>& notification);
    void onSocketError(const Poco::AutoPtr<Poco::Net::ErrorNotification>& notification);
    void onReactorShutdown(const Poco::AutoPtr<Poco::Net::ShutdownNotification>& notification);
    void reactorWakeUp();

    void onSurveillanceTimer(Poco::Util::TimerTask& task);
    void updateConnectionSurveillanceTimer();

    // The peer address text of a socket, for log lines.
    static std::string peerAddressText(const Poco::Net::Socket& socket);

    Poco::BasicEvent<const WebsocketEventPayload, Poco::FastMutex> m_closeEvent;

private:
    // The turns of one local peer: its connections with data waiting, and
    // the input held for all of them.
    struct PeerTurns {
        std::deque<Poco::SharedPtr<WebsocketData>> waiting;
        std::size_t inputHeld = 0;
        std::size_t connections = 0;
    };
    // Work for the worker beside the data: a removed connection's
    // unbinding, or a connection whose send queue overflowed.
    struct Control {
        enum Type { Removed, Overflowed } type;
        Poco::SharedPtr<Poco::Net::WebSocket> socket;
    };

    bool isReactorThread() const;
    // Reads what the socket has and handles every frame it completes.
    void readAvailable(Poco::Net::WebSocket& socket);
    // Handles the complete frames at the start of record's inbound bytes;
    // the remove flags for the connection, or 0.
    unsigned char takeFrames(Poco::Net::WebSocket& socket, Poco::SharedPtr<WebsocketData> record);
    unsigned char handleFrame(Poco::Net::WebSocket& socket, Poco::SharedPtr<WebsocketData> record, int flags,
                              std::string payload);
    // Writes what the socket takes of the connection's frames; false on a
    // broken connection.
    bool writeAvailable(const Poco::Net::WebSocket& socket, WebsocketData& record);
    // A close frame, written only if the socket takes it at once and no
    // other frame is half written.
    static void sendCloseFrame(const Poco::Net::WebSocket& socket, const WebsocketData* record, uint16_t code);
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

    // Input accounting, under the turn lock: whether bytes more may be held
    // for the connection (and are then counted), and their release.
    bool admitInput(WebsocketData& record, std::size_t bytes);
    void releaseInput(WebsocketData& record, std::size_t bytes);
    // Hands a received data frame to the worker's turns.
    void queueForWorker(Poco::SharedPtr<WebsocketData> record, ReceivedPiece piece);
    // A removed connection: its waiting data and partly received frame no
    // longer count, and its peer's turns forget it.
    void forgetInput(Poco::SharedPtr<WebsocketData> record);
    void queueControl(Control control, bool urgent);
    void runWorker();
    // Raises the data event for one piece, unless its connection is gone.
    void deliver(const Poco::SharedPtr<WebsocketData>& record, std::string data, int flags);
    // Cuts a whole frame and puts its pieces first in its connection's data.
    void cutFrame(Poco::SharedPtr<WebsocketData> record, uint64_t key, ReceivedPiece frame);

    // The frame guard: the reactor tells it when a frame begins and ends;
    // a frame older than kFrameTimeLimitMs is handed back to the reactor,
    // which closes its connection.
    void frameBegun(Poco::SharedPtr<WebsocketData> record);
    void frameEnded(const WebsocketData& record);
    void runFrameGuard();
    void closeExpiredFrames();
    // Releases the client record of a removed connection: it no longer
    // counts against the connection limits, whatever still holds its socket.
    static void releaseClientRecord(const WebsocketData& record);

    WebsocketDataContainer m_connections;
    mutable Poco::Mutex m_connectionMutex;  // guards m_connections
    // The connections frames may be queued for (see isWritable).
    mutable std::mutex m_writableMutex;
    std::set<const Poco::Net::SocketImpl*> m_writable;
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
    std::vector<char> m_receiveBuffer;  // the reactor thread's alone
    // Made for the first connection; guarded by m_connectionMutex.
    std::unique_ptr<Poco::Util::TimerFixed> m_timer;
    Poco::AutoPtr<Poco::Util::TimerTaskAdapter<WebsocketConnectionManager>> m_surveillanceTask;
    int64_t m_surveillancePeriodMs;  // guarded by m_connectionMutex

    // The worker's turns; m_turnMutex guards them, the records' inboxes and
    // input counts, and the cutter. A peer's key is in m_peersWaiting
    // exactly when its waiting list is not empty.
    std::mutex m_turnMutex;
    std::condition_variable m_turnChanged;
    std::map<uint64_t, PeerTurns> m_peers;
    std::deque<uint64_t> m_peersWaiting;
    std::deque<Control> m_controls;
    std::shared_ptr<const FrameCutter> m_cutter;
    bool m_workerStop = false;
    Poco::Thread m_workerThread;

    // The frame guard's state; a leaf lock.
    std::mutex m_frameGuardMutex;
    std::condition_variable m_frameGuardChanged;
    // Each frame being received: its deadline (steady microseconds).
    std::map<const WebsocketData*, std::pair<int64_t, Poco::SharedPtr<WebsocketData>>> m_openFrames;
    std::vector<Poco::SharedPtr<WebsocketData>> m_expiredFrames;
    bool m_frameGuardStop = false;
    Poco::Thread m_frameGuardThread;
    bool m_frameGuardStarted = false;  // guarded by m_connectionMutex
};

}  // namespace Net
}  // namespace Ornal

#endif
