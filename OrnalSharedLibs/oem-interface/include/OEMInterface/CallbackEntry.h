#ifndef ORNAL_OEMINTERFACE_CALLBACKENTRY_H
#define ORNAL_OEMINTERFACE_CALLBACKENTRY_H

// One registered host callback: its id, its context and its function, with
// the request call context through which a request/response binding lends
// its request id to the call that follows its visit.

#include "OEMInterface/OEMHostInterface.h"

#include <cstdint>

namespace OEMInterface {

class CallbackEntryBase {
public:
    class IRequestCallContext {
    public:
        virtual ~IRequestCallContext() = default;
        virtual uint32_t getRequestId() const = 0;
    };

    CallbackEntryBase();
    CallbackEntryBase(CallbackID_t id, void const* context);
    CallbackEntryBase(const CallbackEntryBase&) = default;
    CallbackEntryBase& operator=(const CallbackEntryBase&) = default;
    virtual ~CallbackEntryBase() = default;

    CallbackID_t m_id;
    void const* m_ctx;
    // Changed by a visitor on an entry it holds by const reference.
    mutable IRequestCallContext* m_requestCallContext;
};

// The context of calls made outside any request: request id all ones.
class NullRequestCallContext_t : public CallbackEntryBase::IRequestCallContext {
public:
    uint32_t getRequestId() const override { return 0xFFFFFFFFu; }
    static NullRequestCallContext_t& instance();
};

template <class Fn>
class CallbackEntry : public CallbackEntryBase {
public:
    CallbackEntry() : m_callback(nullptr) {}
    CallbackEntry(CallbackID_t id, void const* context, Fn callback)
        : CallbackEntryBase(id, context), m_callback(callback) {}
    // The typed form of a registry entry, to be called with its id's
    // function type.
    static CallbackEntry fromRegistry(const CallbackEntry<void const*>& entry) {
        CallbackEntry typed;
        static_cast<CallbackEntryBase&>(typed) = entry;
        typed.m_callback = reinterpret_cast<Fn>(const_cast<void*>(entry.m_callback));
        return typed;
    }

    Fn m_callback;
};

}  // namespace OEMInterface

#endif
