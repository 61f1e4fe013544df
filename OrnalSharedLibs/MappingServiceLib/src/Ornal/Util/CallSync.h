/*
 * Lets a thread hand a one-argument member call to a message queue and carry on. CallSync::call
 * packs the call into a reference-counted message, and processData makes it later. No result comes
 * back, and a failed enqueue is only logged. Since call passes the instance as a plain pointer,
 * the instance must live until the message has been processed.
 */
#ifndef ORNAL_MAPPING_SRC_UTIL_CALLSYNC_H
#define ORNAL_MAPPING_SRC_UTIL_CALLSYNC_H

// Calls a member function with a copied parameter on a message worker,
// without waiting for it. CallDataMessage holds the target pointer, the
// member, the copy and an alternative shared target.

#include "Logging/Log.h"
#include "Ornal/Util/DataMessage.h"
#include "Ornal/Util/MessageSync.h"

#include <Poco/SharedPtr.h>

namespace Ornal {
namespace Util {

template <class TClass, class TParam>
class CallDataMessage : public DataWaitMessageBase {
public:
    using Method = void (TClass::*)(const TParam&);

    CallDataMessage(TClass* instance, Method method, const TParam& param,
                    Poco::SharedPtr<TClass> target = Poco::SharedPtr<TClass>())
        : m_instance(instance), m_method(method), m_param(param), m_target(std::move(target)) {}

    // The plain pointer takes precedence; the shared target is used only when it is null. A
    // destroyed instance does not make the pointer null.
    void processData() override {
        if (m_instance != nullptr) {
            (m_instance->*m_method)(m_param);
        } else if (m_target) {
            (m_target.get()->*m_method)(m_param);
        } else {
            ORNAL_LOG_WARNING(__PRETTY_FUNCTION__ << ": cannot process message since instance already gone");
        }
    }

private:
    // Private, so messages live on the heap and end through their reference count.
    ~CallDataMessage() override = default;

    TClass* m_instance;
    Method m_method;
    TParam m_param;
    Poco::SharedPtr<TClass> m_target;
};

class CallSync {
public:
    explicit CallSync(MessageSync& messageSync) : m_messageSync(&messageSync) {}

    template <class TClass, class TParam>
    void call(TClass* instance, void (TClass::*method)(const TParam&), const TParam& param, MESSAGE_PRIO priority) {
        Poco::AutoPtr<DataMessageBase> message(new CallDataMessage<TClass, TParam>(instance, method, param));
        if (!m_messageSync->enqueueDataMessage(message, priority)) {
            ORNAL_LOG_WARNING("call Could not enqueue message!");
        }
    }

private:
    MessageSync* m_messageSync;
};

}  // namespace Util
}  // namespace Ornal

#endif
