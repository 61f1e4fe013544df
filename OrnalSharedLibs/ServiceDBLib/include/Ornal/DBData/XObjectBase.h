#ifndef ORNAL_DBDATA_XOBJECTBASE_H
#define ORNAL_DBDATA_XOBJECTBASE_H

// A named record with a UUID: the base of services, resources and stored
// objects. The DB id is internal; the UUID is the record's public "id".
// Uniqueness of UUIDs is kept by the data cache, not here.

#include "Ornal/DBData/UUID.h"
#include "Ornal/DBData/aDBTableEntry.h"

#include <string>

namespace Ornal {
namespace DBData {

class XObjectBase : public aDBTableEntry {
public:
    XObjectBase() = default;

    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }

    const UUID& getId() const { return m_id; }
    // The UUID's text form.
    const std::string& getUUID() const { return m_id.toString(); }
    void setId(const UUID& id) { m_id = id; }
    void setUUID(const UUID& id) { m_id = id; }

    // A new random (version 4) UUID from one process-wide generator; no
    // uniqueness test.
    void generateId();

protected:
    std::string m_name;
    UUID m_id;
};

}  // namespace DBData
}  // namespace Ornal

#endif
