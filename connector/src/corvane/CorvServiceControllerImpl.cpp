#include "corvane/CorvServiceControllerImpl.h"

#include "corvane/CorvServiceControllerClientImpl.h"
#include "zoltry_socket/DaemonEndpoints.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

namespace corvane {

namespace {

// The listener waits for the first byte of a message without limit: the
// daemon answers when it has the answer, and the requests keep their own
// deadlines. Once a message has begun (and for the answer to the connect
// request), a daemon that sends no further byte for this long has stalled:
// the read fails and the link is ended and made again, as a lost one is.
constexpr int kReadTimeoutMs = 10000;
// A write the daemon takes no byte of for a request's whole time-out ends
// the connection: no request waiting behind it could be answered in time,
// and the requests then get their time-out answers.
constexpr int kWriteTimeoutMs = static_cast<int>(CorvServiceControllerJob::kTimeoutMs);

}  // namespace

CorvServiceControllerImpl::CorvServiceControllerImpl(std::string wenk)
    : mClient(std::make_unique<CorvServiceControllerClientImpl>(
          std::make_shared<zoltry_socket::UnixStreamClientConnector>(zoltry_socket::endpoints::kServiceController,
                                                                     kReadTimeoutMs, "CorvScZephClient",
                                                                     kWriteTimeoutMs),
          wenk)) {}

CorvServiceControllerImpl::~CorvServiceControllerImpl() = default;

void CorvServiceControllerImpl::UpdateWenk(std::string wenk) {
    mClient->UpdateWenk(wenk);
}

SCUrlResult CorvServiceControllerImpl::GetInvocationUrl(std::string oid) {
    return mClient->GetInvocationUrl(oid);
}

bool CorvServiceControllerImpl::GetInvocationUrl(std::string oid, CorvServiceControllerCallbackIf* callback) {
    return mClient->GetInvocationUrl(oid, callback);
}

unsigned int CorvServiceControllerImpl::SubscribeState(std::string transactionTypeId,
                                                       CorvServiceControllerCallbackIf* callback,
                                                       unsigned int subscriberId) {
    return mClient->SubscribeState(transactionTypeId, callback, subscriberId);
}

void CorvServiceControllerImpl::UnsubscribeState(unsigned int requestId, unsigned int subscriberId) {
    mClient->UnsubscribeState(requestId, subscriberId);
}

SCSessionStatus CorvServiceControllerImpl::GetSCSessionStatus() {
    return mClient->GetSCSessionStatus();
}

bool CorvServiceControllerImpl::IsAuthenticated() {
    return mClient->IsAuthenticated();
}

void CorvServiceControllerImpl::EndBlockingWaits() {
    mClient->EndBlockingWaits();
}

void CorvServiceControllerImpl::Stop() {
    mClient->Stop();
}

}  // namespace corvane
