/*
 * Runs one background thread that connects to the alert daemon, checks who is at the other end,
 * sends a start request and passes the alerts it reads to a callback. When a connection ends, the
 * thread makes a new one, after a delay if the last was short and brought nothing. StartListening
 * sets the callback and the flag before the thread exists; StopListening clears both and
 * disconnects, but leaves the join to the next start or the destructor.
 */
#include "socks_zeph/SocksTlsAlertClientImpl.h"

#include "lumo_logging/LUMOLogging.h"

namespace socks_zeph {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

bool IsTrustedAlertPeer(const ucred& peer, uid_t serviceUid) {
    return peer.uid == 0 || peer.uid == serviceUid;
}

bool IsAcceptableOperationId(const std::string& operationId) {
    // A length of 128 passes and 129 fails; an empty id passes, since the loop below finds nothing
    // to refuse.
    if (operationId.size() > kMaxOperationIdLength) {
        return false;
    }
    for (const unsigned char c : operationId) {
        // Refuses the blank (0x20), DEL (0x7F), control characters and the octets of non-ASCII
        // UTF-8 text.
        if (c < 0x21 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

SocksTlsAlertClientImpl::SocksTlsAlertClientImpl(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector,
                                                 std::chrono::milliseconds reconnectDelay, uid_t serviceUid)
    : mConnector(std::move(connector)), mReconnectDelay(reconnectDelay), mServiceUid(serviceUid) {}

SocksTlsAlertClientImpl::~SocksTlsAlertClientImpl() {
    // The thread must be told to stop before the join, which would otherwise wait on its loop;
    // destroying a joinable std::thread would end the program.
    StopListening();
    if (mListeningThread.joinable()) {
        mListeningThread.join();
    }
}

int SocksTlsAlertClientImpl::StartListening(SocksTlsAlertClientCallbackIf* callback) {
    if (mListening) {
        return kAlreadyListening;
    }
    // The thread of an earlier run has been told to stop; it must be gone
    // before the flag is set again, or it would take the flag as its own.
    if (mListeningThread.joinable()) {
        mListeningThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        mCallback = callback;
    }
    // Set before the thread starts, since its loop tests the flag first and would return at once.
    mListening = true;
    mListeningThread = std::thread([this] { ListeningThreadHandler(); });
    return kStarted;
}

// Must not be called from inside a callback: the delivering thread already holds mCallbackMutex,
// which is not recursive.
void SocksTlsAlertClientImpl::StopListening() {
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // Changed under the mutex of the wait, so that the change cannot fall between the waiter's
        // test and its sleep and the notification be lost.
        mListening = false;
    }
    mWakeUp.notify_all();
    {
        // Waits for a delivery under way.
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        mCallback = nullptr;
    }
    // The thread stores a new connection under this same mutex after testing the flag: either it
    // is found here and disconnected, or the thread sees the stop and drops it itself.
    std::lock_guard<std::mutex> lock(mConnectionMutex);
    if (mConnection) {
        mConnection->Disconnect();
    }
}

void SocksTlsAlertClientImpl::ListeningThreadHandler() {
    while (mListening) {
        const auto connection = EstablishConnectionToSocksZeph();
        // Null comes back only after a stop; failed attempts are retried inside the call.
        if (!connection) {
            return;
        }
        const auto opened = std::chrono::steady_clock::now();
        unsigned alerts = 0;
        if (!SendStartListeningReq(connection)) {
            connection->Disconnect();
        } else {
            alerts = WaitAlerts(connection);
        }
        // A daemon that ends every connection at once would otherwise be
        // asked again without pause: only a connection that carried an
        // alert or lasted a while is followed by an immediate attempt.
        if (alerts == 0 && std::chrono::steady_clock::now() - opened < mReconnectDelay) {
            WaitReconnectDelay();
        }
    }
}

std::shared_ptr<zoltry_socket::StreamCommunicatorIf> SocksTlsAlertClientImpl::EstablishConnectionToSocksZeph() {
    while (mListening) {
        LUMOLogging::LogDebug("SocksTlsAlertClient: Try to EstablishConnection to socks-zeph");
        auto connection = mConnector->EstablishConnection();
        // The peer is checked before anything is written to it or read from it; a refused one is
        // disconnected and waited out like a failed attempt.
        if (connection && IsPeerTrusted(*connection)) {
            std::lock_guard<std::mutex> lock(mConnectionMutex);
            // A stop that came meanwhile closed the previous connection
            // only; this one must not be read from.
            if (!mListening) {
                connection->Disconnect();
                return nullptr;
            }
            mConnection = connection;
            LUMOLogging::LogDebug("SocksTlsAlertClient: Connection established to socks-zeph");
            return connection;
        }
        if (connection) {
            connection->Disconnect();
        }
        WaitReconnectDelay();
    }
    return nullptr;
}

bool SocksTlsAlertClientImpl::IsPeerTrusted(zoltry_socket::StreamCommunicatorIf& connection) const {
    ucred peer{};
    // The result must be tested first: the zeroed structure holds uid 0, which would pass as root.
    if (connection.GetProcessCredentials(&peer) != 0) {
        LUMOLogging::LogError("SocksTlsAlertClient: peer credentials unavailable, connection refused");
        return false;
    }
    if (!IsTrustedAlertPeer(peer, mServiceUid)) {
        LUMOLogging::LogError(LUMOLogEntry("SocksTlsAlertClient: peer not trusted, connection refused, uid: ")
                              << static_cast<unsigned int>(peer.uid));
        return false;
    }
    return true;
}

bool SocksTlsAlertClientImpl::SendStartListeningReq(
    const std::shared_ptr<zoltry_socket::StreamCommunicatorIf>& connection) const {
    zoltry_socket::StreamProtocol::Buffer request;
    mProtocol.InsertUint8(request, kStartListeningReq);
    return connection->Write(request) == 1;
}

unsigned SocksTlsAlertClientImpl::WaitAlerts(const std::shared_ptr<zoltry_socket::StreamCommunicatorIf>& connection) {
    unsigned alerts = 0;
    while (mListening) {
        std::uint8_t id = 0;
        std::string operationId;
        std::uint8_t code = 0;
        // A message is read in order as type, operation id and code. Any other type ends the
        // connection before its body is read, so reading never goes on from an unknown position.
        if (!mProtocol.ReadUint8(connection, id) || id != kAlert || !mProtocol.ReadString(connection, operationId) ||
            !mProtocol.ReadUint8(connection, code)) {
            ErrorWhenReadingSocket(connection);
            return alerts;
        }
        // Counted before the id is checked, so a dropped alert also spares the reconnect delay.
        ++alerts;
        if (!IsAcceptableOperationId(operationId)) {
            // The id would travel to the backend; its content is not logged.
            LUMOLogging::LogError(LUMOLogEntry("SocksTlsAlertClient: alert dropped, unacceptable operation id of ")
                                  << static_cast<unsigned int>(operationId.size()) << " octets");
            continue;
        }
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        if (mCallback != nullptr) {
            mCallback->SocksTlsAlertOccured(operationId, static_cast<tls_alert_if::ETlsAlertCode>(code));
        }
    }
    return alerts;
}

void SocksTlsAlertClientImpl::ErrorWhenReadingSocket(
    const std::shared_ptr<zoltry_socket::StreamCommunicatorIf>& connection) {
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        // A stop clears the pointer before it disconnects, so the read failure that its own
        // disconnect causes is not reported.
        if (mCallback != nullptr) {
            mCallback->SocksTlsAlertError();
        }
    }
    connection->Disconnect();
}

void SocksTlsAlertClientImpl::WaitReconnectDelay() {
    std::unique_lock<std::mutex> lock(mStateMutex);
    const auto until = std::chrono::steady_clock::now() + mReconnectDelay;
    // The deadline is fixed, so spurious wake-ups do not lengthen the wait; a stop that came
    // earlier returns at once.
    mWakeUp.wait_until(lock, until, [this] { return !mListening; });
}

}  // namespace socks_zeph
