#ifndef SARVIND_KETRAL_SVNDSERVICEDATAHANDLER_H
#define SARVIND_KETRAL_SVNDSERVICEDATAHANDLER_H

// The served services' data handler. The token service has no vehicle data
// to map: its services hold what its own classes write, so every vehicle
// message is ignored, the data cache may carry out every change itself, and
// what the framework reports is only logged. Through its base it owns the
// message worker on which all request handling and data-cache work of the
// served services runs.
//
// The service bootstrap owns it and registers it in the service locator under
// this type. Threads: those of the base; the handlers touch no state.

// The data cache's header names Ornal::DataLayer as "DataLayer" from inside
// Ornal::Mapping, which the data handler's header gives a DataLayer of its
// own: read after it, the cache's header no longer compiles. Read it first.
#include "Ornal/Mapping/MappingServiceJSONDataCache.h"
#include "Ornal/Mapping/MappingServiceDataHandler.h"

#include <string>
#include <vector>

namespace sarvind {
namespace ketral {

class SVNDServiceDataHandler : public Ornal::Mapping::MappingServiceDataHandler {
public:
    // The service's own address on the vehicle IPC.
    static constexpr unsigned int kOwnIPCAddress = 0x4941564F;
    // The peer whose arrival is worth a second line in the log.
    static constexpr unsigned int kMainPeerIPCAddress = 0x49415652;

    SVNDServiceDataHandler();
    ~SVNDServiceDataHandler() override;

    void handleMessageCANReceived(unsigned short handle, const Ornal::Mapping::_tag_MsgParamCAN& params, const unsigned char* data,
                                  unsigned int length) override;
    void handleMessageEventReceived(unsigned short handle, unsigned short eventId, const unsigned char* data,
                                    unsigned int length) override;
    void handleMessageQUORELErrorReceived(unsigned short handle, const Ornal::Mapping::MsgParamQUORELErr_t& params,
                                          const unsigned char* data, unsigned int length) override;
    void handleMessageQUORELResultReceived(unsigned short handle, const Ornal::Mapping::MsgParamQUORELRes_t& params,
                                           const unsigned char* data, unsigned int length) override;
    void handleMessageQUORELIndicationReceived(unsigned short handle, const Ornal::Mapping::MsgParamQUORELInd_t& params,
                                               const unsigned char* data, unsigned int length) override;
    void handleMessageQUORELRequestReceived(unsigned short handle, const Ornal::Mapping::MsgParamQUORELReq_t& params,
                                            const unsigned char* data, unsigned int length) override;
    void handleMessageQUORELAcknowledgeReceived(unsigned short handle, const Ornal::Mapping::MsgParamQUORELAck_t& params,
                                                const unsigned char* data, unsigned int length) override;
    void handleMessageRegisterReceiverConfirmationReceived(unsigned short handle, const Ornal::Mapping::MsgParamRegister_t& params,
                                                           const unsigned char* data, unsigned int length) override;
    void handleMessageUnregisterReceiverConfirmationReceived(unsigned short handle, const Ornal::Mapping::MsgParamRegister_t& params,
                                                             const unsigned char* data,
                                                             unsigned int length) override;
    void handleMessageQUORELLsgEventReceived(unsigned short handle, const Ornal::Mapping::MsgParamLsgEvent_t& params,
                                             const unsigned char* data, unsigned int length) override;
    void handleIPCStatusChanged(unsigned int peer, bool available) override;
    void handleDiagnosticDataChanged(const Ornal::Mapping::Diagnosis::_DiagnosticDataKey& key) override;
    void handleDiagnosticDataWritten(const OEMInterface::NVMResultPayload& result) const override;
    unsigned int getOwnIPCAddress() const override;

    Ornal::Mapping::OperationResult::Enum handleUpdateXObject(const std::string& service,
                                                              const std::string& resource,
                                                              const Ornal::Data::XObjectBase& object,
                                                              Ornal::Mapping::ProcessingData& data) override;
    Ornal::Mapping::OperationResult::Enum handleCreatedXObject(const std::string& service,
                                                               const std::string& resource,
                                                               const Ornal::Data::XObjectBase& object,
                                                               Ornal::Mapping::ProcessingData& data) override;
    Ornal::Mapping::OperationResult::Enum handleDeleteXObjectRequested(const std::string& service,
                                                                       const std::string& resource,
                                                                       const Ornal::Data::XObjectBase& object) override;
    void handleDeleteXObjectSuccessful(const std::string& service, const std::string& resource,
                                       const Ornal::Data::XObjectBase& object) override;
    Ornal::Mapping::OperationResult::Enum handleDeleteAttributesRequested(
        const std::string& service, const std::string& resource, const Ornal::Data::XObjectBase& object,
        const std::vector<std::string>& names) override;
    void handleDeleteAttributesSuccessful(const std::string& service, const std::string& resource,
                                          const Ornal::Data::XObjectBase& object,
                                          const std::vector<std::string>& names) override;
};

}  // namespace ketral
}  // namespace sarvind

#endif
