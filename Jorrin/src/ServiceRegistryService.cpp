#include "tolm/ServiceRegistryService.h"

#include "SourceLocation.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>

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

// Whether the segments of uri from `at` to a segment's end are the name,
// percent-decoded; text that is not valid percent-encoding counts as written.
// An encoded byte takes at most three characters, so only ends within three
// times the name's length are tried.
bool namedAt(const std::string& uri, std::string::size_type at, const std::string& name) {
    const auto last = std::min(uri.size(), at + 3 * name.size());
    for (auto end = at + name.size(); end <= last; ++end) {
        if (end != uri.size() && uri[end] != '/' && uri[end] != '?' && uri[end] != '#') {
            continue;
        }
        const std::string written = uri.substr(at, end - at);
        if (written == name) {
            return true;
        }
        std::string decoded;
        try {
            Poco::URI::decode(written, decoded);
        } catch (const Poco::SyntaxException&) {
            continue;
        }
        if (decoded == name) {
            return true;
        }
    }
    return false;
}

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
    // "%C3%A4" for a name with an umlaut); the path ahead of them is kept as
    // it is written.
    std::string::size_type at = 0;
    for (;;) {
        if (namedAt(uri, at, name)) {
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
