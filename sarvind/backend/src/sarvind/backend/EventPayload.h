#ifndef SARVIND_BACKEND_EVENTPAYLOAD_H
#define SARVIND_BACKEND_EVENTPAYLOAD_H

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

#include <memory>

namespace sarvind {
namespace backend {

// Takes over the payload of the event being dispatched to the machine when
// it is of the expected type; otherwise leaves it to the dispatcher, which
// deletes it after the state returns, and gives null.
template <class Payload>
std::unique_ptr<Payload> TakePayload(const fsm::Fsm& machine) {
    const auto dispatcher = machine.GetDispatcher();
    if (!dispatcher) {
        return nullptr;
    }
    auto* typed = dynamic_cast<Payload*>(dispatcher->mCurrentEventData.get());
    if (typed == nullptr) {
        return nullptr;
    }
    dispatcher->mCurrentEventData.release();
    return std::unique_ptr<Payload>(typed);
}

}  // namespace backend
}  // namespace sarvind

#endif
