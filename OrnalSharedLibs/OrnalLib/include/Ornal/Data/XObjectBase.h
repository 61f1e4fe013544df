#ifndef ORNAL_DATA_XOBJECTBASE_H
#define ORNAL_DATA_XOBJECTBASE_H

// A data object of the web framework (a service description, an element, a
// referenced object): a process-wide 64-bit id, the key attributes "id"
// (UUID), "name" (text) and "uri" (URI), access to its attributes by name,
// a JSON form and an order (by name, then UUID; equality by UUID alone).
//
// The process-wide registry of ids in use has one entry per copy of an
// object: copying an object with an id registers it once more, and any
// holder releasing the id (destruction, resetId, moving away) removes all
// entries of that value. Taking an id that is registered logs "Duplicate
// XObject ID" and proceeds. The registry is guarded by m_mtxKnownIds and may
// be used from any thread; everything else of an object belongs to one
// thread at a time.

#include "Ornal/Data/Attribute.h"

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace Ornal {
namespace Data {

class XObjectBase {
public:
    using AttributeMap = std::map<std::string, Poco::SharedPtr<AttributeBase>>;

    static const std::string KEY_ID;
    static const std::string KEY_NAME;
    static const std::string KEY_URI;

    // -1 for an object without id.
    explicit XObjectBase(long id);
    XObjectBase(const XObjectBase& other);
    XObjectBase& operator=(const XObjectBase& other);
    XObjectBase(XObjectBase&& other) noexcept;
    XObjectBase& operator=(XObjectBase&& other) noexcept;
    virtual ~XObjectBase();

    // A copy of the map; the attribute objects are shared with the object.
    virtual AttributeMap getAttributes() const = 0;
    virtual Poco::SharedPtr<AttributeBase> getAttribute(const std::string& name) const = 0;
    virtual bool hasValue(const std::string& name) const = 0;
    virtual std::size_t size() const = 0;
    virtual const AttributeValueBase* getValue(const std::string& name) const = 0;
    virtual std::string getName() const = 0;
    virtual Poco::UUID getId() const = 0;
    virtual Poco::URI getUri() const = 0;
    virtual Poco::SharedPtr<Poco::JSON::Object> toJSON(int level) const = 0;
    virtual Poco::SharedPtr<Poco::JSON::Object> toJSON(const std::vector<std::string>& fields) const = 0;
    virtual bool operator<(const XObjectBase& other) const;
    virtual bool operator>(const XObjectBase& other) const;
    virtual bool operator==(const XObjectBase& other) const;
    virtual bool operator!=(const XObjectBase& other) const;

    long id() const { return m_id; }
    // Releases the held id (removing every registry entry of it), then takes
    // newId without registering it.
    void resetId(long newId);
    // The next id, from the last one handed out, that the registry does not
    // hold (never -1). Not registered. Poco::PoolOverflowException when the
    // registry is full.
    static long selectNextId();
    // True for "id", "name" and "uri".
    static bool isXObjectAttribute(const std::string& name);

protected:
    static std::unordered_multiset<long> m_knownIds;
    static std::mutex m_mtxKnownIds;

private:
    void registerCopiedId();

    long m_id;
    static long m_lastSelectedId;
};

}  // namespace Data
}  // namespace Ornal

#endif
