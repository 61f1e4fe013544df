#ifndef SARVIND_STORAGE_SVNDSECURESTORAGEIF_H
#define SARVIND_STORAGE_SVNDSECURESTORAGEIF_H

#include "sarvind/storage/SecureStorageCallbackIf.h"
#include "sarvind/storage/SecureStorageUpdateIf.h"

#include <functional>
#include <memory>

namespace thread_handler {
class ThreadHandler;
}

namespace sarvind {
namespace storage {

// The secure refresh-token storage: one refresh token per SSO id, each in a
// numbered slot of the crypto service's trust store "SarvindStorage". All
// crypto-service work runs in order on one worker thread, started on the
// given thread handler; every operation only queues work and returns. The
// owner calls Start and Stop once, from one thread; the thread handler's
// Stop joins the worker.
class SVNDSecureStorageIf {
public:
    static std::shared_ptr<SVNDSecureStorageIf> Create(std::shared_ptr<thread_handler::ThreadHandler> threadHandler);

    virtual ~SVNDSecureStorageIf() = default;

    // Starts the worker, which initialises the crypto service, reads every
    // slot (from the highest down) and hands the tokens found to the
    // callback, then carries out the factory resets asked before. Every slot means
    // every one a record may lie in, whatever slotCount: the count bounds
    // only the slots new users take. Retry delay in milliseconds. Nothing
    // when already started.
    virtual void Start(unsigned char slotCount, unsigned char retryCount, unsigned short retryDelay,
                       SecureStorageCallbackIf& callback) = 0;
    // Ends the worker once the work queued before has been done (each piece
    // tried once more at most, without waiting between tries).
    virtual void Stop() = 0;
    // The function runs on the worker thread once everything queued before
    // this call has been written.
    virtual void PrepareForShutdown(std::function<void()> readyForShutdown) = 0;
    virtual void ReturnToRunning() = 0;
    // This object as the token cache's update interface; lives as long as it.
    virtual SecureStorageUpdateIf* GetSecureStorageUpdateIf() = 0;
};

}  // namespace storage
}  // namespace sarvind

#endif
