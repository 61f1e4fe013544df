/*
 * Shares ownership of the client services given to it at construction.
 */
#include "tolm/TolmClient.h"

namespace tolm {

TolmClient::TolmClient(std::shared_ptr<TolmClientServices> clientServices)
    : m_clientServices(std::move(clientServices)) {}

TolmClient::~TolmClient() = default;

}  // namespace tolm
