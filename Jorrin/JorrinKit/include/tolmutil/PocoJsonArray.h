/*
 * Puts a Poco JSON array behind the JsonArray interface, so elements can be read, changed and
 * written out without naming Poco types. The state is one shared pointer, so a change made through
 * one handle shows in every other handle on that array. Poco keeps nested objects and arrays as
 * shared pointers inside its values; a plain copy of a Poco array therefore still shares them, and
 * deepCopyArray cuts that link. The class has no lock: threads that share an array must
 * coordinate, even when each has its own handle.
 */
#ifndef TOLMUTIL_POCOJSONARRAY_H
#define TOLMUTIL_POCOJSONARRAY_H

#include <Poco/JSON/Array.h>
#include <Poco/SharedPtr.h>

#include "tolmutil/JsonArray.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// JsonArray as a handle on a Poco array. Copying the handle shares the array.
class TOLMUTIL_EXPORT PocoJsonArray : public JsonArray {
public:
    PocoJsonArray();
    explicit PocoJsonArray(const Poco::SharedPtr<Poco::JSON::Array>& array);

    std::size_t size() const override;
    void clear() override;
    void remove(unsigned long index) override;
    std::shared_ptr<JsonArray> copy() const override;

    bool getBoolean(unsigned long index) const override;
    // The range is that of the platform's long: 3000000000 fits where long has 64 bits, but not
    // where it has 32, as on Windows.
    long getInt(unsigned long index) const override;
    unsigned long getUInt(unsigned long index) const override;
    double getDouble(unsigned long index) const override;
    std::string getString(unsigned long index) const override;
    std::shared_ptr<JsonArray> getArray(unsigned long index) const override;
    std::shared_ptr<JsonObject> getObject(unsigned long index) const override;

    void setNull(unsigned long index) override;
    void setBoolean(unsigned long index, bool value) override;
    void setInt(unsigned long index, long value) override;
    void setUInt(unsigned long index, unsigned long value) override;
    void setDouble(unsigned long index, double value) override;
    void setString(unsigned long index, const std::string& value) override;
    void setArray(unsigned long index, std::shared_ptr<JsonArray const> value) override;
    void setObject(unsigned long index, std::shared_ptr<JsonObject const> value) override;

    void pushNull() override;
    void pushBoolean(bool value) override;
    void pushInt(long value) override;
    void pushUInt(unsigned long value) override;
    void pushDouble(double value) override;
    void pushString(const std::string& value) override;
    void pushArray(std::shared_ptr<JsonArray const> value) override;
    void pushObject(std::shared_ptr<JsonObject const> value) override;
    void extend(std::shared_ptr<JsonArray const> other) override;

    bool isNull(unsigned long index) const override;
    bool isBoolean(unsigned long index) const override;
    bool isNumber(unsigned long index) const override;
    bool isInt(unsigned long index) const override;
    bool isUInt(unsigned long index) const override;
    bool isDouble(unsigned long index) const override;
    bool isString(unsigned long index) const override;
    bool isArray(unsigned long index) const override;
    bool isObject(unsigned long index) const override;
    bool isEmpty() const override;

    void stringify(std::ostream& out) const override;
    std::string getAsString(unsigned long index) const override;

    // Refers to the handle's own pointer, so the reference must not outlive the handle. A copy of
    // the pointer keeps the array alive, and allows writing to it even when taken from a const
    // handle.
    const Poco::SharedPtr<Poco::JSON::Array>& getPocoArray() const;

    // A copy in which no object or array is shared with the source, at any
    // depth. An empty source throws Poco::NullPointerException.
    static Poco::SharedPtr<Poco::JSON::Array> deepCopyArray(const Poco::SharedPtr<Poco::JSON::Array>& source);

private:
    const Poco::JSON::Array& array() const;
    Poco::JSON::Array& array();
    // The element, or "Out of range" / the given failure past the end.
    Poco::Dynamic::Var element(unsigned long index, const char* beyondFailure) const;
    // A Var can carry null, a number, a text or a nested pointer, so one signature fits values of
    // different kinds.
    void replace(unsigned long index, const Poco::Dynamic::Var& value);

    // Implicit copying and assignment of the handle copy this pointer alone.
    Poco::SharedPtr<Poco::JSON::Array> m_array;
};

}  // namespace tolmutil

#endif
