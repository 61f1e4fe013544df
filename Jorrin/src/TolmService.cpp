/*
 * Builds a service object from JSON and compares such objects. The constructors that take JSON and
 * both fillFromJson overloads end in fill, which lets the base class fill m_descriptor, copies
 * that into m_serviceDescriptor and then adds the service fields there. Whatever the copy should
 * carry must therefore be in m_descriptor beforehand. Absent keys do not stop the fill; they are
 * reported only if a logger was passed.
 */
#include "tolm/TolmService.h"

#include "SourceLocation.h"

#include "tolmutil/JsonArray.h"
#include "tolmutil/LoggerFactory.h"

namespace tolm {

namespace {

// Copies the elements in their order. The array is used without a null test, so callers first
// check with has that the key exists.
std::vector<std::string> stringList(const tolmutil::JsonObject& json, const char* key) {
    auto array = json.getArray(key);
    std::vector<std::string> list;
    for (unsigned long i = 0; i < array->size(); ++i) {
        list.push_back(array->getString(i));
    }
    return list;
}

}  // namespace

TolmService::TolmService() = default;

TolmService::TolmService(std::shared_ptr<tolmutil::JsonObject> json) { TolmService::fillFromJson(std::move(json)); }

TolmService::TolmService(std::shared_ptr<tolmutil::JsonObject> json, const std::string& serviceName,
                         const std::string& name) {
    // The typed descriptor carries the service name, so the fill's copy into
    // the service descriptor keeps it.
    // (Copy assignment: a move would carry the identity only.)
    const TolmServiceDescriptor named(serviceName);
    m_descriptor = named;
    m_descriptor.setName(name);
    TolmService::fillFromJson(std::move(json));
}

TolmService::TolmService(std::shared_ptr<tolmutil::JsonObject> json, std::shared_ptr<tolmutil::StreamingLogger> logger) {
    fillFromJson(std::move(json), std::move(logger));
}

TolmService::~TolmService() = default;

// Without a logger, absent keys pass silently, but a port out of range is still reported through
// the default logger factory.
void TolmService::fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) { fill(json, nullptr); }

// The logger is used at once and must not be null. It is lent to fill as a plain pointer, which is
// enough because this parameter keeps it alive during the call.
void TolmService::fillFromJson(std::shared_ptr<tolmutil::JsonObject> json,
                               std::shared_ptr<tolmutil::StreamingLogger> logger) {
    if (logger->isDebug()) {
        logger->logDebug() << TOLM_LOCATION("Jorrin/src/TolmService") << "fillFromJson";
    }
    fill(json, logger.get());
}

// Returns the port, or an unset value if the number does not fit: 0 and 65535 are accepted, -1 and
// 65536 are not. A null logger selects the default logger factory for the warning.
tolmutil::Optional<unsigned short> TolmService::portFromJson(const tolmutil::JsonObject& json,
                                                             tolmutil::ILogger* logger) {
    tolmutil::Optional<unsigned short> port;
    // Kept as a long so that the range can be tested before the value is narrowed.
    const long value = json.getInt("port");
    if (value >= 0 && value <= 65535) {
        const auto narrow = static_cast<unsigned short>(value);
        port.setValue(narrow);
        return port;
    }
    // Cutting to 16 bits would name some other port (70000 is 4464).
    const std::string text =
        TOLM_LOCATION("Jorrin/src/TolmService") + "port " + std::to_string(value) + " is out of range, left unset";
    if (logger != nullptr) {
        if (logger->isWarning()) {
            logger->warning(text);
        }
    } else {
        auto fallback = tolmutil::LoggerFactory::getDefaultLoggerFactory()->createLogger("TolmService");
        if (fallback->isWarning()) {
            fallback->warning(text);
        }
    }
    return port;
}

void TolmService::fill(const std::shared_ptr<tolmutil::JsonObject>& json, tolmutil::StreamingLogger* logger) {
    XObject<TolmServiceDescriptor>::fillFromJson(json);
    // The copy must follow the base class fill to include what that read from the JSON, and
    // precede the setters below, which it would otherwise overwrite. It also drops service fields
    // that an earlier fill put only into m_serviceDescriptor.
    m_serviceDescriptor = m_descriptor;
    // The line number is a parameter because __LINE__ inside the lambda would be the same for
    // every key.
    auto missing = [&](const char* key, int line) {
        if (logger != nullptr && logger->isWarning()) {
            // An entry without a name is still named in the warning, rather
            // than ending the fill.
            const std::string name = getName().isSet() ? getName().getValue() : std::string("<unnamed>");
            logger->logWarning() << "Jorrin/src/TolmService:" << line << " no " << key
                                 << " set for service object with name=" << name;
        }
    };
    if (json->has("port")) {
        const auto port = portFromJson(*json, logger);
        // A port that is present but out of range is not reported as missing, since portFromJson
        // has already warned about it.
        if (port.isSet()) {
            m_serviceDescriptor.setPort(port.getValue());
        }
    } else {
        missing("port", __LINE__);
    }
    if (json->has("description")) {
        m_serviceDescriptor.setDescription(json->getString("description"));
    } else {
        missing("description", __LINE__);
    }
    if (json->has("serviceCategories")) {
        m_serviceDescriptor.setServiceCategories(stringList(*json, "serviceCategories"));
    } else {
        missing("serviceCategories", __LINE__);
    }
    if (json->has("privileges")) {
        m_serviceDescriptor.setPrivileges(stringList(*json, "privileges"));
    } else {
        missing("privileges", __LINE__);
    }
    if (json->has("versions")) {
        m_serviceDescriptor.setVersions(stringList(*json, "versions"));
    } else {
        missing("versions", __LINE__);
    }
}

// Id and uri take no part, so two entries that differ only in those compare equal.
bool TolmService::operator==(const TolmService& other) const {
    if (this == &other) {
        return true;
    }
    return getName() == other.getName() && getPort() == other.getPort() && getVersions() == other.getVersions() &&
           getServiceCategories() == other.getServiceCategories() && getDescription() == other.getDescription() &&
           getPrivileges() == other.getPrivileges();
}

}  // namespace tolm
