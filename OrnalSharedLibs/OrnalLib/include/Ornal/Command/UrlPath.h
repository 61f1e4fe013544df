#ifndef ORNAL_COMMAND_URLPATH_H
#define ORNAL_COMMAND_URLPATH_H

// The parsed form of a request URI of the web interface: service, resource
// and element names, what the path addresses (its characteristic) and the
// decoded query parameters. Plain value; one thread at a time, paths may be
// parsed on several threads at once. A path the grammar refuses is INVALID;
// the constructor does not throw for it.

#include <Poco/URI.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Ornal {
namespace Command {

class UrlPath {
public:
    enum Characteristic : std::uint32_t {
        INVALID = 0,
        ROOT = 1,
        ROOT_ID = 2,
        SERVICE = 3,
        SERVICE_ID = 4,
        SERVICE_SPEC = 5,
        SERVICE_ACCESSRIGHTS = 6,
        RESOURCE = 7,
        RESOURCE_ID = 8,
        RESOURCE_SPEC = 9,
        ELEMENT = 0xfffffff,
    };

    static const std::string URI_ROOT;
    static const std::string URI_ROOT_API;
    static const std::string RESERVED_KEY_ID;
    static const std::string RESERVED_KEY_SPEC;
    static const std::string RESERVED_KEY_RIGHTS;
    static const std::string QUERY_FIELDS;
    static const std::string QUERY_SORTBY;
    static const std::string QUERY_PAGING_OFFSET;
    static const std::string QUERY_PAGING_LIMIT;
    static const std::string QUERY_EXPAND;
    static const std::string QUERY_FREETEXT_SEARCH;
    static const std::string QUERY_WILDCARD;
    static const std::string QUERY_WILDCARD_HTML;

    UrlPath();
    // A query with an undecodable percent escape throws the URI library's
    // Poco::SyntaxException.
    explicit UrlPath(const Poco::URI& uri);
    // Also throws for a text that is no URI.
    explicit UrlPath(const std::string& text);

    const Poco::URI& getUri() const { return m_uri; }
    const std::string& getService() const { return m_service; }
    const std::string& getResource() const { return m_resource; }
    const std::string& getElement() const { return m_element; }
    Characteristic getCharacteristic() const { return m_characteristic; }
    // The names stay as they are.
    void setCharacteristicInvalid() { m_characteristic = INVALID; }
    bool isValid() const { return m_characteristic != INVALID; }

    bool isReservedKeyword() const { return isReservedKeyword(m_characteristic); }
    static bool isReservedKeyword(Characteristic characteristic);
    // -1 (invalid), 0 (root), 1 (service), 2 (resource) or 3 (element); an
    // unknown value logs an error and gives -1.
    static int getCharacteristicLevel(Characteristic characteristic);
    // Level of b minus level of a.
    static int compareCharacteristic(Characteristic a, Characteristic b);

    // Characteristic and names; URI and query do not take part.
    bool operator==(const UrlPath& other) const;
    bool operator!=(const UrlPath& other) const { return !(*this == other); }
    // Key order: level, then element, resource and service texts.
    bool operator<(const UrlPath& other) const;

    // ASCII case-insensitive.
    bool isServiceEqual(const std::string& name) const;
    bool isResourceEqual(const std::string& name) const;
    bool isElementEqual(const std::string& name) const;

    // Read afresh from the URI: decoded pairs in query order.
    Poco::URI::QueryParameters getQueryParameters() const;
    std::vector<std::string> getQueryParameters(const std::string& name) const;
    bool hasQueryParameter(const std::string& name) const;

private:
    void parse();

    Poco::URI m_uri;
    std::string m_service;
    std::string m_resource;
    std::string m_element;
    Characteristic m_characteristic;
    std::multimap<std::string, std::string> m_queryParameters;
};

}  // namespace Command
}  // namespace Ornal

#endif
