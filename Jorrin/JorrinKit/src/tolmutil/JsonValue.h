#ifndef TOLMUTIL_JSONVALUE_H
#define TOLMUTIL_JSONVALUE_H

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <memory>
#include <string>

namespace tolmutil {

class JsonArray;
class JsonObject;

// The kinds of value that objects and arrays hold, and the reads the typed
// getters share. Poco's Var would read a boolean as an integer and a numeric
// string as a number; the getters decide by the kind themselves instead.
namespace jsonvalue {

enum class Kind { Null, Boolean, Signed, Unsigned, Double, String, Array, Object, Other };

Kind kindOf(const Poco::Dynamic::Var& value);

// "Bad cast" for anything that is not a number (booleans included),
// "Range error" when the number does not fit.
long toSigned(const Poco::Dynamic::Var& value);
unsigned long toUnsigned(const Poco::Dynamic::Var& value);
double toDouble(const Poco::Dynamic::Var& value);
bool fitsSigned(const Poco::Dynamic::Var& value);
bool fitsUnsigned(const Poco::Dynamic::Var& value);

// "Bad cast" unless the value is of the kind.
bool toBoolean(const Poco::Dynamic::Var& value);
std::string toString(const Poco::Dynamic::Var& value);
std::shared_ptr<JsonArray> toArray(const Poco::Dynamic::Var& value);
std::shared_ptr<JsonObject> toObject(const Poco::Dynamic::Var& value);

// getAsString of a present value.
std::string asText(const Poco::Dynamic::Var& value);

// The value that stores a handle on the argument's container; an empty
// pointer stores null, another implementation is "Bad cast".
Poco::Dynamic::Var fromArray(const std::shared_ptr<JsonArray const>& array);
Poco::Dynamic::Var fromObject(const std::shared_ptr<JsonObject const>& object);

[[noreturn]] void fail(const char* message);

}  // namespace jsonvalue
}  // namespace tolmutil

#endif
