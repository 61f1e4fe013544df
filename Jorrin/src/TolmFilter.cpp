/*
 * Keeps one condition per property and uses the set in two ways: as a query string for a URL, and
 * as a local test of a received JSON object. The add overloads turn their value into text and pass
 * it to store, which writes m_filterMap and records in m_valueAlreadyEncoded whether the text may
 * enter a URL unchanged. Both uses consult that list, so the map and the list have to change
 * together.
 */
#include "tolm/TolmFilter.h"

#include "SourceLocation.h"

#include "tolmutil/LoggerFactory.h"
#include "tolmutil/URLEncoder.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace tolm {

namespace {

// Six decimals are written, so 1.5 becomes "1.500000". Filter values and received doubles both
// pass through here, which lets passesFilter compare them as text. The longest finite double needs
// 309 digits, a sign, a point and six decimals, 317 characters in all, so the buffer suffices.
std::string fixed(double value) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

// Separates the rendered values with commas and puts none at the end; an empty list gives an empty
// text.
template <typename T, typename Render>
std::string joined(const std::vector<T>& values, Render render) {
    std::string text;
    bool first = true;
    for (const auto& value : values) {
        if (!first) {
            text += ",";
        }
        first = false;
        text += render(value);
    }
    return text;
}

void requireName(const std::string& propertyName) {
    if (propertyName.empty()) {
        throw std::runtime_error("propertyName is empty");
    }
}

}  // namespace

// A later add for the same property replaces the earlier value. If a long is followed by a string,
// the name must also leave the encoded list, or the string would enter the URL without being
// encoded.
void TolmFilter::store(const std::string& propertyName, const std::string& text, bool encoded) {
    m_filterMap[propertyName] = text;
    if (!encoded) {
        removeFromValueAlreadyEncoded(propertyName);
    } else if (std::find(m_valueAlreadyEncoded.begin(), m_valueAlreadyEncoded.end(), propertyName) ==
               m_valueAlreadyEncoded.end()) {
        m_valueAlreadyEncoded.push_back(propertyName);
    }
}

void TolmFilter::add(const std::string& propertyName, const std::string& value) {
    requireName(propertyName);
    store(propertyName, value, false);
}

// Without this overload a string literal would select the bool one, because pointer to bool is a
// standard conversion and std::string needs a user-defined one. Null is refused before a
// std::string is built from it, which would be undefined.
void TolmFilter::add(const std::string& propertyName, const char* value) {
    if (propertyName.empty() || value == nullptr) {
        throw std::runtime_error("propertyName is empty or propertyValue is nullptr");
    }
    store(propertyName, std::string(value), false);
}

void TolmFilter::add(const std::string& propertyName, bool value) {
    requireName(propertyName);
    // Neither word contains a character that needs URL encoding, so the text is stored as already
    // encoded.
    store(propertyName, value ? "true" : "false", true);
}

void TolmFilter::add(const std::string& propertyName, long value) {
    requireName(propertyName);
    store(propertyName, std::to_string(value), true);
}

void TolmFilter::add(const std::string& propertyName, double value) {
    requireName(propertyName);
    store(propertyName, fixed(value), true);
}

void TolmFilter::add(const std::string& propertyName, const std::vector<long>& values) {
    requireName(propertyName);
    store(propertyName, joined(values, [](long v) { return std::to_string(v); }), true);
}

void TolmFilter::add(const std::string& propertyName, const std::vector<double>& values) {
    requireName(propertyName);
    store(propertyName, joined(values, fixed), true);
}

void TolmFilter::add(const std::string& propertyName, const std::vector<bool>& values) {
    requireName(propertyName);
    store(propertyName, joined(values, [](bool v) { return std::string(v ? "true" : "false"); }), true);
}

void TolmFilter::add(const std::string& propertyName, const std::vector<std::string>& values) {
    requireName(propertyName);
    std::vector<std::string> present;
    for (const auto& value : values) {
        // Empty elements are dropped, so {"a", "", "b"} becomes "a,b". The others are encoded one
        // by one before joining, which leaves the separating commas raw.
        if (!value.empty()) {
            present.push_back(tolmutil::URLEncoder::encode(value));
        }
    }
    // Marked as encoded, since encoding the joined text again would alter both the escapes and the
    // separators.
    store(propertyName, joined(present, [](const std::string& v) { return v; }), true);
}

void TolmFilter::removeFromValueAlreadyEncoded(const std::string& propertyName) {
    m_valueAlreadyEncoded.erase(std::remove(m_valueAlreadyEncoded.begin(), m_valueAlreadyEncoded.end(), propertyName),
                                m_valueAlreadyEncoded.end());
}

std::string TolmFilter::createPropertySearchString() const {
    std::string text;
    for (const auto& entry : m_filterMap) {
        // A property without text is left out of the query; with a=1 and an empty b the result is
        // "a=1". The local check in passesFilter does not skip such an entry.
        if (entry.second.empty()) {
            auto logger = tolmutil::LoggerFactory::getDefaultLoggerFactory()->createLogger("TolmFilter");
            if (logger->isWarning()) {
                logger->warning(TOLM_LOCATION("Jorrin/src/TolmFilter") + "propertyValue for " + entry.first +
                                " is empty");
            }
            continue;
        }
        const bool encoded = std::find(m_valueAlreadyEncoded.begin(), m_valueAlreadyEncoded.end(), entry.first) !=
                             m_valueAlreadyEncoded.end();
        text += tolmutil::URLEncoder::encode(entry.first);
        text += "=";
        text += encoded ? entry.second : tolmutil::URLEncoder::encode(entry.second);
        text += "&";
    }
    // Each pair ends with "&", so the last one is cut off. The test is needed because pop_back on
    // an empty string is undefined.
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

// The text a received value must have: an entry held in URL form (a text
// list) is compared as it decodes, since the peer's value is raw.
std::string TolmFilter::expectedText(const std::string& propertyName, const std::string& stored) const {
    if (std::find(m_valueAlreadyEncoded.begin(), m_valueAlreadyEncoded.end(), propertyName) ==
        m_valueAlreadyEncoded.end()) {
        return stored;
    }
    std::string decoded;
    try {
        Poco::URI::decode(stored, decoded);
    } catch (const Poco::SyntaxException&) {
        // Text that cannot be decoded is compared as stored, so the exception does not leave the
        // filter check.
        return stored;
    }
    return decoded;
}

bool TolmFilter::passesFilter(std::shared_ptr<const tolmutil::JsonObject> object) const {
    // Tested before the null check, so a filter without conditions accepts even a null object.
    if (m_filterMap.empty()) {
        return true;
    }
    if (!object) {
        return false;
    }
    // All conditions must hold; the first absent property or differing value rejects the object.
    for (const auto& entry : m_filterMap) {
        const std::string& name = entry.first;
        if (!object->has(name)) {
            return false;
        }
        // Stays empty when none of the type branches applies, and such a value then matches only
        // an empty expected text.
        std::string actual;
        // The type of the received value decides how it is rendered, and the result must equal
        // what add stored: a long 5 is stored as "5", a double 5 as "5.000000".
        if (object->isInt(name)) {
            actual = std::to_string(object->getInt(name));
        } else if (object->isBoolean(name)) {
            actual = object->getBoolean(name) ? "true" : "false";
        } else if (object->isDouble(name)) {
            actual = fixed(object->getDouble(name));
        } else if (object->isString(name)) {
            actual = object->getString(name);
        } else if (object->isUInt(name)) {
            actual = std::to_string(object->getUInt(name));
        }
        if (actual != expectedText(entry.first, entry.second)) {
            return false;
        }
    }
    return true;
}

}  // namespace tolm
