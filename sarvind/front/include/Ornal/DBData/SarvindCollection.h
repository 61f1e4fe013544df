#ifndef ORNAL_DBDATA_SARVINDCOLLECTION_H
#define ORNAL_DBDATA_SARVINDCOLLECTION_H

// The models of the token service's three served services
// ("tokenmanagement", "FactoryReset", "RefreshTokenManagement"): resources,
// element definitions with their attributes and constraints, endpoint rights
// and the self-description texts that clients read through "spec". The service
// bootstrap derives from it; built once before the services start.

#include "Ornal/DBData/ServiceCollection.h"

#include <Poco/SharedPtr.h>

#include <cstdint>

namespace Ornal {
namespace DBData {

class SarvindCollection : public ServiceCollection {
public:
    static constexpr std::uint16_t kDefaultPort = 29777;

    SarvindCollection() = default;
    ~SarvindCollection() override = default;

    // All three services on the default port.
    void initialise() override;
    // Replaces whatever the collection held by the three services.
    void initialise(std::uint16_t tokenmanagementPort, std::uint16_t factoryResetPort,
                    std::uint16_t refreshTokenMgmtPort);

    static Poco::SharedPtr<Service> createTokenmanagement(std::uint16_t port);
    static Poco::SharedPtr<Service> createRefreshTokenManagement(std::uint16_t port);
    static Poco::SharedPtr<Service> createFactoryReset(std::uint16_t port);
};

}  // namespace DBData
}  // namespace Ornal

#endif
