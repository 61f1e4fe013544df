#ifndef ORNAL_NET_CLIENTCONNECTIONMANAGER_H
#define ORNAL_NET_CLIENTCONNECTIONMANAGER_H

// The process-wide register of the client connections that the framework's
// HTTP servers admitted: the total limit, whether any server has started
// (before that nothing is admitted), and one record per connection (under
// its peer address and port with local address and port, named by a serial
// given when it is added) with what is known of the client: its type and id
// as the OEM host reports them, the software id it declares ("X-SWID"), and
// the kernel-attested owner of its socket beside that claim.
//
// Who sent a request is asked with the connection that carried it
// (connectionOf, ClientConnection), never with addresses alone: after a
// reset, a later connection from the same address and port holds them while
// the ended one's last requests may still be read.
//
// Shared through Poco::SharedPtr (service locator, server factories,
// listening and connection sockets). Every operation may be called from any
// thread: accept threads, server threads and the threads that close
// connection sockets. One reader/writer lock guards the records and the
// observers. Reading a settled record, and an update that changes nothing
// (every request of a kept-alive connection makes one), take its shared
// side, so that the server threads do not queue behind each other; the rest
// takes it alone. getClientInfo holds it alone while it asks the host, and
// observers are told under it (lock order: this lock, then an observer's
// own). It is not recursive: nothing called under it may call back here.

#include "OEMInterface/OEMHostInterface.h"

#include <Poco/Net/SocketAddress.h>

namespace Poco {
namespace Net {
class HTTPServerRequest;
}  // namespace Net
}  // namespace Poco

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace Ornal {
namespace Net {

struct ClientConnectionInformation {
    Poco::Net::SocketAddress address;  // the peer
    // The connection's own end. With the peer it names the connection: a
    // client may use one source address and port towards several ports.
    Poco::Net::SocketAddress localAddress;
    uint16_t serverPort = 0;  // local port of the accepting listening socket
    uint32_t clientType = 0;           // 0 unknown ... 5 system external
    uint32_t clientId = 0;
    uint32_t connectionKind = 0;  // 0: plain TCP connection socket
    std::string id;               // client id text
    std::string swid;             // software id the client declares; its own claim
    // The user id that owns the peer's socket, as the kernel reports it for a
    // loopback peer; recorded when the software id is, so that whoever trusts
    // the software id can compare the two.
    bool peerIdentified = false;
    uint32_t peerUid = 0;
    // Given by the manager when the record is added, never reused: it names
    // the connection, where the addresses may name a later one as well.
    uint64_t serial = 0;

    // "<address> - id <id>, type <type>, srv port <port>"
    std::string toString() const;
};

// One accepted connection as whoever acts for a request names it: its two
// ends and the serial of the record its accept made. A later connection
// from the same addresses has a record of another serial, so a question
// asked with this handle is answered from this connection's record or not
// at all. Serial 0: a connection no listening socket of the framework
// admitted; no record answers for it.
struct ClientConnection {
    Poco::Net::SocketAddress peer;
    Poco::Net::SocketAddress local;
    uint64_t serial = 0;
};

// Whoever keeps what it derived from a connection's record (such as the
// identity of the client behind it) hears when the record goes, because the
// connection closed, or changes. A later connection from the same address
// and port is another client and must not inherit what was kept.
// Called on the thread that closes or updates, under the manager's lock: an
// observer must not call back into the manager.
class ConnectionObserver {
public:
    virtual ~ConnectionObserver() = default;
    // record: the connection's record as it was (address and local address
    // name the connection).
    virtual void connectionRecordChanged(const ClientConnectionInformation& record) = 0;
};

class ClientConnectionManager {
public:
    struct ConnectionLimits {
        uint32_t maxConnectionCountTotal = 200;
        // Connections of one local peer (one uid that owns the peer's
        // sockets): a quarter of the total, so that no local application
        // takes every connection from the others.
        uint32_t maxConnectionCountPerPeer = 50;
    };

    // The default limits: 200 connections in total, 50 per local peer.
    ClientConnectionManager();
    explicit ClientConnectionManager(const ConnectionLimits& limits);
    virtual ~ClientConnectionManager();

    ClientConnectionManager(const ClientConnectionManager&) = delete;
    ClientConnectionManager& operator=(const ClientConnectionManager&) = delete;

    bool isReadyForConnections() const;
    // Called by a server factory once its main server runs; never reset.
    void notifyServerHasBeenStarted();
    uint32_t getMaxConnectionCountTotal() const;
    uint32_t getMaxConnectionCountPerPeer() const;
    // Records at or above the limit.
    bool isMaxConnectionCountReached() const;

    // A record for a new connection (info's address and local address),
    // under a serial of its own; true also when that connection is recorded
    // already (the old record stays). False when the total would be exceeded, or, for an identified
    // peer (peerIdentified), its uid's share; within the last tenth of the
    // total, also for an identified peer that holds more than a tenth of its
    // share.
    bool addConnection(const ClientConnectionInformation& info);
    // The same for a connection just accepted: a record with its addresses
    // that is still there belongs to an earlier connection, which the kernel
    // has ended (it never has two with the same addresses) and the program
    // not yet closed. That record goes (observers hear of it) and the new
    // one takes its place; serial names the new record for its removal.
    bool addConnection(const ClientConnectionInformation& info, uint64_t& serial);
    void removeConnection(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local);
    // Only the record added with serial: the late close of an earlier
    // connection leaves the record of a later one with the same addresses.
    void removeConnection(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local,
                          uint64_t serial);
    // The record of the only connection from this peer address; nothing when
    // the peer has connections to several local addresses or ports, since
    // the peer address alone cannot tell them apart.
    void removeConnection(const Poco::Net::SocketAddress& peer);
    // Replaces the record that info was read from (its addresses and its
    // serial), unless it holds another software id already. False when that
    // record is gone: its connection ended or a later one took its place.
    bool updateClientData(const ClientConnectionInformation& info);

    // The connection a request came on, from the socket that carried it (no
    // look-up: addresses may be shared by a later connection). Every
    // question about who sent a request starts here.
    static ClientConnection connectionOf(const Poco::Net::HTTPServerRequest& request);
    // Whether the connection's record is still there: false once it ended or
    // a later connection from the same addresses replaced it.
    bool isCurrent(const ClientConnection& connection) const;
    // Copies the connection's record out; first asks the host for its client
    // data while type or id is still 0. False when the record is not this
    // connection's (ended, replaced, or never made). Throws what the host
    // request throws.
    bool getClientInfo(const ClientConnection& connection, ClientConnectionInformation& info) const;
    // The uid that owns the peer's socket, when the connection's record holds
    // one; asks the host nothing.
    bool getPeerUid(const ClientConnection& connection, uint32_t& uid) const;

    // Whom a connection counts against for every share a peer has (its
    // connections, its WebSocket input, its subscriptions, the worker's
    // turns, the reserve): the uid that owns the peer's socket, or, for
    // every connection whose owner cannot be named, one key they all share,
    // so that being unnamed is never better than being named.
    using PeerKey = uint64_t;
    static constexpr PeerKey kUnidentifiedPeer = uint64_t{1} << 32;
    static PeerKey peerKeyOf(const ClientConnectionInformation& record);
    // The key of the connection's record; kUnidentifiedPeer also when the
    // record is gone (the connection ended or a later one took its place).
    PeerKey getPeerKey(const ClientConnection& connection) const;
    // "uid <n>" or "unidentified peers", for log lines about a share.
    static std::string peerKeyText(PeerKey key);

    // Tells observer of every record removed or changed from now on; held
    // weakly (an observer that is gone is dropped), once however often added.
    void addObserver(const std::shared_ptr<ConnectionObserver>& observer);
    // Whether getClientInfo returns this record without asking the host.
    static bool isSettled(const ClientConnectionInformation& record);
    // For a caller that read a settled record and keeps a copy of it until
    // its observer hears otherwise: the lines getClientInfo writes when it
    // reads that record.
    static void logKeptRecordRead(const ClientConnectionInformation& record);

    // The host's answer to GetClientData (2003). Poco::NotFoundException
    // without an OEM dispatcher, Poco::InvalidArgumentException for a type
    // above 5.
    static Ornal_Ifc_ClientData_t requestClientData(unsigned short clientPort, const std::string& clientHost,
                                                    unsigned short serverPort);
    // The host's answer to GetExternalClientDeviceIdentification (2005).
    static std::string requestClientDeviceIdentification(unsigned short clientPort, const std::string& clientHost,
                                                         unsigned short serverPort);

private:
    // Peer address text and local address text.
    using Key = std::pair<std::string, std::string>;
    using Records = std::map<Key, ClientConnectionInformation>;

    static Key keyOf(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local);
    // The record of the only connection from peer; end() when there is none
    // or more than one. Under the lock.
    Records::iterator onlyConnectionOf(const Poco::Net::SocketAddress& peer) const;
    // The connection's own record; end() when the record under its addresses
    // has another serial or there is none. Under the lock.
    Records::iterator recordOf(const ClientConnection& connection) const;
    bool readRecord(Records::iterator found, ClientConnectionInformation& info) const;
    // Keeps the record just inserted if the limits allow it, else erases it.
    // Under the lock.
    bool admit(Records::iterator inserted, const ClientConnectionInformation& info);
    // Erases a record and tells the observers. Under the lock.
    void erase(Records::iterator found);
    // Under the lock.
    void notifyObservers(const ClientConnectionInformation& record) const;

    std::atomic<int> m_notStarted;
    const uint32_t m_maxConnectionCountTotal;
    const uint32_t m_maxConnectionCountPerPeer;
    // The last tenth of the total is kept for applications that hold at
    // most a tenth of their share (the unidentified ones together are one): while others hold many, an
    // application with few still gets in. None where one peer may take all.
    const uint32_t m_reserve;
    const uint32_t m_fewConnections;
    // Guards m_connections, m_lastSerial and m_observers; held alone across
    // the host request of getClientInfo and while observers are told.
    mutable std::shared_mutex m_mutex;
    mutable Records m_connections;
    uint64_t m_lastSerial = 0;
    mutable std::vector<std::weak_ptr<ConnectionObserver>> m_observers;
};

}  // namespace Net
}  // namespace Ornal

#endif
