#ifndef CORVANE_CORVSOCKETJOB_H
#define CORVANE_CORVSOCKETJOB_H

#include "corvane/CorvCallbacks.h"
#include "corvane/CallbackGate.h"
#include "corvane/CorvJob.h"
#include "corvane/CorvaneTypes.h"
#include "socks_client/SocksProtocolClientIf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvane {

// One socket-connect request in flight: reaches the SOCKS proxy daemon
// through its SOCKS client, authenticates with the operation type id and the
// session identity token (or a JSON text that carries the token and the ALPN
// protocols wanted), asks for the connection and produces exactly one
// SocketResult, whose descriptor then belongs to whoever receives it.
//
// The exchange runs on a connection thread of the job's own, so that the
// waiting thread can give up at the deadline (15 s from construction) while
// the exchange is still blocked. Once the waiting thread has taken its
// result, the job is settled: whatever the connection thread still obtains
// is discarded and its socket closed. Stop (any thread, also repeatedly)
// breaks off the exchange by disconnecting the client and joins the
// connection thread; the destructor calls it.
class CorvSocketJob : public CorvJob {
public:
    static constexpr unsigned int kTimeoutMs = 15000;

    // callback is null for a blocking job.
    CorvSocketJob(const std::string& operationTypeId, const std::list<std::string>& alpnProtocols,
                  const std::string& host, std::uint16_t port, const std::string& wenk,
                  std::shared_ptr<socks_client::SocksProtocolClientIf> socksClient,
                  CorvSocketCallbackIf* callback, bool useAlpn);
    // The same with another deadline, for tests that cannot wait 15 s.
    CorvSocketJob(const std::string& operationTypeId, const std::list<std::string>& alpnProtocols,
                  const std::string& host, std::uint16_t port, const std::string& wenk,
                  std::shared_ptr<socks_client::SocksProtocolClientIf> socksClient,
                  CorvSocketCallbackIf* callback, bool useAlpn, std::chrono::milliseconds timeout);
    ~CorvSocketJob() override;

    // Runs the request in the calling thread and returns its result.
    SocketResult StartBlocking();
    // Runs the request on the calling worker thread and delivers the result
    // to the callback, unless the job was stopped.
    void StartNonBlocking();
    void Stop();

    void EstablishConnectionInThreadWithTimeout();
    void EstablishConnection();
    void CreateSocketConnectionWithRetry(socks_client::SocksStatus& status);

    bool CreateAlpnRequestJSONString(const std::string& wenk, const std::list<std::string>& alpnProtocols,
                                     std::string& out) const;
    bool IsValidAlpnString(const std::string& text) const;
    std::uint32_t MapSocksStatusToCorvStatus(socks_client::SocksStatus status) const;

private:
    // Sets the password; false (and the status-10 result) when the ALPN
    // request cannot be built.
    bool PreparePassword();
    SocketResult CurrentResult();
    // True once the outcome of the connection thread is no longer wanted.
    // Caller holds mMutex.
    bool IsAbandoned() const { return !mRunning.load() || mSettled; }
    // Hands the connection thread's outcome over, taking the descriptor on
    // success, unless the job is abandoned: then the client's socket is
    // closed instead.
    void PublishOutcome(SocketResult outcome, bool connected);

    const std::string mOperationTypeId;
    const std::list<std::string> mAlpnProtocols;
    const std::string mHost;
    const std::uint16_t mPort;
    const std::string mWenk;
    const std::shared_ptr<socks_client::SocksProtocolClientIf> mSocksClient;
    CorvSocketCallbackIf* const mCallback;
    const bool mUseAlpn;
    SocketResult mResult;  // guarded by mMutex
    std::atomic<bool> mRunning{true};
    // Written before the connection thread starts, read only by it.
    std::string mPassword;
    std::thread mConnectionThread;  // guarded by mMutex
    std::condition_variable_any mCondition;  // the retry wait
    // Guards the result, the connection thread handle and the flags below;
    // mRunning is cleared under it so that the retry wait cannot miss the
    // wake-up. The SOCKS client's own lock is taken inside it.
    ConnectorMutex mMutex{"CorvSocketJob::mMutex"};
    bool mSettled = false;           // the waiting thread has taken its result
    bool mOutcomeHandedOver = false; // the connection thread's outcome is in the result
    bool mDescriptorTaken = false;   // the result holds the tunnel's descriptor
};

}  // namespace corvane

#endif
