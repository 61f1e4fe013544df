/*
 * Obtains a token over a fresh connection and then keeps that connection open for as long as the
 * token is to live. IssueToken connects, stores the stream in mConnection, sends the request and
 * reads the response; a failure drops the stream, a success leaves it to a monitor thread if there
 * is a callback. Methods take a shared copy of mConnection under its mutex and do their I/O
 * unlocked. mStop, set by Abort or the destructor, is never cleared: it prevents new connections
 * and silences the monitor.
 */
#include "wenra/WenraClientImpl.h"
#include "corvane/CallbackGate.h"

#include "lumo_logging/LUMOLogging.h"

namespace wenra {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

WenraClientImpl::WenraClientImpl(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector,
                                 WenraClientCallbackIf* callback)
    : mConnector(std::move(connector)), mCallback(callback) {}

WenraClientImpl::~WenraClientImpl() {
    // Set before the Disconnect, so that a monitor woken by it sees the stop and does not report a
    // loss.
    mStop.store(true);
    // Closing wakes the monitor's poll at once.
    const auto connection = Connection();
    if (connection) {
        connection->Disconnect();
    }
    corvane::JoinDeliveringThread(mMonitorThread, "identity-token monitoring thread");
    for (auto& ended : mEndedMonitorThreads) {
        corvane::JoinDeliveringThread(ended, "identity-token monitoring thread");
    }
    LUMOLogging::LogDebug("WenraClientImpl, destructor exit");
}

WenraClientStatus WenraClientImpl::IssueToken(std::string& token) {
    return IssueToken(std::string(), ZoltryIdAlias{}, token);
}

WenraClientStatus WenraClientImpl::IssueToken(const std::string& appName, const ZoltryIdAlias& alias,
                                              std::string& token) {
    // The length travels in a single byte, which holds at most 255.
    if (appName.size() > kMaxNameSize) {
        return kWenraNameTooLong;
    }
    // Without a callback no monitor clears mConnection, so after one success later calls end here.
    if (Connection()) {
        return kWenraAlreadyHeld;
    }
    // Connecting happens outside mConnectionMutex, so an Abort meanwhile is not held up; that is
    // why mStop is looked at again below.
    auto connection = mConnector && !mStop.load() ? mConnector->EstablishConnection() : nullptr;
    {
        std::lock_guard<corvane::ConnectorMutex> lock(mConnectionMutex);
        // Abort sets mStop under this mutex before it looks at mConnection, so
        // either it sees this connection or this sees the stop.
        if (connection && mStop.load()) {
            connection->Disconnect();
            connection.reset();
        }
        // Stored before the request goes out, so that Abort can find the stream and wake the read.
        mConnection = connection;
    }
    if (!connection) {
        return kWenraCommunicationFailure;
    }
    if (SendRequest(appName, alias) != 0) {
        LUMOLogging::LogError("WenraClientImpl sending request to WENRA failed");
        DropConnection();
        return kWenraCommunicationFailure;
    }
    const WenraClientStatus result = ReceiveResponse(token);
    if (result != kWenraTokenIssued) {
        DropConnection();
        return result;
    }
    // Started only once the whole token is read, because the monitor takes readable data for a
    // loss.
    StartConnectionMonitoring();
    return kWenraTokenIssued;
}

std::vector<unsigned char> WenraClientImpl::ComposeMessage(std::uint8_t type, const std::string& appName,
                                                           std::int32_t first, std::int32_t second,
                                                           std::int32_t third) const {
    std::vector<unsigned char> message;
    // Type, name length, name, then three 4-byte values: an empty name gives 14 bytes, a name of
    // two characters 16.
    message.reserve(2 + appName.size() + 12);
    message.push_back(type);
    message.push_back(static_cast<unsigned char>(appName.size()));
    message.insert(message.end(), appName.begin(), appName.end());
    InsertInt32ToVector(message, first);
    InsertInt32ToVector(message, second);
    InsertInt32ToVector(message, third);
    return message;
}

void WenraClientImpl::InsertInt32ToVector(std::vector<unsigned char>& buffer, std::int32_t value) const {
    // Most significant byte first: 258 is sent as 00 00 01 02, and -1 as four bytes of FF.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) {
        buffer.push_back(static_cast<unsigned char>(bits >> shift));
    }
}

int WenraClientImpl::SendRequest(const std::string& appName, const ZoltryIdAlias& alias) {
    const auto connection = Connection();
    if (!connection) {
        return 1;
    }
    const std::vector<unsigned char> message =
        ComposeMessage(kIssueTokenRequest, appName, alias.first, alias.second, alias.third);
    const std::int64_t written = connection->Write(message);
    // A partly written request counts as a failure too; the caller then drops the connection
    // instead of sending the rest.
    return written == static_cast<std::int64_t>(message.size()) ? 0 : 1;
}

WenraClientStatus WenraClientImpl::ReceiveResponse(std::string& token) {
    const auto connection = Connection();
    if (!connection) {
        return kWenraCommunicationFailure;
    }
    const std::vector<unsigned char> status = connection->ReadNBytes(1);
    if (status.size() != 1) {
        return kWenraCommunicationFailure;
    }
    // Daemon statuses and results are numbered differently: status 5 becomes kWenraAlreadyHeld,
    // which is 8, and status 9, past the table, becomes kWenraInvalidResponse, which is 5.
    const WenraClientStatus result = mCommon.MapStatusResp(status[0]);
    if (result != kWenraTokenIssued) {
        LUMOLogging::LogError(LUMOLogEntry("WenraClientImpl WENRA response error: ")
                              << static_cast<unsigned int>(result));
        return result;
    }
    const std::vector<unsigned char> bytes = connection->ReadNBytes(kTokenSize);
    // ReadNBytes returns fewer bytes on a time-out or a close, so token is assigned only when all
    // 24 are there.
    if (bytes.size() != kTokenSize) {
        return kWenraInvalidResponse;
    }
    token.assign(bytes.begin(), bytes.end());
    return kWenraTokenIssued;
}

void WenraClientImpl::StartConnectionMonitoring() {
    if (mCallback == nullptr) {
        return;
    }
    // A previous monitor may be delivering the loss it saw, and this runs
    // under the client's lock: it is joined by the destructor.
    if (mMonitorThread.joinable()) {
        // Moved out first, since assigning to a std::thread that is still joinable terminates the
        // process.
        mEndedMonitorThreads.push_back(std::move(mMonitorThread));
    }
    // The monitor gets its own reference to the stream, which keeps it alive after mConnection
    // lets go of it.
    mMonitorThread = std::thread(&WenraClientImpl::MonitorConnection, this, Connection());
}

void WenraClientImpl::MonitorConnection(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> connection) {
    while (!mStop.load() && connection) {
        // 0 is a time-out, so a quiet connection brings the loop back to mStop every 2000 ms.
        if (connection->Poll(kMonitorPollMs) != 0) {
            break;  // data, hang-up, closed here, or a poll error: the token is gone
        }
    }
    if (!mStop.load()) {
        // Dropped before the callback, so that an IssueToken made from the
        // callback or after it connects anew.
        {
            std::lock_guard<corvane::ConnectorMutex> lock(mConnectionMutex);
            // Clears only the stream this monitor watched, not one stored since.
            if (mConnection == connection) {
                mConnection.reset();
            }
        }
        if (connection) {
            connection->Disconnect();
        }
        LUMOLogging::LogError("WenraClient: Connection to wenra closed => wenk not valid anymore");
        // mCallback is not null here, as no monitor starts without one. No lock of this class is
        // held, so the callback can take mConnectionMutex again through IssueToken.
        mCallback->WenraClientError(WenraClientCallbackIf::kWenraConnectionClosed);
    }
    LUMOLogging::LogDebug("WenraClient, MonitorConnection - exit");
}

void WenraClientImpl::Abort() {
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> connection;
    {
        std::lock_guard<corvane::ConnectorMutex> lock(mConnectionMutex);
        mStop.store(true);
        // mConnection itself stays set; a later Disconnect on the same stream does nothing, as the
        // first one has taken the descriptor.
        connection = mConnection;
    }
    // Wakes a blocked read of IssueToken and the monitor's poll; with mStop
    // set the monitor reports nothing.
    if (connection) {
        connection->Disconnect();
    }
}

std::shared_ptr<zoltry_socket::StreamCommunicatorIf> WenraClientImpl::Connection() {
    std::lock_guard<corvane::ConnectorMutex> lock(mConnectionMutex);
    return mConnection;
}

void WenraClientImpl::DropConnection() {
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> connection;
    {
        std::lock_guard<corvane::ConnectorMutex> lock(mConnectionMutex);
        // The swap empties mConnection under the lock and leaves the Disconnect to run outside it.
        connection.swap(mConnection);
    }
    if (connection) {
        connection->Disconnect();
    }
}

}  // namespace wenra
