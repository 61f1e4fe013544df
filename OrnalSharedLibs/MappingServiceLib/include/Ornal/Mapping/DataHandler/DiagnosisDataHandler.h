#ifndef ORNAL_MAPPING_DATAHANDLER_DIAGNOSISDATAHANDLER_H
#define ORNAL_MAPPING_DATAHANDLER_DIAGNOSISDATAHANDLER_H

// Access to the diagnosis values the host keeps in non-volatile memory: reads
// and writes go through the OEM dispatcher's NVM command, the host's NVM
// change and result events update a table of the values read so far, and two
// events tell listeners (the mapping-service data handler) when a value
// changed or a write was answered. One per process, published in the service
// locator as a Poco::SharedPtr<DiagnosisDataHandler>.
//
// Threads: NVM events arrive on the host's delivering thread, where both
// events are notified; getValue, requestValue and submitValue may be called
// from any thread. m_lock guards the table, the in-flight count, the stopping
// flag and the dispatcher pointer; it is never held while the host is called
// or an event is notified. The destructor waits until no NVM event handler
// runs; it must not run inside one of the events.

#include "OEMInterface/OEMDispatcher.h"
#include "Ornal/Mapping/Diagnosis/DiagnosticData.h"

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>

#include <cstdint>
#include <map>

namespace Ornal {
namespace Mapping {
namespace DataHandler {

class DiagnosisDataHandler {
public:
    // Binds to the dispatcher in the service locator.
    DiagnosisDataHandler();
    // Binds to the given dispatcher (not owned); null binds nothing.
    explicit DiagnosisDataHandler(OEMInterface::OEMDispatcher* dispatcher);
    virtual ~DiagnosisDataHandler();

    DiagnosisDataHandler(const DiagnosisDataHandler&) = delete;
    DiagnosisDataHandler& operator=(const DiagnosisDataHandler&) = delete;

    // A copy of the value read last; false, value unchanged, when there is
    // none.
    virtual bool getValue(uint32_t keyHigh, uint32_t keyLow, Diagnosis::DiagnosticDataValue& value) const;
    virtual bool getValue(const Diagnosis::_DiagnosticDataKey& key, Diagnosis::DiagnosticDataValue& value) const;
    // Asks the host to read a value; the answer comes as an NVM result.
    virtual void requestValue(uint32_t keyHigh, uint32_t keyLow, uint32_t length);
    virtual void requestValue(const Diagnosis::_DiagnosticDataKey& key, uint32_t length);
    // Asks the host to write a value: the command's result (1 without a
    // dispatcher); the outcome comes as an NVM result.
    virtual _tag_Ornal_nvm_results submitValue(uint32_t keyHigh, uint32_t keyLow, uint32_t length,
                                               unsigned char* data);
    virtual _tag_Ornal_nvm_results submitValue(const Diagnosis::_DiagnosticDataKey& key, uint32_t length,
                                               unsigned char* data);
    virtual void nvmResultReceived(OEMInterface::NVMResultPayload& result);
    virtual void nvmChangeReceived(OEMInterface::NVMChangePayload& change);

    // A bit field of a value of the process's handler (the one in the
    // service locator): bitCount bits from bit byteOffset * 8 + bitOffset,
    // numbered from the least significant bit of the first byte; at most the
    // bits of T. out is written only on success. Provided for unsigned char.
    template <class T>
    static bool getDiagValue(uint32_t keyHigh, uint32_t keyLow, uint8_t byteOffset, uint32_t bitOffset,
                             uint8_t bitCount, T& out);
    static bool getDiagValue(uint32_t keyHigh, uint32_t keyLow, uint8_t byteOffset, uint32_t bitOffset, bool& out);

    // Notified with the handler as sender, on the NVM event's thread.
    Poco::BasicEvent<Diagnosis::_DiagnosticDataKey> diagnosticDataChanged;
    Poco::BasicEvent<OEMInterface::NVMResultPayload> diagnosticDataWritten;

private:
    void bind(OEMInterface::OEMDispatcher* dispatcher);
    void onDispatcherDestroyed(OEMInterface::OEMDispatcher*& dispatcher);
    OEMInterface::OEMDispatcher* dispatcher() const;
    // Counts a running NVM event handler; false once stopping.
    bool enter();
    void leave();
    void handleResult(OEMInterface::NVMResultPayload& result);

    mutable Poco::Mutex m_lock;
    std::map<uint64_t, Diagnosis::DiagnosticDataValue> m_values;
    // The dispatcher bound to (the one unbound from at destruction); cleared
    // when that dispatcher goes first.
    OEMInterface::OEMDispatcher* m_dispatcher;
    uint32_t m_inFlight;
    bool m_stopping;
};

extern template bool DiagnosisDataHandler::getDiagValue<unsigned char>(uint32_t, uint32_t, uint8_t, uint32_t, uint8_t,
                                                                        unsigned char&);

}  // namespace DataHandler
}  // namespace Mapping
}  // namespace Ornal

#endif
