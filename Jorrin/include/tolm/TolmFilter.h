#ifndef TOLM_TOLMFILTER_H
#define TOLM_TOLMFILTER_H

// The property conditions of a Tolm request: property names and the text
// each must have. Rendered as the property search part of a request URL
// (without a leading "?") and tested against received JSON objects. A value
// held by a descriptor; no lock.

#include "tolm/JorrinExport.h"
#include "tolmutil/JsonObject.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT TolmFilter {
public:
    // Each throws std::runtime_error "propertyName is empty" for an empty
    // name and leaves the filter unchanged. The string forms store the text
    // to be URL-encoded; all other forms store text that is already in URL
    // form (list items joined by literal commas).
    void add(const std::string& propertyName, const std::string& value);
    // Also refuses a null value: "propertyName is empty or propertyValue is nullptr".
    void add(const std::string& propertyName, const char* value);
    void add(const std::string& propertyName, bool value);
    void add(const std::string& propertyName, long value);
    void add(const std::string& propertyName, double value);
    void add(const std::string& propertyName, const std::vector<long>& values);
    void add(const std::string& propertyName, const std::vector<double>& values);
    void add(const std::string& propertyName, const std::vector<bool>& values);
    // Each non-empty item URL-encoded; empty items are left out.
    void add(const std::string& propertyName, const std::vector<std::string>& values);

    void removeFromValueAlreadyEncoded(const std::string& propertyName);
    const std::map<std::string, std::string>& getFilterMap() const { return m_filterMap; }

    // name=value pairs in byte order of the names, joined by "&"; an entry
    // with an empty value is left out with a warning.
    std::string createPropertySearchString() const;
    // Whether the object holds every property with exactly the expected
    // text, raw (a text list's items as given, not their URL form). Compares
    // texts only: a list condition is met by a JSON string of the joined
    // text, never by a JSON array. object may be empty only when the filter
    // is.
    bool passesFilter(std::shared_ptr<const tolmutil::JsonObject> object) const;

private:
    void store(const std::string& propertyName, const std::string& text, bool encoded);
    std::string expectedText(const std::string& propertyName, const std::string& stored) const;

    std::map<std::string, std::string> m_filterMap;
    std::vector<std::string> m_valueAlreadyEncoded;
};

}  // namespace tolm

#endif
