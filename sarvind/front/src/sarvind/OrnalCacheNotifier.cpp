/*
 * Turns changes in the data cache into calls on the subscription trigger, which is looked up in
 * the service locator for each notification instead of being kept. The HTTP method passed along
 * tells the kind of change: POST for an update, DELETE for a removal. Without a registered trigger
 * a notification is logged as an error and returns false; otherwise the trigger's own result is
 * logged and returned.
 */
#include "sarvind/OrnalCacheNotifier.h"

#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDSubscribeTrigger.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Command/HttpRequest.h"

namespace sarvind {

namespace {

using Ornal::Command::HttpRequest;

Poco::SharedPtr<SVNDSubscribeTrigger> FindTrigger() {
    Poco::SharedPtr<SVNDSubscribeTrigger> trigger = ApplicationServices::getService<SVNDSubscribeTrigger>();
    if (trigger.isNull()) {
        SVNDLogWrapper::LogE("SVNDSubscribeTrigger service not found");
    }
    return trigger;
}

// Hands the result back unchanged, so a caller can log and return in one expression; a true result
// ends the line with "1".
bool Logged(const char* text, bool result) {
    SVNDLogWrapper::LogD(std::string(text) + (result ? "1" : "0"));
    return result;
}

}  // namespace

bool OrnalCacheNotifier::NotifyElementUpdate(const std::string& service, const std::string& resource,
                                             const std::string& elementId) {
    const Poco::SharedPtr<SVNDSubscribeTrigger> trigger = FindTrigger();
    if (trigger.isNull()) {
        return false;
    }
    return Logged("OrnalCacheNotifier: changedElement done with status: ",
                  trigger->changedElement(HttpRequest::REQUEST_POST, service, resource, elementId, nullptr));
}

bool OrnalCacheNotifier::NotifyElementDelete(const std::string& service, const std::string& resource,
                                             const std::string& elementId) {
    const Poco::SharedPtr<SVNDSubscribeTrigger> trigger = FindTrigger();
    if (trigger.isNull()) {
        return false;
    }
    return Logged("OrnalCacheNotifier: changedElement for DELETE done with status: ",
                  trigger->changedElement(HttpRequest::REQUEST_DELETE, service, resource, elementId, nullptr));
}

// Names the collection and no element, so one call can cover several changes, such as a batch of
// users just added.
bool OrnalCacheNotifier::NotifyResourceUpdate(const std::string& service, const std::string& resource) {
    const Poco::SharedPtr<SVNDSubscribeTrigger> trigger = FindTrigger();
    if (trigger.isNull()) {
        return false;
    }
    return Logged("OrnalCacheNotifier: changedResourceCollection done with status: ",
                  trigger->changedResourceCollection(HttpRequest::REQUEST_POST, service, resource, nullptr));
}

}  // namespace sarvind
