/*
 * Reduces JSON objects to the members named in a comma-separated selector text, and cuts a page
 * out of an array whose selector carries an offset and a limit. The constructor parses the text
 * once into m_fields and derives m_fieldPaging, the lookup that the applyFilter() overloads share.
 * Those overloads do not consult m_valid, so validity has to be tested before filtering.
 */
#include "Ornal/Command/Query/FilterParameter.h"

#include "Ornal/Data/XObjectBase.h"
#include "Ornal/Util/JSONTools.h"

#include <Poco/RegularExpression.h>

namespace Ornal {
namespace Command {

namespace {

const Poco::RegularExpression& selectorPattern() {
    // Group 1 is the whole selector, group 2 its optional paging part. The name ends at "," or
    // "(", and the comma inside a well-formed paging part belongs to group 2, so it does not split
    // the selector.
    static const Poco::RegularExpression kPattern(
        "([^,\\(]+(\\(\\$offset:[0-9A-Fa-f-]+,\\$limit:[0-9-]+\\))?)", 0, true);
    return kPattern;
}

const Poco::RegularExpression& pagingPartPattern() {
    // The offset may hold hexadecimal digits and "-", which covers a UUID as well as a signed
    // number; the Paging constructor decides which it is.
    static const Poco::RegularExpression kPattern("^\\(\\$offset:([0-9A-Fa-f-]+),\\$limit:([0-9-]+)\\)$", 0, true);
    return kPattern;
}

// An optional group that took no part in the match is either beyond the end of the vector or has
// npos as its offset.
bool groupSet(const Poco::RegularExpression::MatchVec& matches, std::size_t group) {
    return matches.size() > group && matches[group].offset != std::string::npos;
}

Poco::JSON::Array::Ptr pagedCopy(const Poco::JSON::Array& array, const Paging& paging) {
    // applyArrayPaging() changes the array it is given, so it gets a copy and the source array
    // stays whole.
    Poco::JSON::Array::Ptr copy(new Poco::JSON::Array(array));
    paging.applyArrayPaging(*copy);
    return copy;
}

}  // namespace

FilterParameter::FilterParameter(const std::string& text) {
    try {
        m_valid = parseParameter(text, m_fields);
        // A null paging means that the member is selected in full. Entering these keys first keeps
        // them in the result even when the text does not name them.
        for (const std::string& key :
             {Data::XObjectBase::KEY_ID, Data::XObjectBase::KEY_NAME, Data::XObjectBase::KEY_URI}) {
            m_fieldPaging.emplace(key, Poco::SharedPtr<Paging>());
        }
        // The first selector of a name wins, so the identity members never
        // get a paging.
        for (const FilterField& field : m_fields) {
            m_fieldPaging.emplace(field.getName(), field.getPaging());
        }
    } catch (const Poco::RegularExpressionException&) {
        m_valid = false;
    }
}

// Each round takes one selector off the front. For "name,items($offset:0,$limit:5)" the first
// round stores "name" and drops the comma, the second stores "items" with a Paging of "0" and "5"
// and ends on the empty rest. Empty text is accepted, also after a trailing comma. Fields read
// before a failure stay in the list.
bool FilterParameter::parseParameter(const std::string& text, std::vector<FilterField>& fields) {
    fields.clear();
    std::string rest = text;
    for (;;) {
        Poco::RegularExpression::MatchVec matches;
        if (selectorPattern().match(rest, 0, matches) == 0 || !groupSet(matches, 1)) {
            return true;
        }
        const std::string selector = rest.substr(matches[1].offset, matches[1].length);
        if (groupSet(matches, 2)) {
            std::string offset;
            std::string limit;
            if (!getPagingParts(rest.substr(matches[2].offset, matches[2].length), offset, limit)) {
                return false;
            }
            Poco::SharedPtr<Paging> paging(new Paging(offset, limit));
            if (!paging->isValid()) {
                return false;
            }
            fields.emplace_back(selector.substr(0, selector.find('(')), paging);
        } else {
            fields.emplace_back(selector);
        }
        // A selector is expected right at the front; when malformed text put
        // a "," or "(" there, as many characters as the selector has are
        // dropped all the same, and the comma check below decides.
        rest.erase(0, selector.size());
        if (rest.empty()) {
            return true;
        }
        if (!removeLeadingComma(rest)) {
            return false;
        }
    }
}

bool FilterParameter::getPagingParts(const std::string& pagingPart, std::string& offset, std::string& limit) {
    Poco::RegularExpression::MatchVec matches;
    if (pagingPartPattern().match(pagingPart, 0, matches) == 0 || !groupSet(matches, 1) || !groupSet(matches, 2)) {
        return false;
    }
    offset = pagingPart.substr(matches[1].offset, matches[1].length);
    limit = pagingPart.substr(matches[2].offset, matches[2].length);
    return true;
}

bool FilterParameter::removeLeadingComma(std::string& text) {
    if (text.empty()) {
        return true;
    }
    if (text[0] != ',') {
        return false;
    }
    text.erase(0, 1);
    return true;
}

// The flag is needed because a null result alone cannot tell a member selected without paging from
// one that is not selected.
Poco::SharedPtr<Paging> FilterParameter::pagingOf(const std::string& name, bool& selected) const {
    const auto found = m_fieldPaging.find(name);
    selected = found != m_fieldPaging.end();
    return selected ? found->second : Poco::SharedPtr<Paging>();
}

void FilterParameter::applyFilter(Poco::JSON::Object& object) const {
    for (const std::string& name : object.getNames()) {
        bool selected = false;
        const Poco::SharedPtr<Paging> paging = pagingOf(name, selected);
        if (!selected) {
            object.remove(name);
            continue;
        }
        if (!paging.isNull()) {
            const Poco::JSON::Array::Ptr array = object.getArray(name);
            if (!array.isNull()) {
                object.set(name, pagedCopy(*array, *paging));
            }
        }
    }
}

void FilterParameter::applyFilter(Poco::JSON::Array& array) const {
    for (unsigned int i = 0; i < array.size(); ++i) {
        const Poco::JSON::Object::Ptr element = array.getObject(i);
        if (!element.isNull()) {
            Poco::JSON::Object::Ptr filtered(new Poco::JSON::Object(*element));
            applyFilter(*filtered);
            array.set(i, filtered);
        }
    }
}

void FilterParameter::applyFilter(const Poco::JSON::Object& source, Poco::JSON::Object& target) const {
    // The target is emptied before the source is read, so the two must be different objects.
    target.clear();
    for (const auto& member : source) {
        bool selected = false;
        const Poco::SharedPtr<Paging> paging = pagingOf(member.first, selected);
        if (!selected) {
            continue;
        }
        const Poco::JSON::Array* array = paging.isNull() ? nullptr : Util::JSONTools::extractJsonArray(member.second);
        if (array != nullptr) {
            target.set(member.first, pagedCopy(*array, *paging));
        } else {
            target.set(member.first, member.second);
        }
    }
}

}  // namespace Command
}  // namespace Ornal
