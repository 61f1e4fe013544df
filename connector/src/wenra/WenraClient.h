#ifndef WENRA_WENRACLIENT_H
#define WENRA_WENRACLIENT_H

#include "wenra/WenraClientCallbackIf.h"
#include "corvane/CallbackGate.h"
#include "wenra/WenraClientIf.h"
#include "wenra/WenraClientImpl.h"

#include <memory>
#include <mutex>
#include <string>

namespace wenra {

// The identity-token client that the session core holds: the daemon's fixed
// management socket, and one IssueToken at a time. Any thread may call it;
// destruction waits for a running IssueToken and joins the monitor thread,
// so it must not happen inside the callback.
class WenraClient : public WenraClientIf {
public:
    static constexpr int kReadTimeoutMs = 10000;

    WenraClient();
    explicit WenraClient(WenraClientCallbackIf* callback);
    ~WenraClient() override;
    WenraClient(const WenraClient&) = delete;
    WenraClient& operator=(const WenraClient&) = delete;

    WenraClientStatus IssueToken(const std::string& appName, const ZoltryIdAlias& alias,
                                 std::string& token) override;
    WenraClientStatus IssueToken(std::string& token) override;
    // Any thread, without waiting for a running IssueToken: breaks it off
    // and ends the client's use (see WenraClientImpl::Abort).
    void Abort();

private:
    std::shared_ptr<WenraClientImpl> mImpl;
    corvane::ConnectorMutex mMutex{"WenraClient::mMutex"};  // serialises IssueToken and destruction
};

}  // namespace wenra

#endif
