/*
 * Gives typed access to an array whose element kinds are known only at run time. A caller counts
 * up to size(), asks an is... test for the kind and then calls the matching getter. The push...
 * methods and extend grow the array, while the set... methods replace an element already there.
 */
#ifndef TOLMUTIL_JSONARRAY_H
#define TOLMUTIL_JSONARRAY_H

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// A forward declaration is enough for the pointers here; code that uses the returned object must
// include JsonObject.h itself.
class JsonObject;

// A JSON array with typed access by index; values, handles, conversions and
// failures as for JsonObject. An index not below size() is "Out of range"
// (the numeric getters say "Bad cast"). Setters never append.
class TOLMUTIL_EXPORT JsonArray {
public:
    virtual ~JsonArray();

    virtual std::size_t size() const = 0;
    virtual void clear() = 0;
    virtual void remove(unsigned long index) = 0;
    virtual std::shared_ptr<JsonArray> copy() const = 0;

    virtual bool getBoolean(unsigned long index) const = 0;
    // "Bad cast" can mean a wrong index as well as a wrong kind; compare with size() to tell them
    // apart.
    virtual long getInt(unsigned long index) const = 0;
    virtual unsigned long getUInt(unsigned long index) const = 0;
    virtual double getDouble(unsigned long index) const = 0;
    virtual std::string getString(unsigned long index) const = 0;
    virtual std::shared_ptr<JsonArray> getArray(unsigned long index) const = 0;
    virtual std::shared_ptr<JsonObject> getObject(unsigned long index) const = 0;

    // With three elements, index 3 fails here; after a pushNull() it is valid.
    virtual void setNull(unsigned long index) = 0;
    virtual void setBoolean(unsigned long index, bool value) = 0;
    virtual void setInt(unsigned long index, long value) = 0;
    virtual void setUInt(unsigned long index, unsigned long value) = 0;
    virtual void setDouble(unsigned long index, double value) = 0;
    virtual void setString(unsigned long index, const std::string& value) = 0;
    // Stored as a handle although it points to const: getArray(index) then gives a non-const
    // handle to the same array. Pass value->copy() to keep the two independent.
    virtual void setArray(unsigned long index, std::shared_ptr<JsonArray const> value) = 0;
    virtual void setObject(unsigned long index, std::shared_ptr<JsonObject const> value) = 0;

    virtual void pushNull() = 0;
    virtual void pushBoolean(bool value) = 0;
    virtual void pushInt(long value) = 0;
    virtual void pushUInt(unsigned long value) = 0;
    virtual void pushDouble(double value) = 0;
    virtual void pushString(const std::string& value) = 0;
    virtual void pushArray(std::shared_ptr<JsonArray const> value) = 0;
    virtual void pushObject(std::shared_ptr<JsonObject const> value) = 0;
    // Appends every element of other; arrays and objects in it as handles.
    virtual void extend(std::shared_ptr<JsonArray const> other) = 0;

    virtual bool isNull(unsigned long index) const = 0;
    virtual bool isBoolean(unsigned long index) const = 0;
    virtual bool isNumber(unsigned long index) const = 0;
    virtual bool isInt(unsigned long index) const = 0;
    virtual bool isUInt(unsigned long index) const = 0;
    virtual bool isDouble(unsigned long index) const = 0;
    virtual bool isString(unsigned long index) const = 0;
    virtual bool isArray(unsigned long index) const = 0;
    virtual bool isObject(unsigned long index) const = 0;
    // Asks about the whole array, unlike the tests above, which look at one element.
    virtual bool isEmpty() const = 0;

    virtual void stringify(std::ostream& out) const = 0;
    virtual std::string getAsString(unsigned long index) const = 0;
};

}  // namespace tolmutil

#endif
