#ifndef TOLMUTIL_JSONOBJECT_H
#define TOLMUTIL_JSONOBJECT_H

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

class JsonArray;

// A JSON object: a map from key to value, keys in ascending byte order.
// Values are handles: arrays and objects stored in or read from an object
// are shared, not copied; only copy() makes an independent deep copy.
// Failures are JsonException with a fixed text. No lock: concurrent reads
// are safe, a write must not overlap any other use of the same underlying
// object through any handle.
class TOLMUTIL_EXPORT JsonObject {
public:
    virtual ~JsonObject();

    virtual bool has(const std::string& key) const = 0;
    virtual std::vector<std::string> getKeys() const = 0;
    virtual std::size_t size() const = 0;
    virtual void remove(const std::string& key) = 0;
    virtual void clear() = 0;
    virtual std::shared_ptr<JsonObject> copy() const = 0;

    // Boolean, string, array and object getters: a missing or null key is
    // "Key not found"; the numeric getters report both as "Bad cast".
    virtual bool getBoolean(const std::string& key) const = 0;
    virtual long getInt(const std::string& key) const = 0;
    virtual unsigned long getUInt(const std::string& key) const = 0;
    virtual double getDouble(const std::string& key) const = 0;
    virtual std::string getString(const std::string& key) const = 0;
    virtual std::shared_ptr<JsonArray> getArray(const std::string& key) const = 0;
    virtual std::shared_ptr<JsonObject> getObject(const std::string& key) const = 0;

    virtual void setNull(const std::string& key) = 0;
    virtual void setBoolean(const std::string& key, bool value) = 0;
    virtual void setInt(const std::string& key, long value) = 0;
    virtual void setUInt(const std::string& key, unsigned long value) = 0;
    virtual void setDouble(const std::string& key, double value) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setArray(const std::string& key, std::shared_ptr<JsonArray const> value) = 0;
    virtual void setObject(const std::string& key, std::shared_ptr<JsonObject const> value) = 0;

    // Type tests; a missing key is "Key not found".
    virtual bool isNull(const std::string& key) const = 0;
    virtual bool isBoolean(const std::string& key) const = 0;
    virtual bool isNumber(const std::string& key) const = 0;
    virtual bool isInt(const std::string& key) const = 0;
    virtual bool isUInt(const std::string& key) const = 0;
    virtual bool isDouble(const std::string& key) const = 0;
    virtual bool isString(const std::string& key) const = 0;
    virtual bool isArray(const std::string& key) const = 0;
    virtual bool isObject(const std::string& key) const = 0;

    // Compact JSON: no blanks, no line end.
    virtual void stringify(std::ostream& out) const = 0;
    // A scalar as text; arrays and objects are refused.
    virtual std::string getAsString(const std::string& key) const = 0;

    // setString with the text; a null pointer stores null.
    void set(const std::string& key, const char* text);
    void set(const std::string& key, std::shared_ptr<JsonArray const> value);
};

}  // namespace tolmutil

#endif
