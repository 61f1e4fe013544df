#ifndef SC_ZEPH_OIDSCOPECLIENTIMPL_H
#define SC_ZEPH_OIDSCOPECLIENTIMPL_H

#include "sc_zeph/OidScopeClientIf.h"
#include "sc_zeph/OidScopeProtocolIf.h"

#include "zoltry_socket/StreamClientConnectorIf.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace sc_zeph {

// Only root and the service's own user may speak for the daemon: whoever
// else holds the socket path could otherwise set the service's scopes.
bool IsTrustedPeer(const ucred& peer, uid_t serviceUid);

// The client's listening thread: connect (only to a trusted peer), send the
// request, deliver every list that arrives, and after any end of a
// connection wait the reconnect delay before the next attempt.
//
// Lock order: mStateMutex, then mCommunicatorMutex; mCallbackMutex is taken
// alone. The destructor stops and joins the thread from any thread but the
// listening one (that is, not from the subscriber callback).
class OidScopeClientImpl : public OidScopeClientIf {
public:
    OidScopeClientImpl(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector,
                       std::shared_ptr<OidScopeProtocolIf> protocol, std::chrono::milliseconds reconnectDelay,
                       uid_t serviceUid);
    ~OidScopeClientImpl() override;
    OidScopeClientImpl(const OidScopeClientImpl&) = delete;
    OidScopeClientImpl& operator=(const OidScopeClientImpl&) = delete;

    bool SubscribeOperationTypesAndScopes(Callback callback) override;
    void StopListening();

private:
    void ListeningThreadHandler();
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> EstablishConnectionToScZeph();
    bool IsPeerTrusted(zoltry_socket::StreamCommunicatorIf& communicator) const;
    void WaitForResponse(const std::shared_ptr<zoltry_socket::StreamCommunicatorIf>& communicator);
    void Deliver(const std::vector<OidScopeProtocolIf::OidScopeAuthLevel>& list);
    void WaitReconnectDelay();

    std::shared_ptr<zoltry_socket::StreamClientConnectorIf> mConnector;
    std::shared_ptr<OidScopeProtocolIf> mProtocol;
    std::chrono::milliseconds mReconnectDelay;
    uid_t mServiceUid;
    // The current connection; StopListening disconnects it from another
    // thread to end a blocking read.
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> mCommunicator;
    std::thread mListeningThread;
    std::atomic<bool> mIsListening;
    std::mutex mStateMutex;         // the start of listening and the reconnect wait
    std::mutex mCommunicatorMutex;  // mCommunicator
    std::mutex mCallbackMutex;      // mCallback
    std::condition_variable mWakeUp;
    Callback mCallback;
};

}  // namespace sc_zeph

#endif
