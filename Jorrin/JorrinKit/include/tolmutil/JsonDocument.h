#ifndef TOLMUTIL_JSONDOCUMENT_H
#define TOLMUTIL_JSONDOCUMENT_H

#include <memory>

#include "tolmutil/JsonArray.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// A parsed or built JSON value. Its root is an object, an array, or neither
// (null, a number, a string, a boolean). Getters and setters move handles.
class TOLMUTIL_EXPORT JsonDocument {
public:
    virtual ~JsonDocument();

    virtual bool isArray() const = 0;
    virtual bool isObject() const = 0;
    // "Document's root is not an array" / "... not an object" otherwise.
    virtual std::shared_ptr<JsonArray> getArray() const = 0;
    virtual std::shared_ptr<JsonObject> getObject() const = 0;
    virtual void setArray(std::shared_ptr<JsonArray const> array) = 0;
    virtual void setObject(std::shared_ptr<JsonObject const> object) = 0;
};

}  // namespace tolmutil

#endif
