/*
 * Splits a request URI into service, resource and element and classifies it by its shape.
 * Construction does the whole work: parse() files the query parameters, drops the API prefix and
 * derives the characteristic from the number and content of the remaining segments. Whatever fits
 * no known shape stays INVALID and raises no error. Comparison and ordering work on the classified
 * parts, so they disregard the query and the prefix.
 */
#include "Ornal/Command/UrlPath.h"

#include "Logging/Log.h"

#include <Poco/RegularExpression.h>
#include <Poco/String.h>
#include <Poco/UUID.h>

namespace Ornal {
namespace Command {

const std::string UrlPath::URI_ROOT = "/";
const std::string UrlPath::URI_ROOT_API = "/api/v1/";
const std::string UrlPath::RESERVED_KEY_ID = "id";
const std::string UrlPath::RESERVED_KEY_SPEC = "spec";
const std::string UrlPath::RESERVED_KEY_RIGHTS = "accessrights";
const std::string UrlPath::QUERY_FIELDS = "$fields";
const std::string UrlPath::QUERY_SORTBY = "$sortby";
const std::string UrlPath::QUERY_PAGING_OFFSET = "$offset";
const std::string UrlPath::QUERY_PAGING_LIMIT = "$limit";
const std::string UrlPath::QUERY_EXPAND = "$expand";
const std::string UrlPath::QUERY_FREETEXT_SEARCH = "$q";
const std::string UrlPath::QUERY_WILDCARD = "%";
const std::string UrlPath::QUERY_WILDCARD_HTML = "%25";

namespace {

// One or more ASCII letters, digits, "_", ".", "-" or "~".
bool isName(const std::string& segment) {
    // The expression is compiled once, on the first call. It needs at least one character, and
    // since "$" is not among them, the dollar form of a keyword is not a name.
    static const Poco::RegularExpression kNamePattern("^[.\\w-~]+$", 0, true);
    return kNamePattern.match(segment);
}

// Accepts the keyword with or without one leading dollar sign: "id" and "$id" match, "$$id" and
// "ID" do not.
bool isKeyword(const std::string& segment, const std::string& keyword) {
    return segment == keyword || (segment.size() == keyword.size() + 1 && segment[0] == '$' &&
                                  segment.compare(1, std::string::npos, keyword) == 0);
}

}  // namespace

UrlPath::UrlPath() : m_characteristic(INVALID) {}

// Starts as INVALID because parse() sets a characteristic only for the shapes it recognises.
UrlPath::UrlPath(const Poco::URI& uri) : m_uri(uri), m_characteristic(INVALID) {
    parse();
}

UrlPath::UrlPath(const std::string& text) : UrlPath(Poco::URI(text)) {}

void UrlPath::parse() {
    // getQueryParameters() returns a fresh list, so moving the strings out of it leaves m_uri
    // intact.
    for (auto& parameter : m_uri.getQueryParameters()) {
        m_queryParameters.emplace(std::move(parameter.first), std::move(parameter.second));
    }
    const std::string& path = m_uri.getPath();
    if (path == URI_ROOT) {
        m_characteristic = ROOT;
        return;
    }
    std::vector<std::string> segments;
    m_uri.getPathSegments(segments);
    if (path.compare(0, URI_ROOT_API.size(), URI_ROOT_API) == 0) {
        // The matched prefix guarantees two leading segments to remove: "/api/v1/shop/items"
        // leaves "shop" and "items", and "/api/v1/" leaves none and counts as ROOT.
        segments.erase(segments.begin(), segments.begin() + 2);
        ORNAL_LOG_DEBUG("removed API part of URI");
    }

    switch (segments.size()) {
    case 0:
        m_characteristic = ROOT;
        break;
    case 1:
        // Keywords are tested before names, since "id" would also pass as a service name.
        if (isKeyword(segments[0], RESERVED_KEY_ID)) {
            m_characteristic = ROOT_ID;
        } else if (isName(segments[0])) {
            m_service = segments[0];
            m_characteristic = SERVICE;
        }
        break;
    case 2:
        if (!isName(segments[0])) {
            break;
        }
        m_service = segments[0];
        if (isKeyword(segments[1], RESERVED_KEY_ID)) {
            m_characteristic = SERVICE_ID;
        } else if (isKeyword(segments[1], RESERVED_KEY_RIGHTS)) {
            // Access rights are classed as an ordinary resource, so isReservedKeyword() does not
            // cover them. The separate branch also lets the dollar form through, which isName()
            // refuses.
            m_resource = segments[1];
            m_characteristic = RESOURCE;
        } else if (isKeyword(segments[1], RESERVED_KEY_SPEC)) {
            m_resource = segments[1];
            m_characteristic = SERVICE_SPEC;
        } else if (isName(segments[1])) {
            m_resource = segments[1];
            m_characteristic = RESOURCE;
        }
        break;
    case 3:
        if (!isName(segments[0]) || !isName(segments[1])) {
            break;
        }
        m_service = segments[0];
        m_resource = segments[1];
        if (isKeyword(segments[2], RESERVED_KEY_ID)) {
            m_characteristic = RESOURCE_ID;
        } else if (isKeyword(segments[2], RESERVED_KEY_SPEC)) {
            m_characteristic = RESOURCE_SPEC;
        } else if (isName(segments[2])) {
            m_element = segments[2];
            Poco::UUID uuid;
            // An element has to be a UUID except under the service "cdn", where any name will do:
            // "/cdn/img/logo.png" is an ELEMENT, "/shop/items/42" is INVALID. The element text is
            // kept in both cases.
            m_characteristic = (m_service == "cdn" || uuid.tryParse(m_element)) ? ELEMENT : INVALID;
        }
        break;
    // Four or more segments remain INVALID.
    default:
        break;
    }
}

bool UrlPath::isReservedKeyword(Characteristic characteristic) {
    switch (characteristic) {
    case ROOT_ID:
    case SERVICE_ID:
    case SERVICE_SPEC:
    case SERVICE_ACCESSRIGHTS:
    case RESOURCE_ID:
    case RESOURCE_SPEC:
        return true;
    default:
        return false;
    }
}

// The level is the depth in the hierarchy, where a keyword counts with the part it describes, so
// SERVICE_ID is on level 1 like SERVICE. INVALID ranks below ROOT.
int UrlPath::getCharacteristicLevel(Characteristic characteristic) {
    switch (characteristic) {
    case INVALID:
        return -1;
    case ROOT:
    case ROOT_ID:
        return 0;
    case SERVICE:
    case SERVICE_ID:
    case SERVICE_SPEC:
    case SERVICE_ACCESSRIGHTS:
        return 1;
    case RESOURCE:
    case RESOURCE_ID:
    case RESOURCE_SPEC:
        return 2;
    case ELEMENT:
        return 3;
    }
    // Reached only by a value that is none of the listed enumerators, for example after a cast
    // from a number.
    ORNAL_LOG_ERROR("Invalid characteristics found. " << static_cast<std::uint32_t>(characteristic));
    return -1;
}

// Positive when b lies deeper than a: ROOT against ELEMENT gives 3 - 0 = 3. Zero means the same
// level, not the same characteristic.
int UrlPath::compareCharacteristic(Characteristic a, Characteristic b) {
    return getCharacteristicLevel(b) - getCharacteristicLevel(a);
}

// "/shop/items" equals "/api/v1/shop/items?a=1", as neither the prefix nor the query is compared.
// Names are compared with regard to case.
bool UrlPath::operator==(const UrlPath& other) const {
    return m_characteristic == other.m_characteristic && m_service == other.m_service &&
           m_resource == other.m_resource && m_element == other.m_element;
}

// Depth decides first, so "/b" sorts before "/a/x". On the same level element, resource and
// service are compared in that order.
bool UrlPath::operator<(const UrlPath& other) const {
    const int mine = getCharacteristicLevel(m_characteristic);
    const int theirs = getCharacteristicLevel(other.m_characteristic);
    if (mine != theirs) {
        return mine < theirs;
    }
    if (m_element != other.m_element) {
        return m_element < other.m_element;
    }
    if (m_resource != other.m_resource) {
        return m_resource < other.m_resource;
    }
    return m_service < other.m_service;
}

// Ignores case, unlike operator==; the same goes for the resource and element tests below.
bool UrlPath::isServiceEqual(const std::string& name) const {
    return Poco::toLower(m_service) == Poco::toLower(name);
}

bool UrlPath::isResourceEqual(const std::string& name) const {
    return Poco::toLower(m_resource) == Poco::toLower(name);
}

bool UrlPath::isElementEqual(const std::string& name) const {
    return Poco::toLower(m_element) == Poco::toLower(name);
}

// Reads the list from the URI again, which preserves the order of the parameters in the URL; the
// overload by name uses the index built by parse().
Poco::URI::QueryParameters UrlPath::getQueryParameters() const {
    return m_uri.getQueryParameters();
}

// The name must match exactly, including case and any leading dollar sign; an absent one gives an
// empty list.
std::vector<std::string> UrlPath::getQueryParameters(const std::string& name) const {
    std::vector<std::string> values;
    const auto range = m_queryParameters.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        values.push_back(it->second);
    }
    return values;
}

bool UrlPath::hasQueryParameter(const std::string& name) const {
    return m_queryParameters.count(name) != 0;
}

}  // namespace Command
}  // namespace Ornal
