/*
 * Manages the numeric ids of objects and defines how objects are ordered and compared. The id set,
 * its mutex and the last selected id are static and so shared by all objects; the value -1 stands
 * for no id. Construction, assignment and destruction change ids through resetId and
 * registerCopiedId, which each take the mutex themselves.
 */
#include "Ornal/Data/XObjectBase.h"

#include "Logging/Log.h"

#include <Poco/Exception.h>

#include <limits>
#include <set>

namespace Ornal {
namespace Data {

const std::string XObjectBase::KEY_ID = "id";
const std::string XObjectBase::KEY_NAME = "name";
const std::string XObjectBase::KEY_URI = "uri";

std::unordered_multiset<long> XObjectBase::m_knownIds;
std::mutex XObjectBase::m_mtxKnownIds;
long XObjectBase::m_lastSelectedId = 0;

XObjectBase::XObjectBase(long id) : m_id(-1) {
    resetId(id);
}

XObjectBase::XObjectBase(const XObjectBase& other) : m_id(other.m_id) {
    registerCopiedId();
}

XObjectBase& XObjectBase::operator=(const XObjectBase& other) {
    // Without this check, self-assignment would clear m_id in resetId and then copy back -1.
    if (this != &other) {
        resetId(-1);
        m_id = other.m_id;
        registerCopiedId();
    }
    return *this;
}

XObjectBase::XObjectBase(XObjectBase&& other) noexcept : m_id(-1) {
    resetId(other.m_id);
    other.resetId(-1);
}

XObjectBase& XObjectBase::operator=(XObjectBase&& other) noexcept {
    if (this != &other) {
        resetId(other.m_id);
        other.resetId(-1);
    }
    return *this;
}

XObjectBase::~XObjectBase() {
    resetId(-1);
}

void XObjectBase::registerCopiedId() {
    if (m_id != -1) {
        // The mutex is not recursive, so this must not be called with the lock already held; the
        // same goes for resetId.
        std::lock_guard<std::mutex> lock(m_mtxKnownIds);
        m_knownIds.insert(m_id);
    }
}

void XObjectBase::resetId(long newId) {
    std::lock_guard<std::mutex> lock(m_mtxKnownIds);
    if (m_id != -1) {
        m_knownIds.erase(m_id);
        m_id = -1;
    }
    if (newId == -1) {
        return;
    }
    if (m_knownIds.count(newId) != 0) {
        // A duplicate is only reported; the object takes the id anyway.
        ORNAL_LOG_NOTICE("Duplicate XObject ID");
    }
    m_id = newId;
}

long XObjectBase::selectNextId() {
    std::lock_guard<std::mutex> lock(m_mtxKnownIds);
    if (m_knownIds.size() >= static_cast<std::size_t>(std::numeric_limits<long>::max())) {
        throw Poco::PoolOverflowException("XObject-ID limit reached");
    }
    long candidate = m_lastSelectedId;
    // Searches upwards from the last selected id and skips -1, which is reserved. After the
    // largest long it continues at the smallest, so ids can be negative. The size check above
    // ensures that a free value exists and the loop ends.
    while (candidate == -1 || m_knownIds.count(candidate) != 0) {
        candidate = candidate == std::numeric_limits<long>::max() ? std::numeric_limits<long>::min() : candidate + 1;
    }
    m_lastSelectedId = candidate;
    return candidate;
}

bool XObjectBase::isXObjectAttribute(const std::string& name) {
    static const std::set<std::string> kNames{KEY_ID, KEY_NAME, KEY_URI};
    return kNames.count(name) != 0;
}

// Orders by name first and by id only for equal names: "a" with id 9 comes before "b" with id 1.
bool XObjectBase::operator<(const XObjectBase& other) const {
    const std::string mine = getName();
    const std::string theirs = other.getName();
    if (mine != theirs) {
        return mine < theirs;
    }
    return getId() < other.getId();
}

bool XObjectBase::operator>(const XObjectBase& other) const {
    const std::string mine = getName();
    const std::string theirs = other.getName();
    if (mine != theirs) {
        return mine > theirs;
    }
    return getId() > other.getId();
}

// Only the id counts, so a copy equals its source even if their names differ later. Ordering looks
// at the name first and can still rank two such objects.
bool XObjectBase::operator==(const XObjectBase& other) const {
    return getId() == other.getId();
}

bool XObjectBase::operator!=(const XObjectBase& other) const {
    return !(*this == other);
}


}  // namespace Data
}  // namespace Ornal
