#ifndef ORNAL_COMMAND_QUERY_EXPANDPARAMETER_H
#define ORNAL_COMMAND_QUERY_EXPANDPARAMETER_H

// Expansion ("$expand"): how far the objects an answer refers to are
// rendered. The object it is applied to is at depth 0; level L keeps every
// object down to depth L in full, an object at depth L + 1 keeps only "id",
// "name" and "uri", and nothing deeper remains.
//
// Applied to a rendered JSON object, an expansion only removes members. It
// changes the given object in place and replaces every nested object or
// array it descends into by a changed copy, so nested values shared with
// other objects (the records of the data cache) stay as they were.

#include "Ornal/Command/QueryParameter.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

namespace Ornal {
namespace Data {
class XObjectBase;
}  // namespace Data

namespace Command {

class ExpandParameter : public RenderCriterion {
public:
    // The data object rendered with this expansion.
    virtual Poco::SharedPtr<Poco::JSON::Object> apply(const Data::XObjectBase& object) const = 0;
    // Cuts a rendered object back to this expansion.
    virtual void apply(Poco::JSON::Object& object) const = 0;

protected:
    // Below 0 only the identity members stay; otherwise nested objects and
    // arrays held by shared pointer are cut one level lower.
    static void expandObject(Poco::JSON::Object& object, int level);
    // Only an array whose first element is an object (by shared pointer):
    // every element is cut at the level. A later element that is JSON null
    // throws Poco::InvalidAccessException, one of another kind
    // Poco::BadCastException.
    static void expandArray(Poco::JSON::Array& array, int level);
    // The member's object or array (by shared pointer) replaced by a copy cut
    // at the level; other members stay.
    static void expandMember(Poco::JSON::Object& object, const std::string& name, int level);
};

class LevelExpansion : public ExpandParameter {
public:
    // A number 0 to 3 is the level; a negative number is invalid; any other
    // text (a number above 3 included) gives level 0.
    explicit LevelExpansion(const std::string& text);

    unsigned int getLevel() const { return m_level; }
    void setLevelExpansion(unsigned int level) { m_level = level; }

    Poco::SharedPtr<Poco::JSON::Object> apply(const Data::XObjectBase& object) const override;
    void apply(Poco::JSON::Object& object) const override;

private:
    unsigned int m_level = 0;
};

class PropertyExpansion : public ExpandParameter {
public:
    // The comma-separated names, trimmed, empty pieces dropped.
    explicit PropertyExpansion(const std::string& text);

    const std::vector<std::string>& getFieldsExpansion() const { return m_fieldsExpansion; }

    Poco::SharedPtr<Poco::JSON::Object> apply(const Data::XObjectBase& object) const override;
    // The named members' objects keep their members (their own nested
    // objects cut to identity members); every other member's objects keep
    // only their identity members.
    void apply(Poco::JSON::Object& object) const override;

private:
    std::vector<std::string> m_fieldsExpansion;
};

}  // namespace Command
}  // namespace Ornal

#endif
