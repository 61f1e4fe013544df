#ifndef ORNAL_COMMAND_QUERYFILTERJSON_H
#define ORNAL_COMMAND_QUERYFILTERJSON_H

// Applies a request's criteria to the JSON records of an answer, in this
// order: search, sort, page, select fields, expand. Search and sort see the
// complete records, paging counts the records that passed the search.
//
// The input is never changed: each answered record is a copy of its input
// record (made after paging, so only answered records are copied), and a
// nested object or array is copied before it is cut, so the data cache's
// records (which share nested values) stay as they were. The same array may
// be passed as input and output. Static operations only; the
// paging answer status they set is read by the caller on the same thread.

#include "Ornal/Command/Query/AnyValueSearch.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"
#include "Ornal/Command/Query/Paging.h"
#include "Ornal/Command/Query/SortingParameter.h"
#include "Ornal/Command/RequestBase.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <vector>

namespace Ornal {
namespace Command {

class QueryFilterJSON {
public:
    using Records = std::vector<Poco::SharedPtr<Poco::JSON::Object>>;

    // Fills output with the filtered records; when the list was paged, the
    // paging pointer is replaced by a new paging object, otherwise it stays.
    // Element requests are not searched, sorted or paged.
    static void filterJSONArrayByQuery(const Poco::JSON::Array& input, const RequestBase& request,
                                       Poco::JSON::Array& output, Poco::SharedPtr<Poco::JSON::Object>& paging);
    static void filterJSONArrayByQuery(const Poco::JSON::Array& input, const RequestBase& request,
                                       Poco::JSON::Array& output);
    // The two halves of the above. selectRecords searches, sorts and pages:
    // records become the input's own records that are answered (not copied),
    // in answer order. renderRecords replaces each by a copy, selects its
    // fields, expands it and fills output with them.
    static void selectRecords(const Poco::JSON::Array& input, const RequestBase& request, Records& records,
                              Poco::SharedPtr<Poco::JSON::Object>& paging);
    static void renderRecords(Records& records, const RequestBase& request, Poco::JSON::Array& output);
    // One record: field selection and expansion only.
    static void filterJSONObjectByQuery(const Poco::JSON::Object& input, const RequestBase& request,
                                        Poco::JSON::Object& output);

    // Every attribute criterion names a member of the record and matches its
    // value, and every free-text criterion matches some member value.
    static bool applyResourceSearch(const Poco::JSON::Object& record,
                                    const std::vector<Poco::SharedPtr<AttributeValueSearch>>& attributes,
                                    const std::vector<Poco::SharedPtr<AnyValueSearch>>& freeTexts);
    static bool findContainedFreetexts(const Poco::JSON::Object& record,
                                       const std::vector<Poco::SharedPtr<AnyValueSearch>>& freeTexts);
    static bool findContainedAttributePairs(const Poco::JSON::Object& record,
                                            const std::vector<Poco::SharedPtr<AttributeValueSearch>>& attributes);
    // Each field criterion selects at least one member the record has.
    static bool findContainedFields(const Poco::JSON::Object& record,
                                    const std::vector<Poco::SharedPtr<RenderCriterion>>* fields);

    static void applySorting(const SortingParameter& sorting, Records& records);
    static void applyPaging(const RequestBase& request, const Paging& paging, Records& records,
                            Poco::SharedPtr<Poco::JSON::Object>& pagingObject);
};

}  // namespace Command

// A new object with the record's members; nested objects and arrays are
// shared with the record.
Poco::SharedPtr<Poco::JSON::Object> copyObject(const Poco::JSON::Object& object);

}  // namespace Ornal

#endif
