/*
 * Turns each kind of handler work into a message object that can wait in a queue. The constructors
 * take what the work needs, and processData() later calls the matching handler method. Bytes are
 * copied at construction, so the caller's buffer need not live longer than that call. The handler
 * is not copied: it must be non-null and still exist when processData() runs. The two queued-data
 * messages carry just a key, because their bytes wait in the handler's store until destroyData()
 * removes the entry.
 */
#include "Ornal/Mapping/MappingServiceDataMessages.h"

#include "Ornal/Mapping/MappingServiceDataHandler.h"

namespace Ornal {
namespace Mapping {

namespace {

// Null data or size 0 gives an empty vector, not a null pointer. park() takes a null pointer for a
// free slot, and the dispatch calls size() and data() on the vector unchecked.
RawMessagePtr copyOf(unsigned int size, const unsigned char* data) {
    if (data == nullptr || size == 0) {
        return new std::vector<unsigned char>();
    }
    return new std::vector<unsigned char>(data, data + size);
}

}  // namespace

QuorelRawDataMessage::QuorelRawDataMessage(IQuorelMsgDataHandler* handler, unsigned int size, unsigned char* data,
                                           QuorelMsgStoreKey key)
    : m_handler(handler), m_message(copyOf(size, data)), m_key(key) {}

void QuorelRawDataMessage::processData() {
    m_handler->processQuorelRawDataSync(m_key, m_message);
}

QuorelQueuedDataMessage::QuorelQueuedDataMessage(IQuorelMsgDataHandler* handler, QuorelMsgStoreKey key)
    : m_handler(handler), m_key(key) {}

void QuorelQueuedDataMessage::processData() {
    m_handler->processQuorelQueuedDataSync(m_key);
}

// Frees the key. While the entry exists, park() just swaps the bytes and queues no new dispatch
// for this key.
void QuorelQueuedDataMessage::destroyData() {
    m_handler->destroyQuorelQueuedDataSync(m_key);
}

QuorelRefreshDataMessage::QuorelRefreshDataMessage(MappingServiceDataHandler* handler) : m_handler(handler) {}

void QuorelRefreshDataMessage::processData() {
    m_handler->refreshMappings();
}

CANRawDataMessage::CANRawDataMessage(MappingServiceDataHandler* handler, unsigned int size, unsigned char* data,
                                     unsigned int canId)
    : m_handler(handler), m_message(copyOf(size, data)), m_canId(canId) {}

void CANRawDataMessage::processData() {
    m_handler->processCANRawDataSync(m_canId, m_message);
}

CANQueuedDataMessage::CANQueuedDataMessage(MappingServiceDataHandler* handler, unsigned int canId)
    : m_handler(handler), m_canId(canId) {}

void CANQueuedDataMessage::processData() {
    m_handler->processCANQueuedDataSync(m_canId);
}

void CANQueuedDataMessage::destroyData() {
    m_handler->destroyCANQueuedDataSync(m_canId);
}

IPCDataMessage::IPCDataMessage(MappingServiceDataHandler* handler, unsigned int size, unsigned char* data)
    : m_handler(handler) {
    // With null data the vector stays empty whatever size says, so processData() hands on size 0
    // and a null pointer.
    if (data != nullptr) {
        m_message.assign(data, data + size);
    }
}

void IPCDataMessage::processData() {
    m_handler->processIPCMessageSync(static_cast<unsigned int>(m_message.size()),
                                     m_message.empty() ? nullptr : m_message.data());
}

NVMChangedDataMessage::NVMChangedDataMessage(MappingServiceDataHandler* handler, Diagnosis::_DiagnosticDataKey key)
    : m_handler(handler), m_key(key) {}

void NVMChangedDataMessage::processData() {
    m_handler->processDiagnosticDataChangedSync(m_key);
}

NVMWrittenDataMessage::NVMWrittenDataMessage(MappingServiceDataHandler* handler,
                                             OEMInterface::NVMResultPayload& result)
    : m_handler(handler), m_result(result) {
    // A host that reports a length without bytes hands on no bytes, rather
    // than a length nobody can read.
    if (result.data != nullptr) {
        m_data.assign(result.data, result.data + result.length);
    }
}

void NVMWrittenDataMessage::processData() {
    // The stored struct still holds the host's pointer, which may no longer be valid. A copy is
    // therefore pointed at m_data, with the length taken from the same vector: length 8 with null
    // data arrives as length 0 and null.
    OEMInterface::NVMResultPayload result = m_result;
    result.length = static_cast<uint32_t>(m_data.size());
    result.data = m_data.empty() ? nullptr : m_data.data();
    m_handler->processDiagnosticDataWrittenSync(result);
}

ShutdownDataMessage::ShutdownDataMessage(MappingServiceDataHandler* handler,
                                         Poco::SharedPtr<Poco::SynchronizedObject> syncObject)
    : Util::DataWaitMessageBase(std::move(syncObject)), m_handler(handler) {}

void ShutdownDataMessage::processData() {
    m_handler->processShutDownSync();
}

}  // namespace Mapping
}  // namespace Ornal
