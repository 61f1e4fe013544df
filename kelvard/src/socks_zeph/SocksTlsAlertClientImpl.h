#ifndef SOCKS_ZEPH_SOCKSTLSALERTCLIENTIMPL_H
#define SOCKS_ZEPH_SOCKSTLSALERTCLIENTIMPL_H

#include "socks_zeph/SocksTlsAlertClientIf.h"

#include "zoltry_socket/StreamClientConnectorIf.h"
#include "zoltry_socket/StreamCommunicatorIf.h"
#include "zoltry_socket/StreamProtocol.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace socks_zeph {

// Whether the process at the other end of the alert socket may report
// alerts: root, or the user this service runs as. Anyone else who managed
// to own the socket could trigger certificate renewals.
bool IsTrustedAlertPeer(const ucred& peer, uid_t serviceUid);
// Operation ids reach the backend: printable ASCII without blanks, at most
// kMaxOperationIdLength octets, not empty unless the daemon sends none.
bool IsAcceptableOperationId(const std::string& operationId);
constexpr std::size_t kMaxOperationIdLength = 128;

// Owns the listening thread: it connects, sends the start request, reads
// alerts and reconnects. Joined in the destructor.
//
// Locks (never two at once): mStateMutex guards the wait between attempts;
// mConnectionMutex the current connection; mCallbackMutex the callback
// pointer, held for a whole delivery so that StopListening returns only
// once no callback runs.
class SocksTlsAlertClientImpl : public SocksTlsAlertClientIf {
public:
    static constexpr std::chrono::seconds kDefaultReconnectDelay{10};

    explicit SocksTlsAlertClientImpl(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector,
                                     std::chrono::milliseconds reconnectDelay = kDefaultReconnectDelay,
                                     uid_t serviceUid = geteuid());
    ~SocksTlsAlertClientImpl() override;

    int StartListening(SocksTlsAlertClientCallbackIf* callback) override;
    void StopListening() override;

private:
    static constexpr std::uint8_t kStartListeningReq = 1;
    static constexpr std::uint8_t kAlert = 2;

    void ListeningThreadHandler();
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> EstablishConnectionToSocksZeph();
    bool IsPeerTrusted(zoltry_socket::StreamCommunicatorIf& connection) const;
    bool SendStartListeningReq(const std::shared_ptr<zoltry_socket::StreamCommunicatorIf>& connection) const;
    // The number of alerts read before the connection ended.
    unsigned WaitAlerts(const std::shared_ptr<zoltry_socket::StreamCommunicatorIf>& connection);
    void ErrorWhenReadingSocket(const std::shared_ptr<zoltry_socket::StreamCommunicatorIf>& connection);
    void WaitReconnectDelay();

    std::shared_ptr<zoltry_socket::StreamClientConnectorIf> mConnector;
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> mConnection;
    SocksTlsAlertClientCallbackIf* mCallback = nullptr;
    std::thread mListeningThread;
    std::atomic<bool> mListening{false};
    std::mutex mStateMutex;
    std::condition_variable mWakeUp;
    std::mutex mConnectionMutex;
    std::mutex mCallbackMutex;
    const std::chrono::milliseconds mReconnectDelay;
    const uid_t mServiceUid;
    zoltry_socket::StreamProtocol mProtocol;
};

}  // namespace socks_zeph

#endif
