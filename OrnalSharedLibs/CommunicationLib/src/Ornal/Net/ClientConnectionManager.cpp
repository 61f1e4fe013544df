/*
 * Keeps one record per client connection, keyed by the connection's two addresses, and decides who
 * may open another. addConnection inserts a record, lets admit check it against the limits and
 * then gives it a serial; recordOf later finds it by addresses and serial together, so a reused
 * port does not lead to the wrong record. getClientInfo completes a record by asking the OEM
 * dispatcher until client type and id are both known. m_mutex guards the records and the observer
 * list: lookups through recordOf can share it, changes hold it alone, and observers are called
 * while it is held.
 */
#include "Ornal/Net/ClientConnectionManager.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "OEMInterface/OEMDispatcher.h"
#include "Ornal/Net/ServerSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace Ornal {
namespace Net {

namespace {

// Also the highest client type requestClientData accepts.
constexpr uint32_t kSystemExternal = ORNAL_CLIENT_SYSTEM_EXTERNAL;
constexpr std::size_t kDeviceIdentSize = 1024;

// Whether what a reader derives from a record could differ between the two.
bool sameRecord(const ClientConnectionInformation& a, const ClientConnectionInformation& b) {
    // updateClientData relies on this comparison to skip the write and the notification. A field
    // left out here could change without being stored, so a new field that readers use belongs in
    // the list.
    return a.address == b.address && a.localAddress == b.localAddress && a.serverPort == b.serverPort &&
           a.clientType == b.clientType && a.clientId == b.clientId && a.connectionKind == b.connectionKind &&
           a.id == b.id && a.swid == b.swid && a.peerIdentified == b.peerIdentified && a.peerUid == b.peerUid &&
           a.serial == b.serial;
}

// The service is looked up for each request instead of being kept, and a missing one ends the
// request with an exception, so callers need no null check.
Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcherOrThrow() {
    Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcher =
        ApplicationServices::getService<OEMInterface::OEMDispatcher>();
    if (!dispatcher) {
        throw Poco::NotFoundException("No Access to OEM Dispatcher");
    }
    return dispatcher;
}

}  // namespace

std::string ClientConnectionInformation::toString() const {
    return address.toString() + " - id " + id + ", type " + std::to_string(clientType) + ", srv port " +
           std::to_string(serverPort);
}

ClientConnectionManager::ClientConnectionManager() : ClientConnectionManager(ConnectionLimits()) {}

// With limits of 100 in total and 50 per peer, m_reserve is 10 and m_fewConnections is 5. When one
// peer may hold the whole total, nothing is reserved. The lower bound of 1 matters for small
// shares: 5 / 10 is 0 in integers, and then no peer could use the reserve at all.
ClientConnectionManager::ClientConnectionManager(const ConnectionLimits& limits)
    : m_notStarted(1),
      m_maxConnectionCountTotal(limits.maxConnectionCountTotal),
      m_maxConnectionCountPerPeer(limits.maxConnectionCountPerPeer),
      m_reserve(limits.maxConnectionCountPerPeer < limits.maxConnectionCountTotal ? limits.maxConnectionCountTotal / 10
                                                                                  : 0),
      m_fewConnections(std::max<uint32_t>(1, limits.maxConnectionCountPerPeer / 10)) {}

ClientConnectionManager::~ClientConnectionManager() {
    // The records are dropped without telling the observers, unlike a removal through erase.
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    m_connections.clear();
}

bool ClientConnectionManager::isReadyForConnections() const {
    return m_notStarted.load() == 0;
}

// Opens the gate that isReadyForConnections reports; nothing in the class closes it again. The
// flag is read and written without m_mutex, as it is atomic.
void ClientConnectionManager::notifyServerHasBeenStarted() {
    m_notStarted.store(0);
}

uint32_t ClientConnectionManager::getMaxConnectionCountTotal() const {
    return m_maxConnectionCountTotal;
}

uint32_t ClientConnectionManager::getMaxConnectionCountPerPeer() const {
    return m_maxConnectionCountPerPeer;
}

bool ClientConnectionManager::isMaxConnectionCountReached() const {
    // Under the lock: the accept threads of all servers ask while server
    // threads add and remove records.
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    return m_connections.size() >= m_maxConnectionCountTotal;
}

// The peer's text comes first, so the records of one peer address lie next to each other in the
// sorted container. onlyConnectionOf depends on that order.
ClientConnectionManager::Key ClientConnectionManager::keyOf(const Poco::Net::SocketAddress& peer,
                                                            const Poco::Net::SocketAddress& local) {
    return Key(peer.toString(), local.toString());
}

// Finds a record by the peer address alone, and only if that is unambiguous: none or several
// records both give end(). The caller holds m_mutex, also while it uses the iterator.
ClientConnectionManager::Records::iterator ClientConnectionManager::onlyConnectionOf(
    const Poco::Net::SocketAddress& peer) const {
    const std::string text = peer.toString();
    // An empty local text sorts before every other, so this lands on the peer's first record if
    // there is one, else on the next peer's or on end().
    const auto first = m_connections.lower_bound(Key(text, std::string()));
    if (first == m_connections.end() || first->first.first != text) {
        return m_connections.end();
    }
    const auto next = std::next(first);
    if (next != m_connections.end() && next->first.first == text) {
        ORNAL_LOG_ERROR("ClientConnectionManager: " << text
                                                    << " has several connections; its address alone names none");
        return m_connections.end();
    }
    return first;
}

// A record that already exists for the two addresses stays as it is, with its old serial, and
// counts as success; the limits are not checked again. Only a new record passes through admit.
bool ClientConnectionManager::addConnection(const ClientConnectionInformation& info) {
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    ORNAL_LOG_TRACE("ClientConnectionManager::addConnection");
    const auto inserted = m_connections.emplace(keyOf(info.address, info.localAddress), info);
    if (!inserted.second) {
        return true;
    }
    if (!admit(inserted.first, info)) {
        return false;
    }
    // Given after admission, so a refused connection uses up no serial.
    inserted.first->second.serial = ++m_lastSerial;
    return true;
}

// Here a record with the same addresses is taken to belong to an earlier connection and is
// replaced, not kept as in the overload without serial. On refusal the caller's serial is left
// unchanged.
bool ClientConnectionManager::addConnection(const ClientConnectionInformation& info, uint64_t& serial) {
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    ORNAL_LOG_TRACE("ClientConnectionManager::addConnection");
    const Key key = keyOf(info.address, info.localAddress);
    const auto earlier = m_connections.find(key);
    if (earlier != m_connections.end()) {
        ORNAL_LOG_DEBUG("ClientConnectionManager: the record of an earlier connection from " << key.first
                                                                                           << " goes");
        // Has to come before emplace, which would keep the old entry and ignore the new data. It
        // also stops the old record from counting against the limits in admit.
        erase(earlier);
    }
    const auto inserted = m_connections.emplace(key, info);
    if (!admit(inserted.first, info)) {
        return false;
    }
    serial = ++m_lastSerial;
    inserted.first->second.serial = serial;
    return true;
}

// Checks a record that is already in the container, so every count below includes it and the
// comparisons use > instead of >=. A refused record is erased without notifying observers, as it
// was never admitted. The caller holds m_mutex exclusively and must not use the iterator after
// false.
bool ClientConnectionManager::admit(Records::iterator inserted, const ClientConnectionInformation& info) {
    if (m_connections.size() > m_maxConnectionCountTotal) {
        m_connections.erase(inserted);
        ORNAL_LOG_WARNING("ClientConnectionManager.addClient: reached maximum number of total connections");
        return false;
    }
    const PeerKey key = peerKeyOf(info);
    // Counts by walking over all records. Peers without a known uid have one key in common, so
    // together they get a single share.
    const auto ofPeer = std::count_if(m_connections.begin(), m_connections.end(),
                                      [&](const auto& entry) { return peerKeyOf(entry.second) == key; });
    if (static_cast<uint64_t>(ofPeer) > m_maxConnectionCountPerPeer) {
        m_connections.erase(inserted);
        ORNAL_LOG_WARNING("ClientConnectionManager.addClient: " << peerKeyText(key) << " hold(s) the share of "
                                                                << m_maxConnectionCountPerPeer << " connections");
        return false;
    }
    // The last places are kept for peers with few connections. With a total of 100, a reserve of
    // 10 and a few-limit of 5, the 91st record is refused if it is its peer's 6th and admitted if
    // it is the 5th. Without a reserve this never applies, because the size was already found to
    // be within the total.
    if (m_connections.size() > m_maxConnectionCountTotal - m_reserve &&
        static_cast<uint64_t>(ofPeer) > m_fewConnections) {
        m_connections.erase(inserted);
        ORNAL_LOG_WARNING("ClientConnectionManager.addClient: " << peerKeyText(key) << " hold(s) " << ofPeer - 1
                                                                << " connections; the last " << m_reserve
                                                                << " are kept for applications that hold at most "
                                                                << m_fewConnections);
        return false;
    }
    return true;
}

// The caller holds m_mutex exclusively. Observers run under that lock, which is not recursive, so
// an observer must not call a method of this manager that takes it.
void ClientConnectionManager::erase(Records::iterator found) {
    // Copied first: erasing destroys the record, and observers are told only once it is gone.
    const ClientConnectionInformation removed = found->second;
    m_connections.erase(found);
    notifyObservers(removed);
}

// Removes whatever record the two addresses name, without regard to its serial. A caller that may
// be late uses the overload with a serial.
void ClientConnectionManager::removeConnection(const Poco::Net::SocketAddress& peer,
                                               const Poco::Net::SocketAddress& local) {
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    ORNAL_LOG_TRACE("ClientConnectionManager::removeConnection");
    const auto found = m_connections.find(keyOf(peer, local));
    if (found == m_connections.end()) {
        ORNAL_LOG_DEBUG("No connection information found.");
        return;
    }
    erase(found);
}

void ClientConnectionManager::removeConnection(const Poco::Net::SocketAddress& peer,
                                               const Poco::Net::SocketAddress& local, uint64_t serial) {
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    ORNAL_LOG_TRACE("ClientConnectionManager::removeConnection");
    const Key key = keyOf(peer, local);
    const auto found = m_connections.find(key);
    if (found == m_connections.end()) {
        ORNAL_LOG_DEBUG("No connection information found.");
        return;
    }
    // If the record with serial 7 was replaced by one with serial 8, a late removal for 7 finds 8
    // here and leaves it alone.
    if (found->second.serial != serial) {
        ORNAL_LOG_DEBUG("ClientConnectionManager: the record from " << key.first << " is a later connection's");
        return;
    }
    erase(found);
}

void ClientConnectionManager::removeConnection(const Poco::Net::SocketAddress& peer) {
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    ORNAL_LOG_TRACE("ClientConnectionManager::removeConnection");
    // With several connections from this address nothing is removed, since the address does not
    // tell which one is meant.
    const auto found = onlyConnectionOf(peer);
    if (found == m_connections.end()) {
        ORNAL_LOG_DEBUG("No connection information found.");
        return;
    }
    erase(found);
}

// Stores a changed copy of a record. The caller starts from a record it has read, so that info
// carries the serial of the connection. True means that the stored record now equals info, whether
// or not anything had to be written.
bool ClientConnectionManager::updateClientData(const ClientConnectionInformation& info) {
    ORNAL_LOG_TRACE("ClientConnectionManager::updateClientData");
    const Key key = keyOf(info.address, info.localAddress);
    {
        // The usual case, the same record again, changes nothing and tells
        // no observer.
        std::shared_lock<std::shared_mutex> reading(m_mutex);
        const auto found = m_connections.find(key);
        if (found != m_connections.end() && sameRecord(found->second, info)) {
            return true;
        }
    }
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    // Searched again because the shared lock was released in between: the record may have changed
    // or gone, and the earlier iterator cannot be trusted to point to it.
    const auto found = m_connections.find(key);
    if (found == m_connections.end()) {
        ORNAL_LOG_DEBUG("No connection information found.");
        return false;
    }
    // What was read from one connection's record never lands in the record
    // of a later connection from the same addresses.
    if (found->second.serial != info.serial) {
        ORNAL_LOG_WARNING("ClientConnectionManager: the connection " << key.first
                                                                     << " was read from has ended; update dropped");
        return false;
    }
    // An SWID can be filled in once. After that, an update with another one, or with an empty one,
    // is refused as a whole.
    if (!found->second.swid.empty() && found->second.swid != info.swid) {
        ORNAL_LOG_ERROR("Unable to overwrite SWID! Deny update of connection info for " << found->first.first);
        return false;
    }
    // Compared again, as another thread may have stored the same data between the two locks;
    // observers then hear of the change only once.
    if (!sameRecord(found->second, info)) {
        // Observers receive the values that no longer hold, so they can find what they derived
        // from them.
        const ClientConnectionInformation before = found->second;
        found->second = info;
        notifyObservers(before);
    }
    return true;
}

// Keeps only a weak reference, so the caller must keep the observer alive for as long as it wants
// to be told. Expired entries are cleared out here, which keeps the list from growing as observers
// come and go.
void ClientConnectionManager::addObserver(const std::shared_ptr<ConnectionObserver>& observer) {
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                                     [](const std::weak_ptr<ConnectionObserver>& kept) { return kept.expired(); }),
                      m_observers.end());
    const bool known = std::any_of(m_observers.begin(), m_observers.end(),
                                   [&](const std::weak_ptr<ConnectionObserver>& kept) {
                                       return kept.lock() == observer;
                                   });
    // A null observer is ignored, and one registered twice is still called once per change.
    if (!known && observer) {
        m_observers.push_back(observer);
    }
}

void ClientConnectionManager::notifyObservers(const ClientConnectionInformation& record) const {
    for (const std::weak_ptr<ConnectionObserver>& kept : m_observers) {
        // The shared pointer keeps the observer alive until its call returns, even if its owner
        // lets go of it meanwhile.
        if (const std::shared_ptr<ConnectionObserver> observer = kept.lock()) {
            observer->connectionRecordChanged(record);
        }
    }
}

// Zero in either field means not yet known. Such a record makes getClientInfo ask the dispatcher
// again on the next read.
bool ClientConnectionManager::isSettled(const ClientConnectionInformation& record) {
    return record.clientType != 0 && record.clientId != 0;
}

// Writes the same two trace lines as getClientInfo does for a settled record.
void ClientConnectionManager::logKeptRecordRead(const ClientConnectionInformation& record) {
    ORNAL_LOG_TRACE("ClientConnectionManager::getClientInfo");
    ORNAL_LOG_TRACE("Client info: " << record.toString());
}

// Prefers the connection stored in the accepted socket to the addresses the request reports. Both
// casts give null for a foreign type, which leads to the fallback instead of an error.
ClientConnection ClientConnectionManager::connectionOf(const Poco::Net::HTTPServerRequest& request) {
    ClientConnection connection;
    // Poco's server hands every handler its own request type, which holds
    // the socket the request was read from; socket() only reads it.
    auto* server = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(const_cast<Poco::Net::HTTPServerRequest*>(&request));
    const auto* accepted = server != nullptr ? dynamic_cast<const ServerSocketImpl*>(server->socket().impl()) : nullptr;
    if (accepted != nullptr) {
        connection = accepted->connection();
    } else {
        // Only the two addresses can be had from the request itself; the serial is not set on this
        // path.
        connection.peer = request.clientAddress();
        connection.local = request.serverAddress();
    }
    return connection;
}

// The caller holds m_mutex, shared or exclusive, for as long as it uses the iterator. Matching
// addresses are not enough: the serial must agree too, and a connection with serial 0 has no
// record.
ClientConnectionManager::Records::iterator ClientConnectionManager::recordOf(
    const ClientConnection& connection) const {
    const auto found = m_connections.find(keyOf(connection.peer, connection.local));
    if (found == m_connections.end() || connection.serial == 0 || found->second.serial != connection.serial) {
        return m_connections.end();
    }
    return found;
}

// The answer holds for the moment of the call; the record may be removed as soon as the lock is
// released.
bool ClientConnectionManager::isCurrent(const ClientConnection& connection) const {
    std::shared_lock<std::shared_mutex> reading(m_mutex);
    return recordOf(connection) != m_connections.end();
}

// Tries the shared lock first, so that readers of settled records do not hold each other up. An
// unsettled record needs the exclusive lock, because readRecord writes the dispatcher's answer
// into it.
bool ClientConnectionManager::getClientInfo(const ClientConnection& connection,
                                            ClientConnectionInformation& info) const {
    ORNAL_LOG_TRACE("ClientConnectionManager::getClientInfo");
    {
        // A settled record is only read: copied out under the shared side.
        std::shared_lock<std::shared_mutex> reading(m_mutex);
        const auto found = recordOf(connection);
        if (found != m_connections.end() && isSettled(found->second)) {
            ORNAL_LOG_TRACE("Client info: " << found->second.toString());
            info = found->second;
            return true;
        }
    }
    std::lock_guard<std::shared_mutex> lock(m_mutex);
    // The record is looked up afresh, since it may have been removed or settled between the two
    // locks. The dispatcher is asked while the exclusive lock is held, so its call must not come
    // back to this manager on the same thread.
    return readRecord(recordOf(connection), info);
}

// Success is told by the return value alone, because 0 is a valid uid (root). On false, uid is
// left unchanged.
bool ClientConnectionManager::getPeerUid(const ClientConnection& connection, uint32_t& uid) const {
    std::shared_lock<std::shared_mutex> reading(m_mutex);
    const auto found = recordOf(connection);
    if (found == m_connections.end() || !found->second.peerIdentified) {
        return false;
    }
    uid = found->second.peerUid;
    return true;
}

ClientConnectionManager::PeerKey ClientConnectionManager::peerKeyOf(const ClientConnectionInformation& record) {
    return record.peerIdentified ? PeerKey{record.peerUid} : kUnidentifiedPeer;
}

// A connection whose record is gone gets the key of the unidentified peers, so the result does not
// tell the two cases apart.
ClientConnectionManager::PeerKey ClientConnectionManager::getPeerKey(const ClientConnection& connection) const {
    std::shared_lock<std::shared_mutex> reading(m_mutex);
    const auto found = recordOf(connection);
    return found == m_connections.end() ? kUnidentifiedPeer : peerKeyOf(found->second);
}

std::string ClientConnectionManager::peerKeyText(PeerKey key) {
    return key == kUnidentifiedPeer ? std::string("unidentified peers") : "uid " + std::to_string(key);
}

// The caller holds m_mutex exclusively, as the record may be written through the iterator. True
// means the record was found; its type or id may still be 0 if the host did not know them.
bool ClientConnectionManager::readRecord(Records::iterator found, ClientConnectionInformation& info) const {
    if (found == m_connections.end()) {
        ORNAL_LOG_ERROR("ClientConnectionManager.getClientInfo: client connection not found");
        return false;
    }
    ClientConnectionInformation& record = found->second;
    // Checked again under the exclusive lock: of two threads that both saw an unsettled record,
    // the second finds it settled and does not ask the host once more.
    if (isSettled(record)) {
        ORNAL_LOG_TRACE("Client info: " << record.toString());
    } else {
        // The answer is fetched completely before the record is touched, so an exception from the
        // request leaves the record as it was.
        const Ornal_Ifc_ClientData_t data =
            requestClientData(record.address.port(), record.address.host().toString(), record.serverPort);
        // Admission marks every peer outside the loopback addresses as
        // system external; the host's answer must not lower that.
        if (record.clientType != kSystemExternal) {
            record.clientType = data.clientType;
        }
        record.clientId = data.clientValue;
        // The text form follows the number: a client value of 42 gives the id "42", and an unknown
        // one gives "0".
        record.id = std::to_string(data.clientValue);
        ORNAL_LOG_INFO("ClientConnectionManager.getClientInfo: Received client info - " << record.toString());
    }
    info = record;
    return true;
}

// Asks the host which kind of client sits behind a port. Throws when there is no dispatcher or
// when the type is outside the known range, so a returned type is one the caller can store.
Ornal_Ifc_ClientData_t ClientConnectionManager::requestClientData(unsigned short clientPort,
                                                                  const std::string& clientHost,
                                                                  unsigned short serverPort) {
    Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcher = dispatcherOrThrow();
    // Holds a bare pointer into clientHost, which is valid here because the request is synchronous
    // and the string outlives it.
    const Ornal_Ifc_PortTuple_t ports{serverPort, clientPort, clientHost.c_str()};
    // Zeroed, so a call that fills in nothing reads as an unknown client and the record stays
    // unsettled.
    Ornal_Ifc_ClientData_t data{};
    dispatcher->callSyncRequestGetClientType(&ports, &data);
    // Indexed by client type, so the order must follow the interface's numbering, starting with 0
    // for unknown. A new type needs its text here and a higher bound in the check below.
    static const char* const kTypeTexts[] = {
        "ClientConnectionManager.requestClientData: Client is unknown",
        "ClientConnectionManager.requestClientData: Client is internal",
        "ClientConnectionManager.requestClientData: Client is an internal superuser",
        "ClientConnectionManager.requestClientData: Client is a ProxyApp",
        "ClientConnectionManager.requestClientData: Client is a ContainerApp",
        "ClientConnectionManager.requestClientData: Client is SystemExternal",
    };
    if (data.clientType > kSystemExternal) {
        ORNAL_LOG_DEBUG("ClientConnectionManager.requestClientData: unhandled client type");
        throw Poco::InvalidArgumentException("unhandled client type");
    }
    ORNAL_LOG_TRACE(kTypeTexts[data.clientType]);
    return data;
}

// Asks the host each time; the answer is not stored in a record, and m_mutex is not taken.
std::string ClientConnectionManager::requestClientDeviceIdentification(unsigned short clientPort,
                                                                       const std::string& clientHost,
                                                                       unsigned short serverPort) {
    Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcher = dispatcherOrThrow();
    const Ornal_Ifc_PortTuple_t ports{serverPort, clientPort, clientHost.c_str()};
    std::vector<char> buffer(kDeviceIdentSize, '\0');
    Ornal_Ifc_ClientDeviceIdent_t ident{static_cast<uint32_t>(buffer.size()), buffer.data()};
    dispatcher->callSyncRequestGetClientDeviceIdentification(&ports, &ident);
    std::size_t length = 0;
    // The search for the terminator stops at the buffer's end, so an answer that fills all 1024
    // bytes without one is returned whole. An untouched buffer gives an empty string.
    while (length < buffer.size() && buffer[length] != '\0') {
        ++length;
    }
    return std::string(buffer.data(), length);
}

}  // namespace Net
}  // namespace Ornal
