/*
 * Lets a task run later on the data handler's message queue: Push wraps it in a message, and
 * processData calls it when the message is handled. Push returns false when no handler is
 * registered or the queue refuses the message.
 */
#include "sarvind/OrnalTaskQueue.h"

#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/ketral/SVNDServiceDataHandler.h"

#include "Global/ServiceLocator.h"

#include <utility>

namespace sarvind {

bool OrnalTaskQueue::Push(std::function<void()> task) {
    Poco::SharedPtr<ketral::SVNDServiceDataHandler> handler =
        ApplicationServices::getService<ketral::SVNDServiceDataHandler>();
    if (handler.isNull()) {
        SVNDLogWrapper::LogE("OrnalTaskQueue: SVNDServiceDataHandler service not found");
        return false;
    }
    // The AutoPtr takes over the new message's first reference, so the message is released even if
    // it is not enqueued.
    Poco::AutoPtr<Ornal::Util::DataMessageBase> message(new OrnalTaskMsg(std::move(task)));
    return handler->getMessageSync().enqueueDataMessage(message, Ornal::Util::MESSAGE_PRIO_NORMAL);
}

OrnalTaskMsg::OrnalTaskMsg(std::function<void()> task) : mTask(std::move(task)) {}

void OrnalTaskMsg::processData() {
    mTask();
    SVNDLogWrapper::LogD("OrnalTaskMsg: task complete");
}

}  // namespace sarvind
