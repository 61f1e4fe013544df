#ifndef SARVIND_BACKEND_BACKENDREQUESTHANDLERFSMIF_H
#define SARVIND_BACKEND_BACKENDREQUESTHANDLERFSMIF_H

#include "sarvind/CacheUpdateIf.h"
#include "sarvind/TokenFetcherIf.h"
#include "sarvind/backend/TokenFetcherConfig.h"

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

#include <memory>

namespace sarvind {
namespace backend {

// The backend token fetcher: the state machine through which the token
// service fetches every token from the backend. One per process, created
// with Create, started once with StartFsm on the program's dispatcher and
// stopped with StopFsm; both on the dispatcher thread. Its TokenFetcherIf
// operations may be called from any other thread (see TokenFetcherIf).
// Results reach the cache through CacheUpdateIf on the dispatcher thread.
class BackendRequestHandlerFsmIf : public fsm::Fsm, public TokenFetcherIf {
public:
    // A new machine from the process-wide factory.
    static std::shared_ptr<BackendRequestHandlerFsmIf> Create();

    void OnTerminate() override = 0;
    // False when the machine was started before, the dispatcher is missing,
    // the configuration is unusable, or the connector machine does not start.
    // The cache must outlive the machine's stop.
    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, TokenFetcherConfig config,
                          CacheUpdateIf& cache) = 0;
    // The first step of the program's stop, on the dispatcher thread, which
    // takes no request until the stop has ended: the requests handed over
    // and not yet taken are dropped, and every request from now on is
    // refused at once, so that no caller waits for the dispatcher in vain.
    virtual void RefuseRequests() = 0;

protected:
    explicit BackendRequestHandlerFsmIf(std::string name) : fsm::Fsm(std::move(name)) {}
};

}  // namespace backend
}  // namespace sarvind

#endif
