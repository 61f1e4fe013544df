/*
 * Keeps one background thread subscribed to the daemon and hands each complete list of scopes to a
 * callback. The thread connects, checks the peer's user, sends the request and then reads
 * responses until the connection fails or the client is stopped. The atomic mIsListening ends
 * every loop, while StopListening also wakes the delay and disconnects the stream, because a
 * thread blocked in either would not look at the flag. Subscribing works once per object.
 */
#include "sc_zeph/OidScopeClientImpl.h"

#include "lumo_logging/LUMOLogging.h"

namespace sc_zeph {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr const char* kLogPrefix = "OidScopeClient: ";

// Returns an entry that already has the prefix, so a caller can stream further values onto it.
LUMOLogEntry Entry(const char* text) {
    return LUMOLogEntry(kLogPrefix) << text;
}

}  // namespace

// With serviceUid 1000, peers with uid 0 and 1000 pass and 1001 is refused; the pid and gid play
// no part.
bool IsTrustedPeer(const ucred& peer, uid_t serviceUid) {
    return peer.uid == 0 || peer.uid == serviceUid;
}

OidScopeClientImpl::OidScopeClientImpl(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector,
                                       std::shared_ptr<OidScopeProtocolIf> protocol,
                                       std::chrono::milliseconds reconnectDelay, uid_t serviceUid)
    : mConnector(std::move(connector)),
      mProtocol(std::move(protocol)),
      mReconnectDelay(reconnectDelay),
      mServiceUid(serviceUid),
      mIsListening(false) {}

OidScopeClientImpl::~OidScopeClientImpl() {
    if (mIsListening) {
        StopListening();
    }
    // Checked apart from the flag: after an earlier StopListening the flag is false but the thread
    // still has to be joined, and destroying a joinable std::thread terminates the process.
    if (mListeningThread.joinable()) {
        mListeningThread.join();
    }
}

bool OidScopeClientImpl::SubscribeOperationTypesAndScopes(Callback callback) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    // A client is not restarted: once its thread exists, it has served.
    if (mIsListening || mListeningThread.joinable()) {
        return false;
    }
    // Set before the thread starts, since its loop runs only while this is true and would
    // otherwise end at once.
    mIsListening = true;
    {
        std::lock_guard<std::mutex> callbackLock(mCallbackMutex);
        mCallback = std::move(callback);
    }
    mListeningThread = std::thread([this] { ListeningThreadHandler(); });
    return true;
}

// Must not be called from the callback: Deliver holds mCallbackMutex while the callback runs, and
// this method takes the same mutex.
void OidScopeClientImpl::StopListening() {
    {
        // The flag is atomic, yet it changes under the mutex so that the notification cannot fall
        // between the check and the sleep in WaitReconnectDelay and be lost.
        std::lock_guard<std::mutex> lock(mStateMutex);
        mIsListening = false;
    }
    mWakeUp.notify_all();
    {
        // Waits for a delivery in progress.
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        mCallback = nullptr;
    }
    std::lock_guard<std::mutex> lock(mCommunicatorMutex);
    if (mCommunicator) {
        mCommunicator->Disconnect();
    }
}

void OidScopeClientImpl::ListeningThreadHandler() {
    while (mIsListening) {
        const auto communicator = EstablishConnectionToScZeph();
        // Null comes back only after a stop, so the loop condition then ends the thread.
        if (!communicator) {
            continue;
        }
        if (!mProtocol->WriteSubscribeOidsAndScopesReq(communicator)) {
            LUMOLogging::LogError(Entry("sending the subscription failed"));
            communicator->Disconnect();
        } else {
            WaitForResponse(communicator);
        }
        // Whatever ended the connection, the next attempt waits: a daemon
        // that accepts and then fails must not be hammered.
        WaitReconnectDelay();
    }
}

std::shared_ptr<zoltry_socket::StreamCommunicatorIf> OidScopeClientImpl::EstablishConnectionToScZeph() {
    while (mIsListening) {
        auto communicator = mConnector->EstablishConnection();
        if (communicator && IsPeerTrusted(*communicator)) {
            // StopListening clears the flag before it takes this mutex. Either the check below
            // sees the stop, or the stop finds the new connection in mCommunicator and disconnects
            // it.
            std::lock_guard<std::mutex> lock(mCommunicatorMutex);
            // A stop that came meanwhile has disconnected the previous
            // connection only; this one must not be read from.
            if (!mIsListening) {
                communicator->Disconnect();
                return nullptr;
            }
            mCommunicator = communicator;
            return communicator;
        }
        if (communicator) {
            communicator->Disconnect();
        }
        WaitReconnectDelay();
    }
    return nullptr;
}

bool OidScopeClientImpl::IsPeerTrusted(zoltry_socket::StreamCommunicatorIf& communicator) const {
    ucred peer{};
    // The result has to be checked before the uid: the zeroed structure holds uid 0, which would
    // pass as root.
    if (communicator.GetProcessCredentials(&peer) != 0) {
        LUMOLogging::LogError(Entry("peer credentials unavailable, connection refused"));
        return false;
    }
    if (!IsTrustedPeer(peer, mServiceUid)) {
        LUMOLogging::LogError(Entry("peer not trusted, connection refused, uid: ") << static_cast<unsigned int>(peer.uid));
        return false;
    }
    return true;
}

void OidScopeClientImpl::WaitForResponse(const std::shared_ptr<zoltry_socket::StreamCommunicatorIf>& communicator) {
    while (mIsListening) {
        const OidScopeProtocolIf::MsgId id = mProtocol->ReadMessageId(communicator);
        // An unexpected message has no known length to skip, so the connection is given up.
        if (id != OidScopeProtocolIf::kSubscribeOidsAndScopesResp) {
            LUMOLogging::LogInfo(Entry("connection ended, message id: ") << static_cast<unsigned int>(id));
            communicator->Disconnect();
            return;
        }
        // A failure response ends after its status byte, as WriteErrorResp builds it, so the next
        // byte is read as a new message id.
        if (mProtocol->ReadMessageStatus(communicator) != OidScopeProtocolIf::kSuccess) {
            LUMOLogging::LogInfo(Entry("response with failure status ignored"));
            continue;
        }
        // A new list for each response, because the protocol appends to the one it is given.
        std::vector<OidScopeProtocolIf::OidScopeAuthLevel> list;
        switch (mProtocol->ReadSubscribeOidsAndScopesList(communicator, list)) {
        case OidScopeProtocolIf::ListRead::kComplete:
            Deliver(list);
            break;
        case OidScopeProtocolIf::ListRead::kEmpty:
            LUMOLogging::LogInfo(Entry("empty list ignored"));
            break;
        case OidScopeProtocolIf::ListRead::kMalformed:
            // The rest of the broken list would be read as new messages.
            LUMOLogging::LogError(Entry("malformed list, disconnecting"));
            communicator->Disconnect();
            return;
        }
    }
}

void OidScopeClientImpl::Deliver(const std::vector<OidScopeProtocolIf::OidScopeAuthLevel>& list) {
    std::vector<OidScope> converted;
    converted.reserve(list.size());
    for (const auto& entry : list) {
        converted.push_back(OidScope{entry.oid, entry.scope, entry.authLevel});
    }
    // Held during the callback, so once StopListening has cleared it no further call begins; a
    // slow callback delays both the stop and the next read.
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    if (mCallback) {
        mCallback(converted);
    }
}

void OidScopeClientImpl::WaitReconnectDelay() {
    std::unique_lock<std::mutex> lock(mStateMutex);
    // The deadline is fixed once: with a 10 second delay, a spurious wake-up after 3 seconds
    // leaves 7 to wait.
    const auto until = std::chrono::steady_clock::now() + mReconnectDelay;
    mWakeUp.wait_until(lock, until, [this] { return !mIsListening; });
}

}  // namespace sc_zeph
