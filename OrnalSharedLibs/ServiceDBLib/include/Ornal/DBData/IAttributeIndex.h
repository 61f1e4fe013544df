#ifndef ORNAL_DBDATA_IATTRIBUTEINDEX_H
#define ORNAL_DBDATA_IATTRIBUTEINDEX_H

// The interface of the index that every attribute of an element definition
// has: it files the stored values of that attribute under keys made from
// their content, and finds the values equal to a value or matching a
// regular expression. Bound to its attribute definition, which outlives it.

#include "Ornal/DBData/IndexValues.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/RegularExpression.h>

#include <string>
#include <vector>

namespace Ornal {
namespace DBData {

class Attribute;
class AttributeValue;

class IAttributeIndex {
public:
    explicit IAttributeIndex(const Attribute& attribute) : m_attribute(attribute) {}
    virtual ~IAttributeIndex() = default;
    IAttributeIndex(const IAttributeIndex&) = delete;
    IAttributeIndex& operator=(const IAttributeIndex&) = delete;

    // Files value under the key made from newValue (its stored content may
    // already be newValue). False, with an error log, for a value of another
    // attribute or type.
    virtual bool update(const AttributeValue& value, const Poco::Dynamic::Var& newValue) = 0;
    // Takes the value out; true also when it was not indexed.
    virtual bool remove(const AttributeValue& value) = 0;
    // The entries of all keys that match, by key order and, within a key, in
    // the order they were filed.
    virtual std::vector<Index::IndexEntry> find(const Poco::RegularExpression& expression) const = 0;
    virtual std::vector<Index::IndexEntry> find(const Poco::Dynamic::Var& value) const = 0;

    const Attribute& getAttribute() const { return m_attribute; }

    static void printLogError(const std::string& text);

protected:
    const Attribute& m_attribute;
};

}  // namespace DBData
}  // namespace Ornal

#endif
