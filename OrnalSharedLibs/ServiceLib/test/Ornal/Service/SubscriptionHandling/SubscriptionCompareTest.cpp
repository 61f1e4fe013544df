/*
 * Checks the two comparisons that decide whether an update says anything new against the last one:
 * isEqualData for single elements and isEqualDataList for lists. Both tests walk a table of JSON
 * text pairs, turn each text into an update and compare the outcome with the expected one. Null
 * updates and malformed lists are checked separately after the tables.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"

#include "SubscriptionTestSupport.h"

#include <gtest/gtest.h>

namespace ornal_service_test {
namespace {

using Ornal::Command::WebSocketResponseObject;
using Ornal::Service::SubscriptionObject;
using Ornal::Service::UpdatePtr;

// An update whose envelope is the given JSON text ("data", "paging", ...).
UpdatePtr update(const std::string& text) {
    UpdatePtr result(new WebSocketResponseObject);
    result->copy(json(text).get());
    return result;
}

// The name is printed when a row fails. last and next are passed in that order, and the reverse
// order is not tried.
struct CompareCase {
    const char* name;
    std::string last;
    std::string next;
    bool equal;
};

TEST(SubscriptionCompareTest, ElementUpdatesCountEveryTopMemberAndNestedObjectsByIdentity) {
    // Depth decides how closely objects are compared. A member directly in data, or in an object
    // of a top-level array, counts by value, so v going from 1 to 2 is a change there. One level
    // further down only id, uri and name count, and the same step in v goes unnoticed.
    const std::vector<CompareCase> cases = {
        {"same members", R"({"data":{"a":1,"b":"x"}})", R"({"data":{"b":"x","a":1}})", true},
        {"only the time stamp differs", R"({"data":{"a":1},"timestamp":1})", R"({"data":{"a":1},"timestamp":2})",
         true},
        {"changed value", R"({"data":{"a":1}})", R"({"data":{"a":2}})", false},
        {"extra top member", R"({"data":{"a":1}})", R"({"data":{"a":1,"b":2}})", false},
        {"nested object differs beyond id, uri, name", R"({"data":{"o":{"id":"1","v":1}}})",
         R"({"data":{"o":{"id":"1","v":2}}})", true},
        {"nested name differs", R"({"data":{"o":{"name":"a"}}})", R"({"data":{"o":{"name":"b"}}})", false},
        {"nested object against a value", R"({"data":{"o":{"id":"1"}}})", R"({"data":{"o":1}})", false},
        {"array of objects differing beyond identity", R"({"data":{"l":[{"id":"1","v":1}]}})",
         R"({"data":{"l":[{"id":"1","v":2}]}})", true},
        {"array of objects with other ids", R"({"data":{"l":[{"id":"1"}]}})", R"({"data":{"l":[{"id":"2"}]}})",
         false},
        {"array of values", R"({"data":{"l":[1,2]}})", R"({"data":{"l":[1,3]}})", false},
        {"arrays of different length", R"({"data":[{"a":1}]})", R"({"data":[{"a":1},{"a":2}]})", false},
        {"top-level array objects count member by member", R"({"data":[{"id":"1","v":1}]})",
         R"({"data":[{"id":"1","v":2}]})", false},
        {"paging differs", R"({"data":{"a":1},"paging":{"total":1}})", R"({"data":{"a":1},"paging":{"total":2}})",
         false},
        {"empty objects", R"({"data":{}})", R"({"data":{}})", true},
        {"nested arrays one level deeper", R"({"data":[[{"id":"1","v":1}]]})", R"({"data":[[{"id":"1","v":2}]]})",
         true},
    };
    for (const CompareCase& c : cases) {
        EXPECT_EQ(c.equal, SubscriptionObject::isEqualData(update(c.last), update(c.next))) << c.name;
    }
    // One missing update makes the two unequal, whichever side it is on, even if the other holds
    // no data.
    EXPECT_FALSE(SubscriptionObject::isEqualData(UpdatePtr(), update(R"({"data":{}})")));
    EXPECT_FALSE(SubscriptionObject::isEqualData(update(R"({"data":{}})"), UpdatePtr()));
}

TEST(SubscriptionCompareTest, ListUpdatesChangeOnlyWithTheIdsTheirOrderOrThePaging) {
    // Elements are matched by position and only their ids count: v going from 1 to 9 is no change,
    // but swapping ids 1 and 2 is. Two elements without an id are equal whatever else they hold.
    // Data that is not an array is never equal here, not even to the same text.
    const std::vector<CompareCase> cases = {
        {"same ids, other values", R"({"data":[{"id":"1","v":1},{"id":"2"}]})",
         R"({"data":[{"id":"1","v":9},{"id":"2","w":1}]})", true},
        {"same ids, other order", R"({"data":[{"id":"1"},{"id":"2"}]})", R"({"data":[{"id":"2"},{"id":"1"}]})",
         false},
        {"one without id", R"({"data":[{"v":1}]})", R"({"data":[{"id":"1"}]})", false},
        {"both without id", R"({"data":[{"v":1}]})", R"({"data":[{"v":2}]})", true},
        {"new element", R"({"data":[{"id":"1"}]})", R"({"data":[{"id":"1"},{"id":"2"}]})", false},
        {"paging differs", R"({"data":[],"paging":{"total":1}})", R"({"data":[],"paging":{"total":0}})", false},
        {"no data array", R"({"data":{"id":"1"}})", R"({"data":{"id":"1"}})", false},
    };
    for (const CompareCase& c : cases) {
        EXPECT_EQ(c.equal, SubscriptionObject::isEqualDataList(update(c.last), update(c.next))) << c.name;
    }
    // Unlike isEqualData's handling of a single null, two missing updates are equal here, while a
    // missing one and an empty list are not.
    EXPECT_TRUE(SubscriptionObject::isEqualDataList(UpdatePtr(), UpdatePtr()));
    EXPECT_FALSE(SubscriptionObject::isEqualDataList(UpdatePtr(), update(R"({"data":[]})")));
    // List elements have to be objects. A plain number raises an exception even when both sides
    // are identical, so a caller must not pass lists of values.
    EXPECT_THROW(SubscriptionObject::isEqualDataList(update(R"({"data":[1]})"), update(R"({"data":[1]})")),
                 Poco::Exception);
}

}  // namespace
}  // namespace ornal_service_test
