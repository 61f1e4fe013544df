/*
 * Puts a fixed daemon endpoint and a lock in front of WenraClientImpl. Both IssueToken overloads
 * hold mMutex for the whole exchange, so they run one at a time, while Abort passes the lock by.
 */
#include "wenra/WenraClient.h"
#include "corvane/CallbackGate.h"

#include "wenra/WenraClientImpl.h"
#include "zoltry_socket/DaemonEndpoints.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

namespace wenra {

WenraClient::WenraClient() : WenraClient(nullptr) {}

WenraClient::WenraClient(WenraClientCallbackIf* callback)
    : mImpl(std::make_shared<WenraClientImpl>(
          std::make_shared<zoltry_socket::UnixStreamClientConnector>(zoltry_socket::endpoints::kIdentityTokenDaemon,
                                                                     kReadTimeoutMs, "WenraTokenClient",
                                                                     kReadTimeoutMs),
          callback)) {}

WenraClient::~WenraClient() {
    {
        // Waits for a running IssueToken. The lock is released before the reset, which can join
        // the monitor thread, so that join does not happen under mMutex.
        std::lock_guard<corvane::ConnectorMutex> lock(mMutex);
    }
    mImpl.reset();
}

WenraClientStatus WenraClient::IssueToken(const std::string& appName, const ZoltryIdAlias& alias,
                                          std::string& token) {
    std::lock_guard<corvane::ConnectorMutex> lock(mMutex);
    return mImpl->IssueToken(appName, alias, token);
}

void WenraClient::Abort() {
    // Taking mMutex here would mean waiting for the very exchange this call is to break off.
    mImpl->Abort();
}

WenraClientStatus WenraClient::IssueToken(std::string& token) {
    std::lock_guard<corvane::ConnectorMutex> lock(mMutex);
    return mImpl->IssueToken(token);
}

}  // namespace wenra
