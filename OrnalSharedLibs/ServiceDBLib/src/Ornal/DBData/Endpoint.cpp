/*
 * Decides from a list of endpoints whether a read, write or delete request may go ahead. A global
 * endpoint opens the operation as a whole, while one bound to an attribute opens it for that
 * attribute alone. The checks keep no state, and an empty endpoint list denies the request.
 */
#include "Ornal/DBData/Endpoint.h"

#include "Logging/Log.h"

#include <set>

namespace Ornal {
namespace DBData {

namespace {

// The attribute-bound endpoints allowing the method, each for its own name.
template <class Allows>
std::set<std::string> allowedNames(const std::vector<Endpoint>& endpoints, Allows allows) {
    std::set<std::string> names;
    for (const Endpoint& endpoint : endpoints) {
        if (allows(endpoint) && !endpoint.isGlobal()) {
            names.insert(endpoint.getAttribute()->getName());
        }
    }
    return names;
}

// Empty names count as covered, so both callers deal with an empty request themselves.
bool allCovered(const std::vector<std::string>& names, const std::set<std::string>& allowed) {
    for (const std::string& name : names) {
        if (allowed.count(name) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// An endpoint bound to an attribute does not grant reading; it takes a global one.
bool Endpoint::checkGetAllowed(const std::vector<Endpoint>& endpoints) {
    for (const Endpoint& endpoint : endpoints) {
        if (endpoint.isGet() && endpoint.isGlobal()) {
            return true;
        }
    }
    return false;
}

bool Endpoint::checkPostAllowed(const std::vector<Endpoint>& endpoints, const std::vector<std::string>& names,
                                bool& missing, bool& forbidden) {
    // Both flags are reset first; with an empty endpoint list they stay false although the result
    // is false.
    missing = false;
    forbidden = false;
    if (endpoints.empty()) {
        return false;
    }
    for (const Endpoint& endpoint : endpoints) {
        if (!endpoint.isPost()) {
            continue;
        }
        // Ends the check at once; required attributes of endpoints earlier in the list have been
        // tested by then.
        if (endpoint.isGlobal()) {
            return true;
        }
        const std::string& name = endpoint.getAttribute()->getName();
        if (endpoint.isRequired() && !contains(names, name)) {
            missing = true;
            ORNAL_LOG_WARNING("Write operation denied! Missing attribute " << name);
            return false;
        }
    }
    const std::set<std::string> allowed = allowedNames(endpoints, [](const Endpoint& e) { return e.isPost(); });
    // If "name" and "size" are allowed, a request with "name" and "color" is forbidden as a whole.
    // So is one without names.
    if (!names.empty() && allCovered(names, allowed)) {
        return true;
    }
    forbidden = true;
    ORNAL_LOG_WARNING("Write operation denied! Request contains updates for forbidden attributes");
    return false;
}

bool Endpoint::checkPostAllowed(const std::vector<Endpoint>& endpoints, const Poco::JSON::Object& body, bool& missing,
                                bool& forbidden) {
    // Takes the member names of the body's top level; nested objects are not searched.
    std::vector<std::string> names;
    body.getNames(names);
    return checkPostAllowed(endpoints, names, missing, forbidden);
}

bool Endpoint::checkDeleteAllowed(const std::vector<Endpoint>& endpoints, const std::vector<std::string>& names) {
    if (endpoints.empty()) {
        return false;
    }
    // No names means deleting the element itself, which needs a global endpoint. Named attributes
    // each need their own, since allowedNames() skips global ones.
    if (names.empty()) {
        for (const Endpoint& endpoint : endpoints) {
            if (endpoint.isDelete() && endpoint.isGlobal()) {
                return true;
            }
        }
        ORNAL_LOG_WARNING("Delete operation denied! Element deletion is not allowed");
        return false;
    }
    const std::set<std::string> allowed = allowedNames(endpoints, [](const Endpoint& e) { return e.isDelete(); });
    if (allCovered(names, allowed)) {
        return true;
    }
    ORNAL_LOG_WARNING("Delete operation denied! Request tries to remove attributes that must not be deleted");
    return false;
}

}  // namespace DBData
}  // namespace Ornal
