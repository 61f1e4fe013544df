#ifndef CORVANE_CORVSOCKETIMPL_H
#define CORVANE_CORVSOCKETIMPL_H

#include "corvane/CorvCallbacks.h"
#include "corvane/CorvaneTypes.h"
#include "socks_client/SocksProtocolClientIf.h"
#include "thread_handler/ThreadHandler.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace corvane {

// The connector's socket part: turns socket-connect requests into
// CorvSocketJobs. A blocking request runs in the caller's thread; a
// non-blocking one on a worker thread of its own thread handler, which
// delivers the result to the callback. Owned by the session core; any
// thread may call it. Destruction stops every job still running (no
// callback from those) and joins their threads.
class CorvSocketImpl {
public:
    CorvSocketImpl() = default;
    ~CorvSocketImpl();
    CorvSocketImpl(const CorvSocketImpl&) = delete;
    CorvSocketImpl& operator=(const CorvSocketImpl&) = delete;

    // False when wenk is empty or no worker thread could be started; true
    // when the job runs and its result will reach the callback.
    bool SocketConnect(const std::string& operationTypeId, const std::list<std::string>& alpnProtocols,
                       const std::string& host, std::uint16_t port, const std::string& wenk,
                       std::shared_ptr<socks_client::SocksProtocolClientIf> socksClient,
                       CorvSocketCallbackIf* callback, bool useAlpn);
    // At most the job's 15 s.
    SocketResult SocketConnect(const std::string& operationTypeId, const std::list<std::string>& alpnProtocols,
                               const std::string& host, std::uint16_t port, const std::string& wenk,
                               std::shared_ptr<socks_client::SocksProtocolClientIf> socksClient,
                               bool useAlpn) const;

private:
    thread_handler::ThreadHandler mThreadHandler;
};

}  // namespace corvane

#endif
