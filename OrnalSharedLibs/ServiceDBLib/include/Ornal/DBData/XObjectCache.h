#ifndef ORNAL_DBDATA_XOBJECTCACHE_H
#define ORNAL_DBDATA_XOBJECTCACHE_H

// The store of stored objects inside the data cache: one copy of every
// object, found by DB id and by UUID, DB ids for new objects, and single
// values changed in place. The stored copies share nothing changeable with
// what was inserted, and copies handed out share nothing with the store
// (array lists included); the shared get hands out the stored object itself.
//
// Every stored object is in both maps under its own DB id and UUID; none has
// DB id -1 or the null UUID, and no two share either. No locks: the data
// cache is the only user, on the framework's message worker.

#include "Ornal/DBData/XObject.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/SharedPtr.h>
#include <Poco/UUID.h>

#include <map>
#include <string>

namespace Ornal {
namespace DBData {

class XObjectCache {
public:
    XObjectCache() = default;
    ~XObjectCache();
    XObjectCache(const XObjectCache&) = delete;
    XObjectCache& operator=(const XObjectCache&) = delete;

    // The lowest DB id from the counter on that no stored object has,
    // wrapping from 9223372036854775806 to 1; not reserved, so it stays the
    // answer until an object takes it. Poco::PoolOverflowException "Maximum
    // limit of XObjectIDs reached" when the id space is full.
    long getNextId();

    // Refuses (false, nothing stored) DB id -1, a DB id in use, the null UUID
    // and a UUID in use; otherwise stores a copy with its values.
    bool insertObject(const XObject& object);

    // Copies the stored object into object, its values' content only when
    // withValues is set; false when absent (or the text is no UUID).
    bool get(long dbId, XObject& object, bool withValues) const;
    bool get(const std::string& uuid, XObject& object, bool withValues) const;
    // The stored object itself, or a null pointer.
    Poco::SharedPtr<XObject> get(long dbId) const;
    Poco::SharedPtr<XObject> get(const Poco::UUID& uuid) const;
    Poco::SharedPtr<XObject> get(const std::string& uuid) const;

    bool exists(long dbId) const { return m_byDbId.count(dbId) != 0; }
    bool exists(const Poco::UUID& uuid) const { return m_byUuid.count(uuid) != 0; }
    bool exists(const std::string& uuid) const;

    void removeObject(long dbId);
    void removeObject(const Poco::UUID& uuid);
    void removeObject(const std::string& uuid);

    // Sets the value with that value DB id in the stored object, unchecked;
    // false when object or value is missing.
    bool updateValue(const long& objectId, const long& valueId, const Poco::Dynamic::Var& value);
    bool removeValue(const long& objectId, const long& valueId);

    // Empties the store; the id counter stays.
    void clear();

protected:
    std::map<long, Poco::SharedPtr<XObject>> m_byDbId;
    std::map<Poco::UUID, Poco::SharedPtr<XObject>> m_byUuid;
    long m_nextId = 1;
};

}  // namespace DBData
}  // namespace Ornal

#endif
