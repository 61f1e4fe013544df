#ifndef ORNAL_COMMAND_QUERY_FILTERPARAMETER_H
#define ORNAL_COMMAND_QUERY_FILTERPARAMETER_H

// Field selection ("$fields"): the members that the answered JSON objects
// keep, each optionally with its own paging of an array member, as in
// "a,list($offset:0,$limit:10)". Objects always keep "id", "name" and "uri".

#include "Ornal/Command/Query/Paging.h"
#include "Ornal/Command/QueryParameter.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <map>
#include <string>
#include <vector>

namespace Ornal {
namespace Command {

class FilterField {
public:
    explicit FilterField(std::string name) : m_name(std::move(name)) {}
    FilterField(std::string name, Poco::SharedPtr<Paging> paging) : m_name(std::move(name)), m_paging(std::move(paging)) {}

    const std::string& getName() const { return m_name; }
    void getPaging(Poco::SharedPtr<Paging>& paging) const { paging = m_paging; }
    Poco::SharedPtr<Paging> getPaging() const { return m_paging; }

private:
    std::string m_name;
    Poco::SharedPtr<Paging> m_paging;
};

class FilterParameter : public RenderCriterion {
public:
    explicit FilterParameter(const std::string& text);

    const std::vector<FilterField>& getFields() const { return m_fields; }

    // Removes every member that is not selected and pages the selected array
    // members that have a paging. A paged array is replaced by a paged copy,
    // so arrays shared with other objects stay as they were.
    void applyFilter(Poco::JSON::Object& object) const;
    // The object form for every element that is an object; each such element
    // is replaced by a filtered copy.
    void applyFilter(Poco::JSON::Array& array) const;
    // Clears target and copies the selected members of source into it,
    // paging copies of array members; source stays unchanged.
    void applyFilter(const Poco::JSON::Object& source, Poco::JSON::Object& target) const;

    // True when the whole text is well formed; fields receives the selectors
    // read, also when the result is false.
    static bool parseParameter(const std::string& text, std::vector<FilterField>& fields);
    static bool getPagingParts(const std::string& pagingPart, std::string& offset, std::string& limit);
    // True (and the comma removed) for a text that begins with ","; true for
    // an empty text; false otherwise.
    static bool removeLeadingComma(std::string& text);

private:
    Poco::SharedPtr<Paging> pagingOf(const std::string& name, bool& selected) const;

    std::vector<FilterField> m_fields;
    std::map<std::string, Poco::SharedPtr<Paging>> m_fieldPaging;
};

}  // namespace Command
}  // namespace Ornal

#endif
