// Sorting: the "$sortby" text, the order of records by their members, and
// that the record order is a strict weak ordering over every kind of JSON
// value (which a sort needs to be well defined).

#include "Ornal/Command/Query/SortingFilter.h"
#include "Ornal/Command/QueryFilterJSON.h"

#include "Logging/LogCaptureTestSupport.h"

#include "Ornal/Command/JsonTestSupport.h"
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Ornal::Command;
using Records = QueryFilterJSON::Records;

// The tests turn a "$sortby" text into ordered fields, sort parsed records by them, and read the
// outcome back as a list of ids. Sorting works in place on a list of record pointers, so the ids
// show how the records moved. One record filter serves both as the comparison that a sort calls
// and, through execute(), as a sort of its own. Records whose ids are listed need an "id" that
// converts to a string.
std::vector<std::string> idsOf(const Records& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) {
        ids.push_back(r->getValue<std::string>("id"));
    }
    return ids;
}

// Parses the texts in the given order and sorts the resulting list in place before returning it.
// The input order matters, because records that compare equal are expected to keep it.
Records sorted(const std::string& sortby, const std::vector<std::string>& records) {
    Records list;
    for (const std::string& r : records) {
        list.push_back(ornal_test::jsonObject(r));
    }
    QueryFilterJSON::applySorting(SortingParameter(sortby), list);
    return list;
}

TEST(SortingTest, TheSortbyTextIsReadIntoFieldsWithoutTrimming) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
        std::vector<bool> descending;
    };
    // Just a leading minus is syntax; a plus or a blank belongs to the name. Empty names before or
    // between commas are kept, so ",a" gives two fields, while a trailing comma adds none. A lone
    // minus is an empty name in descending order.
    const std::vector<Case> cases = {
        {"name", {"name"}, {false}},
        {"-name", {"name"}, {true}},
        {"name,-date", {"name", "date"}, {false, true}},
        {"+name", {"+name"}, {false}},
        {"a,", {"a"}, {false}},
        {",a", {"", "a"}, {false, false}},
        {"a,,b", {"a", "", "b"}, {false, false, false}},
        {" a", {" a"}, {false}},
        {"-", {""}, {true}},
    };
    for (const Case& c : cases) {
        const SortingParameter sorting(c.text);
        EXPECT_TRUE(sorting.isValid());
        std::vector<std::string> names;
        std::vector<bool> descending;
        for (const OrderedField& field : sorting.getFields()) {
            names.push_back(field.getName());
            descending.push_back(field.isOrderDescending());
        }
        EXPECT_EQ(c.names, names) << c.text;
        EXPECT_EQ(c.descending, descending) << c.text;
    }
    const SortingParameter byDefault = SortingParameter::defaultOrder();
    ASSERT_EQ(1u, byDefault.getFields().size());
    EXPECT_EQ("id", byDefault.getFields()[0].getName());
    EXPECT_EQ(OrderedField::ASCENDING, byDefault.getFields()[0].getOrder());
}

TEST(SortingTest, RecordsSortByTheirMembersWithMissingMembersFirstWhenAscending) {
    const std::vector<std::string> records = {
        R"({"id":"a","name":"b","date":1})", R"({"id":"b","name":"a","date":1})", R"({"id":"c","name":"b","date":2})",
        R"({"id":"d"})"};
    // "d" has no name and comes first, then "b" with the name "a". Records "a" and "c" share the
    // name "b" and stay in input order.
    EXPECT_EQ((std::vector<std::string>{"d", "b", "a", "c"}), idsOf(sorted("name", records)));
    // Descending order is not the ascending result reversed: "a" still comes before "c", because
    // ties keep their input order in both directions.
    EXPECT_EQ((std::vector<std::string>{"a", "c", "b", "d"}), idsOf(sorted("-name", records)))
        << "equal records keep their order";
    // The tie on the name "b" is settled by the second field: "c" with date 2 precedes "a" with
    // date 1.
    EXPECT_EQ((std::vector<std::string>{"d", "b", "c", "a"}), idsOf(sorted("name,-date", records)));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), idsOf(sorted("+name", records)))
        << "nobody has the member: the order stays";
}

TEST(SortingTest, ValuesOrderByKindFirstAndThenWithinTheirKind) {
    // Each entry sorts strictly before the next one.
    const std::vector<std::string> ascending = {
        "null",  "-2", "false", "true",    "1.5",   "2",      "9",        "10",   "18446744073709551615",
        R"("")", R"("10")", R"("9")", R"("B")", R"("a")", R"("ä")", "[]",     "[9]",      "[10]", R"(["a"])",
        "[1,2]", R"({"id":""})", R"({"id":"1","x":9})", R"({"id":"2"})"};
    // Null comes first, then booleans and numbers mixed by value (false lies between -2 and true,
    // true before 1.5), then strings, arrays and objects. Strings compare by bytes, so "10"
    // precedes "9" and "ä" follows "a", while the arrays [9] and [10] follow their numbers.
    // Objects follow their id, whatever else they hold.
    std::vector<std::string> records;
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        // The ids count down from 123 to 101 while the values go up, so an order taken from the
        // ids would come out reversed.
        records.push_back(R"({"id":")" + std::to_string(100 + ascending.size() - i) + R"(","v":)" + ascending[i] + "}");
    }
    const Records result = sorted("v", records);
    ASSERT_EQ(ascending.size(), result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        EXPECT_EQ(std::to_string(100 + ascending.size() - i), result[i]->getValue<std::string>("id")) << ascending[i];
    }
}

TEST(SortingTest, TheRecordOrderIsAStrictWeakOrderingOverMixedValues) {
    // The values sit where a careless comparison breaks. If numbers met strings as text, 2 < 10,
    // "10" < "2" and the equal pairs between them would form a contradiction. 9007199254740993 has
    // no exact double, so converting it would make it equal to the neighbouring
    // 9007199254740992.0.
    const std::vector<std::string> values = {
        "null", "false", "true", "0", "1", "2", "10", "-1", "1.0", "1.5", "2.5", "9007199254740993",
        "9007199254740992.0", "18446744073709551615", "-9223372036854775808", R"("")", R"("1")", R"("10")", R"("2")",
        R"("a")", R"("A")", "[]", "[1]", R"(["1"])", "[1,2]", "[[1]]", "[[[[1]]]]", "[[[[2]]]]", R"({})",
        R"({"id":"1"})", R"({"id":1})", R"({"id":null})", R"({"id":"2","x":[1]})"};
    Records records;
    for (std::size_t i = 0; i < values.size(); ++i) {
        records.push_back(ornal_test::jsonObject(R"({"id":")" + std::to_string(i) + R"(","v":)" + values[i] + "}"));
    }
    // A record without the member has to fit into the same order as the values, null included.
    records.push_back(ornal_test::jsonObject(R"({"id":"absent"})"));
    const JsonRecordSortingFilter less(SortingParameter("v"));
    for (const auto& a : records) {
        // A record must not sort before itself; standard sorts rely on this.
        EXPECT_FALSE(less(a, a));
        for (const auto& b : records) {
            if (less(a, b)) {
                EXPECT_FALSE(less(b, a)) << "asymmetric";
            }
            // Two records are equivalent when neither sorts before the other, which does not
            // require their values to be identical.
            const bool abEquivalent = !less(a, b) && !less(b, a);
            for (const auto& c : records) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << "transitive";
                }
                const bool bcEquivalent = !less(b, c) && !less(c, b);
                // Without this rule, records that count as equal would not form clear groups, and
                // the result of a sort could depend on which pairs it happens to compare.
                if (abEquivalent && bcEquivalent) {
                    EXPECT_TRUE(!less(a, c) && !less(c, a)) << "equivalence is transitive";
                }
            }
        }
    }
}

TEST(SortingTest, AnInvalidCriterionSortsNothingAndLogs) {
    // Criteria from text are always valid; a derived invalid one shows the guard.
    struct Invalid : SortingParameter {
        Invalid() : SortingParameter("v") { m_valid = false; }
    };
    auto& log = ornal_test::LogCapture::install();
    Records list{ornal_test::jsonObject(R"({"id":"b"})"), ornal_test::jsonObject(R"({"id":"a"})")};
    QueryFilterJSON::applySorting(Invalid(), list);
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), idsOf(list));
    // The log line is what tells the refusal from an ordinary sort, which would also leave these
    // two records in place, since neither has a "v".
    EXPECT_EQ(1u, log.linesWith("Error: Cannot apply invalid sorting query").size());

    const JsonRecordSortingFilter byId(SortingParameter::defaultOrder());
    Records copy = const_cast<JsonRecordSortingFilter&>(byId).execute(list);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), idsOf(copy));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), idsOf(list)) << "execute sorts a copy";
}

}  // namespace
