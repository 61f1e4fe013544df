#ifndef ORNAL_UTIL_DATAMESSAGE_H
#define ORNAL_UTIL_DATAMESSAGE_H

// Units of work for the message worker (MessageSync). Any thread creates a
// message and enqueues it; the worker thread calls processData() and then
// destroyData() on it. A closed (stopped) worker drains what is queued with
// destroyData() only, so a producer waiting on a DataWaitMessageBase is
// always released.

#include "Ornal/Util/IUncopyable.h"

#include <Poco/AutoPtr.h>
#include <Poco/Notification.h>
#include <Poco/SharedPtr.h>
#include <Poco/SynchronizedObject.h>

namespace Ornal {
namespace Util {

// Priorities of the worker's queue: the lowest value is served first, equal
// values in arrival order.
enum MESSAGE_PRIO : int {
    MESSAGE_PRIO_HIGH = 10,    // shutdown of the mapping service's data handler
    MESSAGE_PRIO_MEDIUM = 15,  // raw vehicle data, checks of new subscriptions
    MESSAGE_PRIO_NORMAL = 20,  // everything else
};

// Reference counted; always handled through Poco::AutoPtr.
class DataMessageBase : public IUncopyable, public Poco::Notification {
public:
    using Ptr = Poco::AutoPtr<DataMessageBase>;

    // The work; runs on the worker thread while the worker is open.
    virtual void processData() = 0;
    // Runs on the worker thread after processData(), and instead of it for a
    // message drained from a closed worker. Does nothing here.
    virtual void destroyData();

protected:
    ~DataMessageBase() override = default;
};

// A message whose producer waits for it: destroyData() notifies the shared
// synchronised object (when there is one), ending the producer's wait(). A
// notify that comes before the wait still ends it.
class DataWaitMessageBase : public DataMessageBase {
public:
    explicit DataWaitMessageBase(Poco::SharedPtr<Poco::SynchronizedObject> syncObject =
                                     Poco::SharedPtr<Poco::SynchronizedObject>());

    void processData() override;
    void destroyData() override;

protected:
    ~DataWaitMessageBase() override = default;

    Poco::SharedPtr<Poco::SynchronizedObject> m_syncObject;
};

}  // namespace Util
}  // namespace Ornal

#endif
