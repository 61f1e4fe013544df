/*
 * Admits socket-connect requests and gives each one a job of its own, refusing those with an empty
 * token before a job exists. The non-blocking overload hands its job to the thread handler
 * together with a way to stop it, while the blocking one runs the job to its end on the caller's
 * stack. The requests share no state here beyond that thread handler.
 */
#include "corvane/CorvSocketImpl.h"

#include "corvane/CorvSocketJob.h"
#include "lumo_logging/LUMOLogging.h"

#include <system_error>

namespace corvane {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

CorvSocketImpl::~CorvSocketImpl() {
    mThreadHandler.Stop();
}

bool CorvSocketImpl::SocketConnect(const std::string& operationTypeId, const std::list<std::string>& alpnProtocols,
                                   const std::string& host, std::uint16_t port, const std::string& wenk,
                                   std::shared_ptr<socks_client::SocksProtocolClientIf> socksClient,
                                   CorvSocketCallbackIf* callback, bool useAlpn) {
    if (wenk.empty()) {
        return false;
    }
    auto job = std::make_shared<CorvSocketJob>(operationTypeId, alpnProtocols, host, port, wenk,
                                               std::move(socksClient), callback, useAlpn);
    LUMOLogging::LogDebug(LUMOLogEntry("CorvSocketImpl: SocketConnect, new job ") << job->GetId());
    try {
        // Both closures hold the shared pointer, so the job outlives this call for as long as the
        // handler keeps either of them.
        mThreadHandler.StartThread([job] { job->StartNonBlocking(); }, [job] { job->Stop(); });
    } catch (const std::system_error& error) {
        // Without a worker the callback would never come.
        LUMOLogging::LogError(LUMOLogEntry("CorvSocketImpl: SocketConnect, no thread for job ")
                              << job->GetId() << ": " << error.what());
        return false;
    }
    return true;
}

SocketResult CorvSocketImpl::SocketConnect(const std::string& operationTypeId,
                                           const std::list<std::string>& alpnProtocols, const std::string& host,
                                           std::uint16_t port, const std::string& wenk,
                                           std::shared_ptr<socks_client::SocksProtocolClientIf> socksClient,
                                           bool useAlpn) const {
    if (wenk.empty()) {
        SocketResult result;
        result.status = socket_status::kNotStarted;
        result.fd = -1;
        result.operationTypeId = operationTypeId;
        return result;
    }
    // The job's destructor calls Stop, which joins the connection thread, so no thread still uses
    // this stack object when the caller gets the result.
    CorvSocketJob job(operationTypeId, alpnProtocols, host, port, wenk, std::move(socksClient), nullptr, useAlpn);
    return job.StartBlocking();
}

}  // namespace corvane
