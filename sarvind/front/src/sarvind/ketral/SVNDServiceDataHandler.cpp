/*
 * Answers data and message callbacks with fixed results and log lines, and keeps no record of its
 * own about the objects it is shown. Incoming bus, IPC and diagnostic messages fall into empty
 * bodies, while created, updated and deleted objects are named in the debug log by one shared
 * helper. The bootstrap creates one instance, registers it with the locator and hands a raw
 * pointer to it to the data cache, so it must outlive that cache. The message queue behind
 * getMessageSync is shared with the subscription trigger and the request handlers; notifyStartup
 * and notifyShutDown bracket its use from Bootup and ShutdownImpl.
 */
#include "sarvind/ketral/SVNDServiceDataHandler.h"

#include "sarvind/SVNDLogWrapper.h"

#include "lumo_logging/LUMOLogEntry.h"

namespace sarvind {
namespace ketral {

namespace {

using Ornal::Mapping::OperationResult;

// Internal to this file, so the constant of the same name in the bootstrap can hold another text.
const char* const kPrefix = "ServiceDataHandler: ";

// service.resource.id, as every line of this handler names an object.
std::string ObjectText(const std::string& service, const std::string& resource,
                       const Ornal::Data::XObjectBase& object) {
    // Service "a", resource "b" and id X give "a.b.X". Only the id is read from the object, so
    // attribute values stay out of these log lines.
    return service + "." + resource + "." + object.getId().toString();
}

}  // namespace

// Nothing is started here: that waits for notifyStartup, which Bootup calls once the subscription
// trigger has been built on the queue.
SVNDServiceDataHandler::SVNDServiceDataHandler() = default;

// The bootstrap drops its reference to the handler last, after the registration and the cache that
// point towards it.
SVNDServiceDataHandler::~SVNDServiceDataHandler() = default;

// This and the other empty message callbacks below leave every parameter unnamed and unread, so a
// null payload or a zero length makes no difference to them.
void SVNDServiceDataHandler::handleMessageCANReceived(unsigned short, const Ornal::Mapping::_tag_MsgParamCAN&, const unsigned char*,
                                                      unsigned int) {}

void SVNDServiceDataHandler::handleMessageEventReceived(unsigned short, unsigned short, const unsigned char*,
                                                        unsigned int) {}

void SVNDServiceDataHandler::handleMessageQUORELErrorReceived(unsigned short, const Ornal::Mapping::MsgParamQUORELErr_t&,
                                                              const unsigned char*, unsigned int) {}

void SVNDServiceDataHandler::handleMessageQUORELResultReceived(unsigned short, const Ornal::Mapping::MsgParamQUORELRes_t&,
                                                               const unsigned char*, unsigned int) {}

void SVNDServiceDataHandler::handleMessageQUORELIndicationReceived(unsigned short, const Ornal::Mapping::MsgParamQUORELInd_t&,
                                                                   const unsigned char*, unsigned int) {}

void SVNDServiceDataHandler::handleMessageQUORELRequestReceived(unsigned short, const Ornal::Mapping::MsgParamQUORELReq_t&,
                                                                const unsigned char*, unsigned int) {}

void SVNDServiceDataHandler::handleMessageQUORELAcknowledgeReceived(unsigned short, const Ornal::Mapping::MsgParamQUORELAck_t&,
                                                                    const unsigned char*, unsigned int) {}

void SVNDServiceDataHandler::handleMessageRegisterReceiverConfirmationReceived(unsigned short,
                                                                               const Ornal::Mapping::MsgParamRegister_t&,
                                                                               const unsigned char*, unsigned int) {}

void SVNDServiceDataHandler::handleMessageUnregisterReceiverConfirmationReceived(unsigned short,
                                                                                 const Ornal::Mapping::MsgParamRegister_t&,
                                                                                 const unsigned char*,
                                                                                 unsigned int) {}

void SVNDServiceDataHandler::handleMessageQUORELLsgEventReceived(unsigned short, const Ornal::Mapping::MsgParamLsgEvent_t&,
                                                                 const unsigned char*, unsigned int) {}

void SVNDServiceDataHandler::handleIPCStatusChanged(unsigned int peer, bool available) {
    // The flag is written as a number: peer 7 becoming available is streamed as 7, "=" and 1, its
    // loss as 7, "=" and 0.
    SVNDLogWrapper::LogD(lumo_logging::LUMOLogEntry("handleIPCStatusChanged")
                         << ": " << peer << "=" << (available ? 1 : 0));
    // A second line marks only the main peer's arrival; its loss leaves just the line above. No
    // state is stored in either case.
    if (available && peer == kMainPeerIPCAddress) {
        SVNDLogWrapper::LogD("handleIPCStatusChanged");
    }
}

void SVNDServiceDataHandler::handleDiagnosticDataChanged(const Ornal::Mapping::Diagnosis::_DiagnosticDataKey&) {}

void SVNDServiceDataHandler::handleDiagnosticDataWritten(const OEMInterface::NVMResultPayload&) const {}

// A constant, so the answer does not depend on notifyStartup having run.
unsigned int SVNDServiceDataHandler::getOwnIPCAddress() const {
    return kOwnIPCAddress;
}

OperationResult::Enum SVNDServiceDataHandler::handleUpdateXObject(const std::string& service,
                                                                  const std::string& resource,
                                                                  const Ornal::Data::XObjectBase& object,
                                                                  Ornal::Mapping::ProcessingData&) {
    // The prefix is turned into a std::string first because two C strings cannot be joined with +.
    SVNDLogWrapper::LogD(std::string(kPrefix) + "update is requested for " + ObjectText(service, resource, object));
    // The object is const and the processing data is ignored, so nothing was altered here.
    return OperationResult::ObjectUnchanged;
}

OperationResult::Enum SVNDServiceDataHandler::handleCreatedXObject(const std::string& service,
                                                                   const std::string& resource,
                                                                   const Ornal::Data::XObjectBase& object,
                                                                   Ornal::Mapping::ProcessingData&) {
    SVNDLogWrapper::LogD(std::string(kPrefix) + ObjectText(service, resource, object) + " is inserted");
    return OperationResult::ObjectUnchanged;
}

// Gives the same answer for every object and writes no log line; the deletion is logged in
// handleDeleteXObjectSuccessful.
OperationResult::Enum SVNDServiceDataHandler::handleDeleteXObjectRequested(const std::string&, const std::string&,
                                                                           const Ornal::Data::XObjectBase&) {
    return OperationResult::ObjectUpdated;
}

void SVNDServiceDataHandler::handleDeleteXObjectSuccessful(const std::string& service, const std::string& resource,
                                                           const Ornal::Data::XObjectBase& object) {
    SVNDLogWrapper::LogD(std::string(kPrefix) + ObjectText(service, resource, object) + " is deleted");
}

// Answers alike whatever attributes are named, even for an empty list.
OperationResult::Enum SVNDServiceDataHandler::handleDeleteAttributesRequested(const std::string&,
                                                                              const std::string&,
                                                                              const Ornal::Data::XObjectBase&,
                                                                              const std::vector<std::string>&) {
    return OperationResult::ObjectUpdated;
}

void SVNDServiceDataHandler::handleDeleteAttributesSuccessful(const std::string& service,
                                                              const std::string& resource,
                                                              const Ornal::Data::XObjectBase& object,
                                                              const std::vector<std::string>& names) {
    // Only the number of names is logged, not the names: three names on object X of "a" and "b"
    // give "3 attributes are deleted from a.b.X" after the prefix.
    SVNDLogWrapper::LogD(lumo_logging::LUMOLogEntry(kPrefix)
                         << static_cast<unsigned int>(names.size()) << " attributes are deleted from "
                         << ObjectText(service, resource, object));
}

}  // namespace ketral
}  // namespace sarvind
