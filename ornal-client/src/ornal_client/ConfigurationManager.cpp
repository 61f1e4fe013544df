/*
 * Reads a client's JSON configuration and answers questions about single services from it. load()
 * keeps the parsed document in m_document, and parseProperties copies the service registry part
 * into m_registrySettings. The per-service getters go back to the document on each call by way of
 * serviceEntry and fall back to a default when the service or key is absent or unsuitable.
 * Problems met while reading or parsing are logged, not passed to the caller. No lock guards these
 * members, so load() must have finished before other threads ask.
 */
#include "ornal_client/ConfigurationManager.h"

#include "lumo_file_read/RegularFile.h"
#include "lumo_logging/LUMOLogging.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/PocoJsonObject.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/NumberParser.h>

#include <cmath>
#include <exception>
#include <limits>

namespace ornal_client {

namespace {

// Far above any configuration, far below what would strain the program.
constexpr std::size_t kMaxConfigFileSize = 1024 * 1024;

// Three ping intervals; a huge interval is capped rather than overflowing.
std::chrono::milliseconds pongTimeoutOf(std::chrono::milliseconds ping) {
    // Dividing the limit keeps the check itself from overflowing: 5000 ms gives 15000 ms, and
    // anything above a third of the largest long gives the largest long.
    const long limit = std::numeric_limits<long>::max() / 3;
    return std::chrono::milliseconds(ping.count() > limit ? std::numeric_limits<long>::max() : ping.count() * 3);
}

}  // namespace

const std::string ConfigurationManager::CLIENT_CONFIG_FILE = "/var/run/lumo/config/ornal-client/ClientConfig.json";

ConfigurationManager::ConfigurationManager() = default;

ConfigurationManager::ConfigurationManager(const std::string& path) : m_path(path) {}

ConfigurationManager::~ConfigurationManager() = default;

// Nothing is returned, so only the log tells of a failure; one before the document is stored
// leaves m_document as it was.
void ConfigurationManager::load() {
    using lumo_logging::LUMOLogging;
    if (m_path.empty()) {
        LUMOLogging::LogError("Config File is not given!");
        return;
    }
    if (m_path.back() == '/') {
        LUMOLogging::LogError("Config File is not a file: " + m_path);
        return;
    }
    try {
        if (!Poco::File(m_path).exists()) {
            LUMOLogging::LogError("Config file does not exist: " + m_path);
            return;
        }
        LUMOLogging::LogInfo("Found config file: " + m_path + " - try to load it");
        // A FIFO in its place would wait for a writer for good, a device
        // would never end.
        std::string text;
        std::string error;
        if (!lumo_file_read::ReadRegularFile(m_path, kMaxConfigFileSize, text, error)) {
            LUMOLogging::LogError("Loading config file failed, error: " + m_path + ": " + error);
            return;
        }
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var root = parser.parse(text);
        // The type is compared first because extract() throws on a mismatch. A file holding [1]
        // ends here, while {} passes and configures nothing.
        if (root.type() != typeid(Poco::JSON::Object::Ptr) || root.extract<Poco::JSON::Object::Ptr>().isNull()) {
            throw Poco::DataFormatException("the top-level value is not an object");
        }
        const auto object = root.extract<Poco::JSON::Object::Ptr>();
        // Stored before parseProperties runs: if that throws, the per-service lookups still work
        // on this document, and registry settings read up to then stay.
        m_document = std::make_shared<tolmutil::PocoJsonObject>(object);
        parseProperties(m_document);
    } catch (const Poco::Exception& e) {
        LUMOLogging::LogError("Loading config file failed, error: " + m_path + ": " + e.displayText());
    } catch (const std::exception& e) {
        LUMOLogging::LogError("Loading config file failed, error: " + m_path + ": " + e.what());
    } catch (...) {
        LUMOLogging::LogError("Unknown exception when loading config file " + m_path);
    }
}

// Overwrites only what the document states with the right type; a missing or mistyped mode or
// httpUri keeps the value already in m_registrySettings.
void ConfigurationManager::parseProperties(std::shared_ptr<const tolmutil::JsonObject> document) {
    if (!document || !document->has("serviceRegistrySettings") || !document->isObject("serviceRegistrySettings")) {
        return;
    }
    const auto settings = document->getObject("serviceRegistrySettings");
    if (settings->has("mode") && settings->isString("mode")) {
        m_registrySettings.mode = settings->getString("mode");
    }
    if (settings->has("httpUri") && settings->isString("httpUri")) {
        m_registrySettings.httpUri = settings->getString("httpUri");
    }
    if (!settings->has("serviceSettings") || !settings->isArray("serviceSettings")) {
        return;
    }
    const auto list = settings->getArray("serviceSettings");
    for (unsigned long index = 0; index < list->size(); ++index) {
        // An element that is no object ends the parse, which says where.
        if (!list->isObject(index)) {
            throw Poco::DataFormatException("serviceRegistrySettings.serviceSettings[" + std::to_string(index) +
                                            "] is not an object");
        }
        const auto entry = list->getObject(index);
        // An entry lacking one of the three keys, or holding one with the wrong type, is skipped
        // without a log line and the loop goes on.
        if (!entry->has("service") || !entry->isString("service") || !entry->has("useSeparator") ||
            !entry->isBoolean("useSeparator") || !entry->has("watchdogTimeout") || !entry->isUInt("watchdogTimeout")) {
            continue;
        }
        const unsigned long timeout = entry->getUInt("watchdogTimeout");
        // Capped before the cast, as a value above the largest long would not fit. A timeout of
        // 5000 gives a 5000 ms interval and, below, a 15000 ms pong timeout.
        const auto interval = std::chrono::milliseconds(
            timeout > static_cast<unsigned long>(std::numeric_limits<long>::max()) ? std::numeric_limits<long>::max()
                                                                                    : static_cast<long>(timeout));
        m_registrySettings.serviceSettings->emplace(
            entry->getString("service"),
            tolm::TolmServiceConfigurations::ServiceSetting(entry->getBoolean("useSeparator"), interval, pongTimeoutOf(interval)));
    }
}

// Null stands for no document, no such service, or an entry that is not an object. Exceptions
// become null too, so callers need a single check.
std::shared_ptr<tolmutil::JsonObject> ConfigurationManager::serviceEntry(const std::string& service) const {
    try {
        if (!m_document || !m_document->has("services") || !m_document->isObject("services")) {
            return nullptr;
        }
        const auto services = m_document->getObject("services");
        if (!services->has(service) || !services->isObject(service)) {
            return nullptr;
        }
        return services->getObject(service);
    } catch (...) {
        return nullptr;
    }
}

std::string ConfigurationManager::getValueOfService(const std::string& service, const std::string& key,
                                                    const std::string& defaultValue) const {
    try {
        const auto entry = serviceEntry(service);
        // Null, arrays and objects count as absent, since they have no plain text form to hand
        // out.
        if (!entry || !entry->has(key) || entry->isNull(key) || entry->isArray(key) || entry->isObject(key)) {
            return defaultValue;
        }
        // Text unchanged, numbers and booleans in their JSON form.
        return entry->getAsString(key);
    } catch (...) {
        return defaultValue;
    }
}

// Accepts several JSON types: true gives 1, 3.9 gives 3, -3.9 gives -3 and the string "250" gives
// 250. Text that is no whole number, such as "2.5", gives the default.
long ConfigurationManager::getIntValueOfService(const std::string& service, const std::string& key,
                                                long defaultValue) const {
    try {
        const auto entry = serviceEntry(service);
        if (!entry || !entry->has(key) || entry->isNull(key)) {
            return defaultValue;
        }
        if (entry->isBoolean(key)) {
            return entry->getBoolean(key) ? 1 : 0;
        }
        if (entry->isInt(key)) {
            return entry->getInt(key);
        }
        if (entry->isNumber(key)) {
            // The fraction is dropped; a number out of range converts to nothing.
            const double number = entry->getDouble(key);
            // The bounds are 2^63 and -2^63, both exact as doubles; the largest long is not, hence
            // the strict upper comparison. Negating the whole test also sends NaN to the default,
            // as its comparisons are false.
            if (!(number < 9223372036854775808.0 && number >= -9223372036854775808.0)) {
                return defaultValue;
            }
            return static_cast<long>(std::trunc(number));
        }
        if (entry->isString(key)) {
            Poco::Int64 number = 0;
            if (Poco::NumberParser::tryParse64(entry->getString(key), number)) {
                return static_cast<long>(number);
            }
        }
        return defaultValue;
    } catch (...) {
        return defaultValue;
    }
}

std::string ConfigurationManager::getServerBaseUri(const std::string& serviceName) const {
    return getValueOfService(serviceName, "serverBaseUri", "/");
}

std::string ConfigurationManager::getServerBasePath(const std::string& serviceName) const {
    return getValueOfService(serviceName, "serverBasePathHTTP", "/");
}

std::string ConfigurationManager::getSeparatorAfterResource(const std::string& serviceName) const {
    return getValueOfService(serviceName, "separatorAfterRessource", "/");
}

// An empty object is enough to be known; the keys inside are not looked at.
bool ConfigurationManager::isServiceConfigurationKnown(const std::string& serviceName) const {
    return serviceEntry(serviceName) != nullptr;
}

std::chrono::milliseconds ConfigurationManager::getWatchdogPingInterval(const std::string& serviceName) const {
    // Missing, unusable and negative values all end as 0 ms. The 0L matters because std::max needs
    // both arguments to have one type.
    return std::chrono::milliseconds(std::max(0L, getIntValueOfService(serviceName, "watchdogTimeout", 0)));
}

std::chrono::milliseconds ConfigurationManager::getWatchdogPongTimeout(const std::string& serviceName) const {
    // Follows the entry under services, not the serviceSettings list read by parseProperties; an
    // interval of 0 gives a timeout of 0.
    return pongTimeoutOf(getWatchdogPingInterval(serviceName));
}

std::vector<std::string> ConfigurationManager::getConfiguredServerBaseUris() const {
    std::vector<std::string> uris;
    try {
        if (!m_document || !m_document->has("services") || !m_document->isObject("services")) {
            return uris;
        }
        const auto services = m_document->getObject("services");
        for (const auto& name : services->getKeys()) {
            const auto entry = serviceEntry(name);
            // Only strings count here, whereas getServerBaseUri also turns numbers into text and
            // answers "/" for a missing value. Two services with the same address list it twice.
            if (entry && entry->has("serverBaseUri") && entry->isString("serverBaseUri")) {
                uris.push_back(entry->getString("serverBaseUri"));
            }
        }
    } catch (...) {
        // A document that cannot be read names no origin.
    }
    return uris;
}

}  // namespace ornal_client
