#ifndef ORNAL_OEMINTERFACE_OEMDISPATCHERINTERFACES_H
#define ORNAL_OEMINTERFACE_OEMDISPATCHERINTERFACES_H

#include "OEMInterface/CallbackEntry.h"

#include <vector>

namespace OEMInterface {

using CallbackEntries = std::vector<CallbackEntry<void const*>>;

// The registry of host callbacks as the calls see it.
class IOEMDispatcher {
public:
    virtual ~IOEMDispatcher() = default;
    // A copy of the entries under id, taken under the registry's lock; an
    // absent id is added with no entries. A copy, since another thread may
    // register under the id as soon as the lock is released.
    virtual CallbackEntries getCallbacks(CallbackID_t id) = 0;
    // A copy of the entries under id, taken under the registry's lock; the
    // calls iterate such a copy, so registering while other threads call
    // (and log) is safe.
    virtual CallbackEntries snapshotCallbacks(CallbackID_t id) = 0;
};

// Told about every callback entry right before that callback is called.
class IVisitor {
public:
    virtual ~IVisitor() = default;
    virtual void visitCall(CallbackEntry<void const*> const& entry) = 0;
};

class FunctorOEMCallbackCaller : public IOEMDispatcher, public IVisitor {};

}  // namespace OEMInterface

#endif
