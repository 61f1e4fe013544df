/*
 * Gives messages empty default steps, except that destroying a wait message notifies the sync
 * object it was given, if there is one.
 */
#include "Ornal/Util/DataMessage.h"

namespace Ornal {
namespace Util {

void DataMessageBase::destroyData() {}

DataWaitMessageBase::DataWaitMessageBase(Poco::SharedPtr<Poco::SynchronizedObject> syncObject)
    : m_syncObject(std::move(syncObject)) {}

void DataWaitMessageBase::processData() {}

void DataWaitMessageBase::destroyData() {
    if (m_syncObject) {
        m_syncObject->notify();
    }
}

}  // namespace Util
}  // namespace Ornal
