#ifndef TOLMUTIL_JSONFACTORY_H
#define TOLMUTIL_JSONFACTORY_H

#include <memory>

#include "tolmutil/JsonArray.h"
#include "tolmutil/JsonDocument.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/JsonParser.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// Creates the JSON values of the Tolm libraries. Every call returns a new,
// independent value.
class TOLMUTIL_EXPORT JsonFactory {
public:
    enum JsonImplementation { POCO = 0 };

    JsonFactory() = delete;

    static JsonImplementation getJsonImplementation();
    // The Poco-based implementation is the only one; impl stays POCO.
    static void setJsonImplementation(JsonImplementation implementation);

    static std::shared_ptr<JsonParser> createJsonParser();
    static std::shared_ptr<JsonDocument> createJsonDocument();
    static std::shared_ptr<JsonDocument> createJsonDocument(std::shared_ptr<JsonArray const> array);
    static std::shared_ptr<JsonDocument> createJsonDocument(std::shared_ptr<JsonObject const> object);
    static std::shared_ptr<JsonObject> createJsonObject();
    static std::shared_ptr<JsonArray> createJsonArray();

    static JsonImplementation impl;
};

}  // namespace tolmutil

#endif
