#ifndef WENRA_WENRACLIENTIMPL_H
#define WENRA_WENRACLIENTIMPL_H

#include "wenra/WenraClientCallbackIf.h"
#include "corvane/CallbackGate.h"
#include "wenra/WenraClientIf.h"
#include "wenra/WenraClientImplCommon.h"
#include "zoltry_socket/StreamClientConnectorIf.h"
#include "zoltry_socket/StreamCommunicatorIf.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wenra {

// One issue-token exchange per connection to the identity-token daemon. The
// token stays valid only while that connection lives, so after a success the
// connection is held, and with a callback a monitor thread (owned here,
// joined by the destructor) watches it and reports its loss once.
//
// IssueToken is called from one thread at a time (the WenraClient facade
// serialises it); the callback runs on the monitor thread.
class WenraClientImpl : public WenraClientIf {
public:
    static constexpr std::uint8_t kIssueTokenRequest = 2;
    static constexpr std::size_t kTokenSize = 24;
    static constexpr std::size_t kMaxNameSize = 255;
    static constexpr int kMonitorPollMs = 2000;

    // callback may be null: the connection is then held but not watched.
    WenraClientImpl(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector,
                    WenraClientCallbackIf* callback);
    ~WenraClientImpl() override;
    WenraClientImpl(const WenraClientImpl&) = delete;
    WenraClientImpl& operator=(const WenraClientImpl&) = delete;

    WenraClientStatus IssueToken(const std::string& appName, const ZoltryIdAlias& alias,
                                 std::string& token) override;
    WenraClientStatus IssueToken(std::string& token) override;
    // Breaks off an IssueToken running on another thread (its wait ends at
    // once with a communication failure) and drops a held connection without
    // reporting it. Every later IssueToken fails: the owner is about to let
    // the client go.
    void Abort();

    std::vector<unsigned char> ComposeMessage(std::uint8_t type, const std::string& appName, std::int32_t first,
                                              std::int32_t second, std::int32_t third) const;
    void InsertInt32ToVector(std::vector<unsigned char>& buffer, std::int32_t value) const;

private:
    void StartConnectionMonitoring();
    void MonitorConnection(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> connection);
    // 0 when the whole request was written.
    int SendRequest(const std::string& appName, const ZoltryIdAlias& alias);
    WenraClientStatus ReceiveResponse(std::string& token);
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> Connection();
    void DropConnection();

    std::shared_ptr<zoltry_socket::StreamClientConnectorIf> mConnector;
    // The held connection, empty when none is held. Written by the issuing
    // thread and by the monitor thread, hence mConnectionMutex.
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> mConnection;
    WenraClientCallbackIf* mCallback;
    std::atomic<bool> mStop{false};
    std::thread mMonitorThread;
    // A monitor thread that started the next issue from inside its own
    // callback cannot join itself; it is joined later.
    std::vector<std::thread> mEndedMonitorThreads;  // monitors replaced by a later one
    WenraClientImplCommon mCommon;
    corvane::ConnectorMutex mConnectionMutex{"WenraClientImpl::mConnectionMutex"};  // guards mConnection only; never held across I/O
};

}  // namespace wenra

#endif
