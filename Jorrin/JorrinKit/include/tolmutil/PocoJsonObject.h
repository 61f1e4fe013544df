/*
 * Puts a Poco JSON object behind the JsonObject interface, with members addressed by key. As in
 * PocoJsonArray, the state is one shared pointer: after a handle is copied, a key set through
 * either one is visible through both. Nested objects and arrays sit in Poco's values as shared
 * pointers too, so independence at every depth takes deepCopyObject. The class has no lock, so use
 * of one object from several threads needs coordination by the callers.
 */
#ifndef TOLMUTIL_POCOJSONOBJECT_H
#define TOLMUTIL_POCOJSONOBJECT_H

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include "tolmutil/JsonObject.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// JsonObject as a handle on a Poco object (no key-order preservation, no
// Unicode escaping). Copying the handle shares the object.
class TOLMUTIL_EXPORT PocoJsonObject : public JsonObject {
public:
    PocoJsonObject();
    explicit PocoJsonObject(const Poco::SharedPtr<Poco::JSON::Object>& object);

    bool has(const std::string& key) const override;
    // The names are returned by value, so a caller may remove keys while walking the result. Their
    // order must not be taken for the order of insertion.
    std::vector<std::string> getKeys() const override;
    std::size_t size() const override;
    void remove(const std::string& key) override;
    void clear() override;
    std::shared_ptr<JsonObject> copy() const override;

    bool getBoolean(const std::string& key) const override;
    long getInt(const std::string& key) const override;
    // The upper limit follows the platform's unsigned long: 4294967295 where it has 32 bits, far
    // more where it has 64.
    unsigned long getUInt(const std::string& key) const override;
    double getDouble(const std::string& key) const override;
    std::string getString(const std::string& key) const override;
    std::shared_ptr<JsonArray> getArray(const std::string& key) const override;
    std::shared_ptr<JsonObject> getObject(const std::string& key) const override;

    void setNull(const std::string& key) override;
    void setBoolean(const std::string& key, bool value) override;
    void setInt(const std::string& key, long value) override;
    void setUInt(const std::string& key, unsigned long value) override;
    void setDouble(const std::string& key, double value) override;
    void setString(const std::string& key, const std::string& value) override;
    void setArray(const std::string& key, std::shared_ptr<JsonArray const> value) override;
    void setObject(const std::string& key, std::shared_ptr<JsonObject const> value) override;

    bool isNull(const std::string& key) const override;
    bool isBoolean(const std::string& key) const override;
    bool isNumber(const std::string& key) const override;
    bool isInt(const std::string& key) const override;
    bool isUInt(const std::string& key) const override;
    bool isDouble(const std::string& key) const override;
    bool isString(const std::string& key) const override;
    bool isArray(const std::string& key) const override;
    bool isObject(const std::string& key) const override;

    void stringify(std::ostream& out) const override;
    std::string getAsString(const std::string& key) const override;

    // The reference lives only as long as this handle; copy the pointer to keep the object longer.
    // Changes made through it bypass this class and show in all handles on the object.
    const Poco::SharedPtr<Poco::JSON::Object>& getPocoObject() const;

    // A copy in which no object or array is shared with the source, at any
    // depth. An empty source throws Poco::NullPointerException.
    static Poco::SharedPtr<Poco::JSON::Object> deepCopyObject(const Poco::SharedPtr<Poco::JSON::Object>& source);

private:
    // Const methods get a read-only view here, but a copy of a const handle can still change the
    // same object.
    const Poco::JSON::Object& object() const;
    Poco::JSON::Object& object();

    Poco::SharedPtr<Poco::JSON::Object> m_object;
};

}  // namespace tolmutil

#endif
