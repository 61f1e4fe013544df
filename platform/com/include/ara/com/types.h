#ifndef ARA_COM_TYPES_H
#define ARA_COM_TYPES_H

// The few communication-management types the programs' proxies use.

#include <cstdint>
#include <vector>

namespace ara {
namespace com {

enum class InstanceIdentifier { Any };

// Handle of a running service search; StopFindService ends it.
struct FindServiceHandle {
    std::uint64_t id = 0;
};

template <typename Handle>
using ServiceHandleContainer = std::vector<Handle>;

enum class EventCacheUpdatePolicy : std::uint8_t {
    kLastN = 0,
    kNewestN = 1,
};

// Keeps the communication runtime up while it lives; proxies need one.
class ComponentHandle {
public:
    ComponentHandle();
    ~ComponentHandle();
    ComponentHandle(const ComponentHandle&) = delete;
    ComponentHandle& operator=(const ComponentHandle&) = delete;
};

}  // namespace com
}  // namespace ara

#endif
