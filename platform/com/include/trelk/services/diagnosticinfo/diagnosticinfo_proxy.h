#ifndef TRELK_SERVICES_DIAGNOSTICINFO_DIAGNOSTICINFO_PROXY_H
#define TRELK_SERVICES_DIAGNOSTICINFO_DIAGNOSTICINFO_PROXY_H

// Stand-in for the proxy of the platform's diagnostic-information service
// and its field identificationData. The service's availability and the
// samples it sends are driven by the test hook (diagnosticinfo_testing.h);
// by default it is available and sends one fixed record at every
// subscription. Search results and notifications arrive on the stand-in's
// own binding thread, as on the vehicle.

#include "ara/com/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace trelk {
namespace services {
namespace diagnosticinfo {

namespace datatypes {

// One record of the field; every member is optional on the wire.
struct DT_identificationData_struct {
    std::optional<std::uint32_t> ecuIdentifier;               // data id 0
    std::optional<std::uint16_t> diagnosticAddress;           // data id 1
    std::optional<std::vector<std::uint8_t>> softwareVersion;  // data id 2
    std::optional<std::vector<std::uint8_t>> hardwareVersion;  // data id 3
    std::optional<std::vector<std::uint8_t>> partNumber;       // data id 4
};

using IdentificationData = std::vector<DT_identificationData_struct>;

}  // namespace datatypes

namespace proxy {

class DiagnosticInfoProxy {
public:
    struct HandleType {
        std::uint32_t instance = 0;
    };
    using FindServiceHandler = std::function<void(ara::com::ServiceHandleContainer<HandleType>)>;

    static ara::com::FindServiceHandle StartFindService(FindServiceHandler handler, ara::com::InstanceIdentifier id);
    static void StopFindService(ara::com::FindServiceHandle handle);

    explicit DiagnosticInfoProxy(const HandleType& handle);
    ~DiagnosticInfoProxy();
    DiagnosticInfoProxy(const DiagnosticInfoProxy&) = delete;
    DiagnosticInfoProxy& operator=(const DiagnosticInfoProxy&) = delete;

    // The field's notification side.
    class IdentificationDataField {
    public:
        using SamplePtr = std::shared_ptr<const datatypes::IdentificationData>;

        void Subscribe(ara::com::EventCacheUpdatePolicy policy, std::size_t cacheSize);
        void Unsubscribe();
        // Called on the binding thread when samples wait to be taken.
        void SetReceiveHandler(std::function<void()> handler);
        // Moves waiting samples into the cache (at most the cache size, the
        // newest); true when any came.
        bool Update();
        std::vector<SamplePtr> GetCachedSamples() const;
        // Releases every cached sample.
        void Cleanup();

        struct State;
        std::shared_ptr<State> mState;
    };

    IdentificationDataField identificationData;
};

}  // namespace proxy
}  // namespace diagnosticinfo
}  // namespace services
}  // namespace trelk

#endif
