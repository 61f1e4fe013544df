#ifndef TOLM_TOLMCLIENT_H
#define TOLM_TOLMCLIENT_H

// The base of a client library's Tolm access class: it keeps the client's
// services bundle (service registry, logger factory, element registry) for
// the access object's lifetime. start() registers the client's listeners;
// the client implementation calls it once, on its caller's thread.

#include "ornal_client/HollenExport.h"
#include "tolm/TolmClientServices.h"

#include <memory>

namespace tolm {

class HOLLEN_EXPORT TolmClient {
public:
    explicit TolmClient(std::shared_ptr<TolmClientServices> clientServices);
    virtual void start() = 0;
    virtual ~TolmClient();
    TolmClient(const TolmClient&) = delete;
    TolmClient& operator=(const TolmClient&) = delete;

    const std::shared_ptr<TolmClientServices>& getClientServices() const { return m_clientServices; }

private:
    std::shared_ptr<TolmClientServices> m_clientServices;
};

}  // namespace tolm

#endif
