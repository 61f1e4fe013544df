#ifndef ORNAL_MAPPING_MAPPINGSERVICEINTERFACES_H
#define ORNAL_MAPPING_MAPPINGSERVICEINTERFACES_H

// The small interfaces of a mapping service's data handler: the Quorel bus
// data store (run on the service's worker), the entry of incoming vehicle IPC
// messages (any thread), and access to the worker a handler runs on.

#include "Ornal/Util/MessageSync.h"

#include <Poco/SharedPtr.h>

#include <cstdint>
#include <vector>

namespace Ornal {
namespace Mapping {

// The slot of a reducible Quorel message: LSG id, then function id.
struct QuorelMsgStoreKey {
    uint8_t lsgId;
    uint8_t fctId;

    bool operator<(const QuorelMsgStoreKey& other) const {
        return lsgId != other.lsgId ? lsgId < other.lsgId : fctId < other.fctId;
    }
    bool operator==(const QuorelMsgStoreKey& other) const {
        return lsgId == other.lsgId && fctId == other.fctId;
    }
};

using RawMessagePtr = Poco::SharedPtr<std::vector<unsigned char>>;

class IQuorelMsgDataHandler {
public:
    // Parks a raw message (header included) under its key.
    virtual void processQuorelRawDataSync(QuorelMsgStoreKey key, RawMessagePtr& message) = 0;
    // Dispatches the message parked under the key.
    virtual void processQuorelQueuedDataSync(QuorelMsgStoreKey key) = 0;
    // Frees the key's slot.
    virtual void destroyQuorelQueuedDataSync(QuorelMsgStoreKey key) = 0;
    virtual ~IQuorelMsgDataHandler() = default;
};

class IIPCReceiver {
public:
    virtual ~IIPCReceiver() = default;
    // Takes one incoming message on any thread; the caller keeps the bytes.
    virtual void recvIPCMessage(unsigned int size, unsigned char* data) = 0;
};

class ISynchronizedServiceDataHandler {
public:
    virtual ~ISynchronizedServiceDataHandler() = default;
    virtual Util::MessageSync& getMessageSync() = 0;
};

}  // namespace Mapping
}  // namespace Ornal

#endif
