#ifndef ORNAL_MAPPING_MAPPINGSERVICEDATAMESSAGES_H
#define ORNAL_MAPPING_MAPPINGSERVICEDATAMESSAGES_H

// What reaches a mapping-service data handler from another thread crosses
// to its worker as one of these messages: built on the sending thread with a
// copy of everything it needs, run on the worker (processData, then
// destroyData). Each holds a plain pointer to its handler, which must outlive
// every message it queued (its owner stops the worker before destroying it).

#include "OEMInterface/OEMPayloads.h"
#include "Ornal/Mapping/Diagnosis/DiagnosticData.h"
#include "Ornal/Mapping/MappingServiceInterfaces.h"
#include "Ornal/Util/DataMessage.h"

#include <Poco/SharedPtr.h>
#include <Poco/SynchronizedObject.h>

#include <vector>

namespace Ornal {
namespace Mapping {

class MappingServiceDataHandler;

class QuorelRawDataMessage : public Util::DataMessageBase {
public:
    QuorelRawDataMessage(IQuorelMsgDataHandler* handler, unsigned int size, unsigned char* data,
                         QuorelMsgStoreKey key);
    void processData() override;

private:
    IQuorelMsgDataHandler* m_handler;
    RawMessagePtr m_message;  // shared with the store that parks it
    QuorelMsgStoreKey m_key;
};

class QuorelQueuedDataMessage : public Util::DataMessageBase {
public:
    QuorelQueuedDataMessage(IQuorelMsgDataHandler* handler, QuorelMsgStoreKey key);
    void processData() override;
    // Frees the key's slot, also when processing found nothing.
    void destroyData() override;

private:
    IQuorelMsgDataHandler* m_handler;
    QuorelMsgStoreKey m_key;
};

class QuorelRefreshDataMessage : public Util::DataMessageBase {
public:
    explicit QuorelRefreshDataMessage(MappingServiceDataHandler* handler);
    void processData() override;

private:
    MappingServiceDataHandler* m_handler;
};

class CANRawDataMessage : public Util::DataMessageBase {
public:
    CANRawDataMessage(MappingServiceDataHandler* handler, unsigned int size, unsigned char* data, unsigned int canId);
    void processData() override;

private:
    MappingServiceDataHandler* m_handler;
    RawMessagePtr m_message;
    unsigned int m_canId;
};

class CANQueuedDataMessage : public Util::DataMessageBase {
public:
    CANQueuedDataMessage(MappingServiceDataHandler* handler, unsigned int canId);
    void processData() override;
    void destroyData() override;

private:
    MappingServiceDataHandler* m_handler;
    unsigned int m_canId;
};

class IPCDataMessage : public Util::DataMessageBase {
public:
    IPCDataMessage(MappingServiceDataHandler* handler, unsigned int size, unsigned char* data);
    void processData() override;

private:
    MappingServiceDataHandler* m_handler;
    std::vector<unsigned char> m_message;
};

class NVMChangedDataMessage : public Util::DataMessageBase {
public:
    NVMChangedDataMessage(MappingServiceDataHandler* handler, Diagnosis::_DiagnosticDataKey key);
    void processData() override;

private:
    MappingServiceDataHandler* m_handler;
    Diagnosis::_DiagnosticDataKey m_key;
};

// Keeps the result's fields and a copy of its data bytes; the handler gets
// the result rebuilt over the copy (null data when there are no bytes).
class NVMWrittenDataMessage : public Util::DataMessageBase {
public:
    NVMWrittenDataMessage(MappingServiceDataHandler* handler, OEMInterface::NVMResultPayload& result);
    void processData() override;

private:
    MappingServiceDataHandler* m_handler;
    OEMInterface::NVMResultPayload m_result;
    std::vector<unsigned char> m_data;
};

// Runs the handler's last step on the worker; a synchronisation object, when
// given, is signalled after that step has returned.
class ShutdownDataMessage : public Util::DataWaitMessageBase {
public:
    explicit ShutdownDataMessage(MappingServiceDataHandler* handler,
                                 Poco::SharedPtr<Poco::SynchronizedObject> syncObject =
                                     Poco::SharedPtr<Poco::SynchronizedObject>());
    void processData() override;

private:
    MappingServiceDataHandler* m_handler;
};

}  // namespace Mapping
}  // namespace Ornal

#endif
