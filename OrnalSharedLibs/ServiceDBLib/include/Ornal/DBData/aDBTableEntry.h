#ifndef ORNAL_DBDATA_ADBTABLEENTRY_H
#define ORNAL_DBDATA_ADBTABLEENTRY_H

// The base of every record of the data cache's in-memory tables: the record's
// DB id, a signed 64-bit number that is assigned once (-1 until then) and
// never leaves the process. Records have no locks; the data cache reads and
// changes them on the framework's message worker only.

namespace Ornal {
namespace DBData {

class aDBTableEntry {
public:
    aDBTableEntry() = default;
    aDBTableEntry(const aDBTableEntry&) = default;
    aDBTableEntry& operator=(const aDBTableEntry&) = default;
    virtual ~aDBTableEntry() = default;

    long getDBID() const { return m_dbId; }
    // Takes effect only while no id is set; later calls are ignored silently.
    void setDBID(long id) {
        if (m_dbId == -1) {
            m_dbId = id;
        }
    }

protected:
    long m_dbId = -1;
};

}  // namespace DBData
}  // namespace Ornal

#endif
