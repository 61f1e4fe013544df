#include "tolm/ServiceRegistryService.h"

#include "SourceLocation.h"

#include <vector>

namespace tolm {

ServiceRegistryServiceDescriptor::ServiceRegistryServiceDescriptor() = default;

// Copies take the path as it is: cutting a path again is not always a no-op
// (the name "a/" cuts "a/a/" to "a/" and that to "").
ServiceRegistryServiceDescriptor::ServiceRegistryServiceDescriptor(const ServiceRegistryServiceDescriptor& other)
    : TolmServiceDescriptor(other), m_host(other.m_host), m_path(other.m_path) {}

ServiceRegistryServiceDescriptor& ServiceRegistryServiceDescriptor::operator=(
    const ServiceRegistryServiceDescriptor& other) {
    TolmServiceDescriptor::operator=(other);
    m_host = other.m_host;
    m_path = other.m_path;
    return *this;
}

ServiceRegistryServiceDescriptor::ServiceRegistryServiceDescriptor(ServiceRegistryServiceDescriptor&& other)
    : TolmServiceDescriptor(static_cast<const TolmServiceDescriptor&>(other)), m_host(other.m_host),
      m_path(other.m_path) {
    other.emptyAll();
}

ServiceRegistryServiceDescriptor& ServiceRegistryServiceDescriptor::operator=(ServiceRegistryServiceDescriptor&& other) {
    if (this == &other) {
        return *this;
    }
    emptyAll();
    if (other.getId().isSet()) {
        setId(other.getId().getValue());
    }
    if (other.getName().isSet()) {
        setName(other.getName().getValue());
    }
    if (other.getUri().isSet()) {
        setUri(other.getUri().getValue());
    }
    if (other.getDescription().isSet()) {
        setDescription(other.getDescription().getValue());
    }
    if (other.getPort().isSet()) {
        setPort(other.getPort().getValue());
    }
    if (other.getPrivileges().isSet()) {
        setPrivileges(other.getPrivileges().getValue());
    }
    if (other.getServiceCategories().isSet()) {
        setServiceCategories(other.getServiceCategories().getValue());
    }
    if (other.getVersions().isSet()) {
        setVersions(other.getVersions().getValue());
    }
    if (other.m_host.isSet()) {
        m_host = other.m_host;
    }
    if (other.m_path.isSet()) {
        m_path = other.m_path;
    }
    other.emptyAll();
    return *this;
}

ServiceRegistryServiceDescriptor::~ServiceRegistryServiceDescriptor() = default;

void ServiceRegistryServiceDescriptor::emptyAll() {
    emptyServiceFields();
    m_host.setValue("");
    setPath("");
}

void ServiceRegistryServiceDescriptor::setHost(const std::string* host) {
    if (host == nullptr) {
        m_host.reset();
    } else {
        m_host.setValue(*host);
    }
}

namespace {

bool endsSegment(const std::string& uri, std::string::size_type end) {
    return end == uri.size() || uri[end] == '/' || uri[end] == '?' || uri[end] == '#';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char hexValue(char c) {
    if (c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    return static_cast<unsigned char>((c | 0x20) - 'a' + 10);
}

// One flag per position of text: whether pattern starts there. Searched
// with the Knuth-Morris-Pratt failure table, so the work grows with the
// two lengths whatever the text holds (a peer's entry may be long and
// repetitive).
std::vector<char> startsOf(const std::string& text, const std::string& pattern) {
    std::vector<char> starts(text.size() + 1, 0);
    if (pattern.empty() || pattern.size() > text.size()) {
        return starts;
    }
    std::vector<std::string::size_type> border(pattern.size(), 0);
    for (std::string::size_type i = 1, k = 0; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k]) {
            k = border[k - 1];
        }
        if (pattern[i] == pattern[k]) {
            ++k;
        }
        border[i] = k;
    }
    for (std::string::size_type i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != pattern[k]) {
            k = border[k - 1];
        }
        if (text[i] == pattern[k]) {
            ++k;
        }
        if (k == pattern.size()) {
            starts[i + 1 - k] = 1;
            k = border[k - 1];
        }
    }
    return starts;
}

// Whether an escape ('%' and two hex digits) starts at uri[at]. An escape
// never spans a '/', '?' or '#', so a run of segments decodes to the
// matching slice of the whole uri's decoding.
bool escapeAt(const std::string& uri, std::string::size_type at) {
    return uri[at] == '%' && at + 2 < uri.size() && isHexDigit(uri[at + 1]) && isHexDigit(uri[at + 2]);
}

// The uri percent-decoded once; a '%' that starts no escape stays as it is.
std::string decodedOf(const std::string& uri) {
    std::string text;
    text.reserve(uri.size());
    for (std::string::size_type at = 0; at < uri.size();) {
        if (escapeAt(uri, at)) {
            text.push_back(static_cast<char>(hexValue(uri[at + 1]) << 4 | hexValue(uri[at + 2])));
            at += 3;
        } else {
            text.push_back(uri[at]);
            ++at;
        }
    }
    return text;
}

// A position in the uri with what the text before it decodes to: its
// length and the number of invalid escapes in it. Moves forward only.
struct Cursor {
    // Moves to position `to` (not inside an escape).
    void advanceTo(const std::string& uri, std::string::size_type to) {
        while (at < to) {
            step(uri);
        }
    }
    // Moves until `length` bytes are decoded before it, or to the end.
    void advanceToDecoded(const std::string& uri, std::string::size_type length) {
        while (decoded < length && at < uri.size()) {
            step(uri);
        }
    }
    void step(const std::string& uri) {
        if (escapeAt(uri, at)) {
            at += 3;
        } else {
            invalid += uri[at] == '%' ? 1 : 0;
            ++at;
        }
        ++decoded;
    }

    std::string::size_type at = 0;
    std::string::size_type decoded = 0;
    std::string::size_type invalid = 0;
};

}  // namespace

void ServiceRegistryServiceDescriptor::setPath(const std::string& uri) {
    const std::string& name = getName().getValue();
    if (name.empty()) {
        m_path.setValue("");
        return;
    }
    // The cut comes before the first path segment (or run of segments, for a
    // name with a slash) that is the name, not before any substring:
    // "/data/a/" with the name "a" is "/data/". Segments count as they
    // decode, since the uri may carry the name encoded ("%73vc" for "svc",
    // "%C3%A4" for a name with an umlaut), or as written when they are not
    // valid percent-encoding ("50%"); the path ahead of them is kept as it
    // is written. Both searches run once over the whole uri.
    const std::vector<char> written = startsOf(uri, name);
    // Without a '%' the uri decodes to itself: one search serves.
    const bool escaped = uri.find('%') != std::string::npos;
    const std::vector<char> asDecoded = escaped ? startsOf(decodedOf(uri), name) : std::vector<char>();
    // The segment start, and where the name's decoded length ends after it.
    Cursor start;
    Cursor end;
    std::string::size_type at = 0;
    for (;;) {
        bool named = written[at] && endsSegment(uri, at + name.size());
        if (!named && escaped) {
            start.advanceTo(uri, at);
            if (asDecoded[start.decoded]) {
                end.advanceToDecoded(uri, start.decoded + name.size());
                named = end.decoded == start.decoded + name.size() && endsSegment(uri, end.at) &&
                        end.invalid == start.invalid;
            }
        }
        if (named) {
            m_path.setValue(uri.substr(0, at));
            return;
        }
        const auto slash = uri.find('/', at);
        if (slash == std::string::npos) {
            break;
        }
        at = slash + 1;
    }
    m_path.setValue(uri);
}

std::shared_ptr<tolmutil::JsonObject> ServiceRegistryServiceDescriptor::getAsJson() const {
    return TolmServiceDescriptor::getAsJson();
}

ServiceRegistryService::ServiceRegistryService(std::shared_ptr<tolmutil::JsonObject> json) {
    ServiceRegistryService::fillFromJson(std::move(json));
}

ServiceRegistryService::ServiceRegistryService(std::shared_ptr<tolmutil::JsonObject> json,
                                               const std::string& defaultHost,
                                               std::shared_ptr<tolmutil::StreamingLogger> logger) {
    fillFromJson(std::move(json), defaultHost, std::move(logger));
}

ServiceRegistryService::~ServiceRegistryService() = default;

void ServiceRegistryService::fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) { fillRegistry(json, nullptr); }

void ServiceRegistryService::fillFromJson(std::shared_ptr<tolmutil::JsonObject> json, const std::string& defaultHost,
                                          std::shared_ptr<tolmutil::StreamingLogger> logger) {
    fillRegistry(json, logger.get());
    m_registryDescriptor.setHost(&defaultHost);
}

void ServiceRegistryService::fillRegistry(const std::shared_ptr<tolmutil::JsonObject>& json,
                                          tolmutil::StreamingLogger* logger) {
    TolmService::fillFromJson(json);
    if (getId().isSet()) {
        m_registryDescriptor.setId(getId().getValue());
    }
    if (getName().isSet()) {
        m_registryDescriptor.setName(getName().getValue());
    }
    if (getUri().isSet()) {
        m_registryDescriptor.setUri(getUri().getValue());
    }
    if (json->has("port")) {
        const auto port = portFromJson(*json, logger);
        if (port.isSet() && port.getValue() != 0) {
            m_registryDescriptor.setPort(port.getValue());
        } else if (port.isSet()) {
            // Port 0 names no service; the registry client refuses the entry.
            if (logger != nullptr && logger->isWarning()) {
                logger->logWarning() << TOLM_LOCATION("Jorrin/src/ServiceRegistryService") << "port 0 is out of range, left unset";
            }
        }
    } else if (logger != nullptr && logger->isWarning()) {
        // An entry without a name is named so, rather than ending the fill.
        const std::string name = getName().isSet() ? getName().getValue() : std::string("<unnamed>");
        logger->logWarning() << TOLM_LOCATION("Jorrin/src/ServiceRegistryService")
                             << "no port set for service object with name=" << name;
    }
    if (getUri().isSet()) {
        m_registryDescriptor.setPath(getUri().getValue());
    }
}

void ServiceRegistryService::setPort(unsigned short port) {
    m_serviceDescriptor.setPort(port);
    m_registryDescriptor.setPort(port);
}

bool ServiceRegistryService::operator==(const ServiceRegistryService& other) const {
    if (this == &other) {
        return true;
    }
    return m_resolved == other.m_resolved && getName() == other.getName() && getPort() == other.getPort() &&
           getHost() == other.getHost();
}

}  // namespace tolm
