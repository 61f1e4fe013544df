#ifndef ORNAL_DBDATA_ENDPOINT_H
#define ORNAL_DBDATA_ENDPOINT_H

// One access right on the elements of a resource: which of GET, POST and
// DELETE it allows, for the whole element (global: no attribute) or for one
// attribute, which the required flag makes mandatory in a write. The static
// checks decide and log; answering the request is the caller's.
//
// Writes and attribute removals are checked name by name: every attribute a
// request sets (or removes) needs an endpoint of its own that allows the
// method for that attribute, so that a repeated endpoint can never stand in
// for an attribute that has none.

#include "Ornal/DBData/Attribute.h"

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Ornal {
namespace DBData {

class Endpoint {
public:
    // A global endpoint that allows nothing.
    Endpoint() = default;

    bool isGet() const { return m_get; }
    bool isPost() const { return m_post; }
    bool isDelete() const { return m_delete; }
    bool isRequired() const { return m_required; }
    void setGet(bool get) { m_get = get; }
    void setPost(bool post) { m_post = post; }
    void setDelete(bool deleteAllowed) { m_delete = deleteAllowed; }
    void setRequired(bool required) { m_required = required; }

    bool isGlobal() const { return m_attribute.isNull(); }
    const Poco::SharedPtr<Attribute>& getAttribute() const { return m_attribute; }
    Poco::SharedPtr<Attribute>& getAttribute() { return m_attribute; }
    void setAttribute(const Poco::SharedPtr<Attribute>& attribute) { m_attribute = attribute; }

    // True when a global endpoint allows GET.
    static bool checkGetAllowed(const std::vector<Endpoint>& endpoints);
    // names: the attributes the write sets. In list order, a global POST
    // endpoint allows the write at once, and a required POST attribute that
    // the write lacks refuses it (missing). Otherwise the write passes when
    // it sets at least one attribute and every one of them has a POST
    // endpoint for it; else it is refused (forbidden). An empty list refuses
    // with neither flag.
    static bool checkPostAllowed(const std::vector<Endpoint>& endpoints, const std::vector<std::string>& names,
                                 bool& missing, bool& forbidden);
    // The same for the names of the body's members.
    static bool checkPostAllowed(const std::vector<Endpoint>& endpoints, const Poco::JSON::Object& body,
                                 bool& missing, bool& forbidden);
    // names empty: deletion of the element, allowed by a global DELETE
    // endpoint. Otherwise every name needs a DELETE endpoint for it.
    static bool checkDeleteAllowed(const std::vector<Endpoint>& endpoints, const std::vector<std::string>& names);

private:
    bool m_get = false;
    bool m_post = false;
    bool m_delete = false;
    bool m_required = false;
    Poco::SharedPtr<Attribute> m_attribute;
};

}  // namespace DBData

template <class Container, class Value>
bool contains(const Container& container, const Value& value) {
    return std::find(std::begin(container), std::end(container), value) != std::end(container);
}

}  // namespace Ornal

#endif
