// Bus data stores of the mapping-service data handler: a reducible message
// is parked under its key and only the newest one of a key is dispatched.
// Raw messages (priority 15) overtake the queued ones (20), so a burst for
// one key costs one queued message and one dispatch.

#include "Ornal/Mapping/MappingServiceDataHandler.h"

#include "Logging/Log.h"
#include "Ornal/Mapping/MappingServiceDataMessages.h"

#include <functional>

namespace Ornal {
namespace Mapping {

namespace {

// The ids are written as one raw character each.
std::string quorelKeyText(QuorelMsgStoreKey key) {
    // An id of 65 therefore shows up in the log as "A", not as a number.
    return std::string("[lsgId,fctId]: [") + static_cast<char>(key.lsgId) + "," + static_cast<char>(key.fctId) + "]";
}

// Parks message under key; queues the dispatch when the key was free.
// Returns false when the worker refused it (the slot is freed again).
template <class Store, class Key>
bool park(Store& store, const Key& key, RawMessagePtr& message, bool& overridden,
          const std::function<bool()>& enqueueDispatch) {
    // A missing entry and an entry holding a null pointer both count as a free slot.
    auto entry = store.find(key);
    if (entry != store.end() && entry->second) {
        // The dispatch queued for the earlier message is still waiting and will read the new
        // bytes, so nothing is queued here. Three messages for one key before that dispatch cost
        // one queued message, and the third one's bytes are delivered.
        entry->second = message;
        overridden = true;
        return true;
    }
    overridden = false;
    // Queued first and stored after, so that a refusal leaves no message under a key that has no
    // dispatch; later messages would just override it and never get out. The dispatch must not run
    // before the store below is filled, or it finds the slot empty.
    if (!enqueueDispatch()) {
        store.erase(key);
        return false;
    }
    store[key] = message;
    return true;
}

}  // namespace

void MappingServiceDataHandler::processQuorelRawDataSync(QuorelMsgStoreKey key, RawMessagePtr& message) {
    bool overridden = false;
    // The lambda runs only when the key is free. It captures the key by value, and the queued
    // message carries the key without the bytes.
    const bool parked = park(m_quorelDataStore, key, message, overridden, [this, key] {
        Poco::AutoPtr<Util::DataMessageBase> queued(new QuorelQueuedDataMessage(this, key));
        return getMessageSync().enqueueDataMessage(queued, Util::MESSAGE_PRIO_NORMAL);
    });
    // An override also returns true from park(), so the refusal is tested second. A first message
    // for a free key logs nothing.
    if (overridden) {
        ORNAL_LOG_DEBUG("processQuorelRawDataSync Old Quorel Message with id " << quorelKeyText(key)
                                                                              << " was overridden");
    } else if (!parked) {
        ORNAL_LOG_WARNING("processQuorelRawDataSync Could not enqueue QuorelQueuedDataMessage!");
    }
}

void MappingServiceDataHandler::processQuorelQueuedDataSync(QuorelMsgStoreKey key) {
    auto entry = m_quorelDataStore.find(key);
    if (entry == m_quorelDataStore.end() || !entry->second) {
        ORNAL_LOG_ERROR("processQuorelQueuedDataSync Could not found Quorel Message Id : " << quorelKeyText(key)
                                                                                           << " in Quorel data store!");
        return;
    }
    // The dispatch works through its own copy of the pointer and does not need the map entry again
    // while the handlers run. The entry stays in the store until destroyQuorelQueuedDataSync()
    // erases it.
    RawMessagePtr message = entry->second;
    processIPCMessageSync(static_cast<unsigned int>(message->size()), message->data());
}

void MappingServiceDataHandler::destroyQuorelQueuedDataSync(QuorelMsgStoreKey key) {
    m_quorelDataStore.erase(key);
}

void MappingServiceDataHandler::processCANRawDataSync(unsigned int canId, RawMessagePtr& message) {
    bool overridden = false;
    // Works as for Quorel, with the CAN id alone as the key and a store of its own, so equal
    // numbers in the two stores do not clash.
    const bool parked = park(m_canDataStore, canId, message, overridden, [this, canId] {
        Poco::AutoPtr<Util::DataMessageBase> queued(new CANQueuedDataMessage(this, canId));
        return getMessageSync().enqueueDataMessage(queued, Util::MESSAGE_PRIO_NORMAL);
    });
    if (overridden) {
        ORNAL_LOG_DEBUG("processCANRawDataSync Old CAN Message with id: " << canId << " was overridden");
    } else if (!parked) {
        ORNAL_LOG_WARNING("processCANRawDataSync Could not enqueue CANQueuedDataMessage!");
    }
}

void MappingServiceDataHandler::processCANQueuedDataSync(unsigned int canId) {
    auto entry = m_canDataStore.find(canId);
    if (entry == m_canDataStore.end() || !entry->second) {
        ORNAL_LOG_ERROR("processCANQueuedDataSync Could not found CAN Message Id: " << canId
                                                                                   << " in can data store!");
        return;
    }
    RawMessagePtr message = entry->second;
    processIPCMessageSync(static_cast<unsigned int>(message->size()), message->data());
}

void MappingServiceDataHandler::destroyCANQueuedDataSync(unsigned int canId) {
    // Unlike the Quorel variant, an id that is already gone is reported here.
    if (m_canDataStore.erase(canId) == 0) {
        ORNAL_LOG_ERROR("destroyCANQueuedDataSync Could not delete CAN Message Id: " << canId
                                                                                    << " from can data store!");
    }
}

void MappingServiceDataHandler::processRefreshTimer() {
    ORNAL_LOG_DEBUG("quorel frequency reducer refresh timer elapsed");
    if (!m_refreshTarget) {
        return;
    }
    // The message points to this handler but waits in the queue of the refresh target.
    // refreshMappings() thus runs on this object when the target's queue is worked off, and this
    // object has to exist until then.
    Poco::AutoPtr<Util::DataMessageBase> message(new QuorelRefreshDataMessage(this));
    m_refreshTarget->getMessageSync().enqueueDataMessage(message, Util::MESSAGE_PRIO_NORMAL);
}

bool MappingServiceDataHandler::isReducibleQuorelMessageAsync(unsigned int /*size*/, unsigned char* /*data*/,
                                                              QuorelMsgStoreKey& /*key*/) const {
    // False makes recvIPCMessage() go on to the CAN test, and key stays untouched. An
    // implementation that returns true must fill key first, because the message is parked under
    // it.
    return false;
}

bool MappingServiceDataHandler::isReducableCanMessageAsync(unsigned int /*size*/, unsigned char* /*data*/,
                                                           unsigned int& /*canId*/) const {
    // When both tests answer false, the message is queued whole as an IPCDataMessage and no newer
    // one replaces it. Returning true requires canId to be set.
    return false;
}

}  // namespace Mapping
}  // namespace Ornal
