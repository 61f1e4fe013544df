/*
 * Answers a list or object request by narrowing and reshaping JSON records according to the
 * criteria held in a RequestBase. For arrays, control runs in two stages: selection searches,
 * sorts and pages shared pointers to the input's records, then rendering copies the survivors,
 * strips them to the requested fields and expands them. That order matters, because paging counts
 * positions in the searched and sorted list, and because input and output may be the same array. A
 * request whose path is an element skips search, sorting and paging but is still rendered. Single
 * objects take a shorter path with field filter and expansion alone.
 */
#include "Ornal/Command/QueryFilterJSON.h"

#include "Ornal/Command/Query/ExpandParameter.h"
#include "Ornal/Command/Query/FilterParameter.h"
#include "Ornal/Command/Query/SortingFilter.h"
#include "Ornal/Data/XObjectBase.h"
#include "Ornal/Util/JSONTools.h"

#include "Logging/Log.h"

namespace Ornal {

// Copies the top level only: nested objects and arrays held through shared pointers remain shared
// with the source, so a change inside one of them shows in both.
Poco::SharedPtr<Poco::JSON::Object> copyObject(const Poco::JSON::Object& object) {
    return Poco::SharedPtr<Poco::JSON::Object>(new Poco::JSON::Object(object));
}

namespace Command {

namespace {

// The record's id as text; empty when it has none that could name an
// offset (missing, null, an object or an array), so that paging by an id
// passes over such a record instead of failing the whole answer.
std::string idTextOf(const Poco::JSON::Object& record) {
    if (!record.has(Data::XObjectBase::KEY_ID)) {
        return std::string();
    }
    const Poco::Dynamic::Var& id = record.get(Data::XObjectBase::KEY_ID);
    if (id.isEmpty() || Util::JSONTools::extractJsonObject(id) != nullptr ||
        Util::JSONTools::extractJsonArray(id) != nullptr) {
        return std::string();
    }
    // Scalars are turned into text, so a numeric id 17 gives "17" and can be compared with an
    // offset taken from a URL.
    try {
        return id.convert<std::string>();
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

// The request's level expansion, else its property expansion, else none.
Poco::SharedPtr<ExpandParameter> expansionOf(const RequestBase& request) {
    if (request.hasExpandCriteria()) {
        return Poco::SharedPtr<ExpandParameter>(request.getFirstCriterion<LevelExpansion>());
    }
    if (request.hasPropertyExpandCriteria()) {
        return Poco::SharedPtr<ExpandParameter>(request.getFirstCriterion<PropertyExpansion>());
    }
    return Poco::SharedPtr<ExpandParameter>();
}

// Looks at the values of the record's top-level members; member names take no part in the match.
bool anyMemberMatches(const Poco::JSON::Object& record, const AnyValueSearch& search) {
    for (const auto& member : record) {
        if (search.match(member.second)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Leaves paging as the caller passed it when no paging was applied, so a null pointer afterwards
// means the answer is complete.
void QueryFilterJSON::filterJSONArrayByQuery(const Poco::JSON::Array& input, const RequestBase& request,
                                             Poco::JSON::Array& output, Poco::SharedPtr<Poco::JSON::Object>& paging) {
    Records records;
    selectRecords(input, request, records, paging);
    renderRecords(records, request, output);
}

void QueryFilterJSON::selectRecords(const Poco::JSON::Array& input, const RequestBase& request, Records& records,
                                    Poco::SharedPtr<Poco::JSON::Object>& paging) {
    std::vector<Poco::SharedPtr<AttributeValueSearch>> attributes;
    std::vector<Poco::SharedPtr<AnyValueSearch>> freeTexts;
    const bool element = request.getUrlPath().getCharacteristic() == UrlPath::ELEMENT;
    if (!element) {
        RequestBase::extractCriteria(attributes, request.getSearchCriteria());
        RequestBase::extractCriteria(freeTexts, request.getSearchCriteria());
    }
    // For an element request both lists stay empty, so this is false and every object in the input
    // is kept.
    const bool searching = !attributes.empty() || !freeTexts.empty();

    // Search, sort and paging only read the records, so they work on the
    // input's own records.
    records.clear();
    records.reserve(input.size());
    for (const auto& value : input) {
        // Array entries that are not objects are dropped here, whether or not the request
        // searches.
        const Poco::JSON::Object* record = Util::JSONTools::extractJsonObject(value);
        if (record == nullptr || (searching && !applyResourceSearch(*record, attributes, freeTexts))) {
            continue;
        }
        // A record already owned by a shared pointer is shared without copying. One stored by
        // value has no such owner, so it needs a copy that the list can own.
        if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
            records.push_back(value.extract<Poco::JSON::Object::Ptr>());
        } else {
            records.push_back(copyObject(*record));
        }
    }

    if (!element) {
        // Sorting has to come before paging, since offset and limit refer to positions in the
        // sorted list. Without a requested order the default one is used, which keeps pages
        // consistent with each other.
        const Poco::SharedPtr<SortingParameter> sorting = request.getFirstCriterion<SortingParameter>();
        const SortingParameter order = sorting.isNull() ? SortingParameter::defaultOrder() : *sorting;
        if (order.isValid()) {
            applySorting(order, records);
        }

        Poco::SharedPtr<Paging> page = request.getFirstCriterion<Paging>();
        // A result larger than the default limit is paged even if the client did not ask for it;
        // one of exactly that size or smaller is returned whole and without paging information.
        if (page.isNull() && records.size() > Paging::PAGING_LIMIT_DEFAULT) {
            page = new Paging(Paging::createDefaultPaging());
        }
        if (!page.isNull() && page->isValid()) {
            applyPaging(request, *page, records, paging);
        }
    }
}

// Replaces the entries of records with the rendered copies and adds those same pointers to output,
// so afterwards both lists refer to the same objects.
void QueryFilterJSON::renderRecords(Records& records, const RequestBase& request, Poco::JSON::Array& output) {
    // Only the records answered are copied; the output may be the input of
    // the selection, whose records are copied before it is cleared.
    for (auto& record : records) {
        record = copyObject(*record);
    }

    const Poco::SharedPtr<FilterParameter> fields = request.getFirstCriterion<FilterParameter>();
    if (!fields.isNull() && fields->isValid()) {
        for (auto& record : records) {
            fields->applyFilter(*record);
        }
    }

    // Expansion follows the field filter, so it works on the members the filter has left in the
    // record.
    const Poco::SharedPtr<ExpandParameter> expansion = expansionOf(request);
    output.clear();
    for (auto& record : records) {
        if (!expansion.isNull()) {
            expansion->apply(*record);
        }
        output.add(record);
    }
}

// Applies the same selection, paging included, but drops the paging information; a caller that
// must report totals or further pages needs the other overload.
void QueryFilterJSON::filterJSONArrayByQuery(const Poco::JSON::Array& input, const RequestBase& request,
                                             Poco::JSON::Array& output) {
    Poco::SharedPtr<Poco::JSON::Object> paging;
    filterJSONArrayByQuery(input, request, output, paging);
}

// Takes neither search, sorting nor paging into account. Input and output may be the same object
// when no fields are requested, in which case the assignment is skipped and expansion changes the
// object in place.
void QueryFilterJSON::filterJSONObjectByQuery(const Poco::JSON::Object& input, const RequestBase& request,
                                              Poco::JSON::Object& output) {
    const Poco::SharedPtr<FilterParameter> fields = request.getFirstCriterion<FilterParameter>();
    if (fields.isNull()) {
        if (&output != &input) {
            output = input;
        }
    } else {
        fields->applyFilter(input, output);
    }
    const Poco::SharedPtr<ExpandParameter> expansion = expansionOf(request);
    if (!expansion.isNull()) {
        expansion->apply(output);
    }
}

// All searches must hold together: with "color=red&$q=oak" a record needs a matching color and
// some member matching "oak". An empty list imposes no condition.
bool QueryFilterJSON::applyResourceSearch(const Poco::JSON::Object& record,
                                          const std::vector<Poco::SharedPtr<AttributeValueSearch>>& attributes,
                                          const std::vector<Poco::SharedPtr<AnyValueSearch>>& freeTexts) {
    return findContainedAttributePairs(record, attributes) && findContainedFreetexts(record, freeTexts);
}

// Each term needs a matching member, but different terms may be met by different members. A null
// search rejects the record.
bool QueryFilterJSON::findContainedFreetexts(const Poco::JSON::Object& record,
                                             const std::vector<Poco::SharedPtr<AnyValueSearch>>& freeTexts) {
    for (const auto& search : freeTexts) {
        if (search.isNull() || !anyMemberMatches(record, *search)) {
            return false;
        }
    }
    return true;
}

// A record lacking the attribute is rejected before any value is compared. Two searches on the
// same name must both match that one value.
bool QueryFilterJSON::findContainedAttributePairs(const Poco::JSON::Object& record,
                                                  const std::vector<Poco::SharedPtr<AttributeValueSearch>>& attributes) {
    for (const auto& search : attributes) {
        if (search.isNull() || !record.has(search->getAttributeName()) ||
            !search->match(record.get(search->getAttributeName()))) {
            return false;
        }
    }
    return true;
}

// Within one field filter a single present field is enough, while every filter in the list must be
// met. With filters (a, b) and (c), a record holding b and c passes, but one holding a and b
// fails. Criteria of other types are skipped, and an empty list accepts the record.
bool QueryFilterJSON::findContainedFields(const Poco::JSON::Object& record,
                                          const std::vector<Poco::SharedPtr<RenderCriterion>>* fields) {
    if (fields == nullptr) {
        ORNAL_LOG_ERROR("Received invalid pointer for FieldFilter");
        return false;
    }
    for (const auto& criterion : *fields) {
        const Poco::SharedPtr<FilterParameter> filter = criterion.cast<FilterParameter>();
        if (filter.isNull()) {
            continue;
        }
        bool found = false;
        for (const FilterField& field : filter->getFields()) {
            if (record.has(field.getName())) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Reorders the list in place. selectRecords() tests validity itself, so this guard serves calls
// that arrive without that test.
void QueryFilterJSON::applySorting(const SortingParameter& sorting, Records& records) {
    if (!sorting.isValid()) {
        ORNAL_LOG_ERROR("Cannot apply invalid sorting query");
        return;
    }
    JsonRecordSortingFilter(sorting).sort(records);
}

// Cuts records down to the requested page and replaces pagingObject with a new object describing
// it. An invalid paging leaves both untouched.
void QueryFilterJSON::applyPaging(const RequestBase& request, const Paging& paging, Records& records,
                                  Poco::SharedPtr<Poco::JSON::Object>& pagingObject) {
    if (!paging.isValid()) {
        ORNAL_LOG_ERROR("Cannot apply invalid paging query");
        return;
    }
    // Taken before the list is cut, so the reported total covers all selected records and not just
    // the page.
    const std::size_t count = records.size();
    int offset = 0;
    if (count != 0) {
        offset = paging.getNumberOffset();
        // This type answers with no records at all, yet the paging information still carries the
        // full count.
        if (paging.getType() == Paging::PAGING_NONE) {
            records.clear();
            offset = 0;
        } else if (paging.getType() == Paging::PAGING_UUID || paging.getType() == Paging::PAGING_NUMBER) {
            // The page is found through a callback that supplies a record's id by index, so ids
            // are converted only when pageOf() asks for them.
            const Paging::Page page = paging.pageOf(count, [&](std::size_t i) { return idTextOf(*records[i]); });
            if (page.length < count) {
                // With 10 records, first 4 and length 3, the records at indexes 4 to 6 are kept.
                // Only pointers are copied, not the records.
                Records kept(records.begin() + static_cast<std::ptrdiff_t>(page.first),
                             records.begin() + static_cast<std::ptrdiff_t>(page.first + page.length));
                records.swap(kept);
            }
        }
    }
    // Must be read after the cut, as it names the first record of the page; it stays empty for an
    // empty page.
    std::string firstId;
    if (!records.empty()) {
        firstId = idTextOf(*records.front());
    }
    pagingObject = new Poco::JSON::Object;
    Paging::createPagingInfo(request, paging.getType(), firstId, offset, paging.getLimit(),
                             static_cast<unsigned int>(count), *pagingObject);
}

}  // namespace Command
}  // namespace Ornal
