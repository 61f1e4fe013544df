// Field selection: the "$fields" syntax, which members objects keep, the
// paging of selected array members, and that arrays shared with other
// objects are never cut in place.

#include "Ornal/Command/Query/FilterParameter.h"

#include "Ornal/Command/JsonTestSupport.h"
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::Command::FilterField;
using Ornal::Command::FilterParameter;

using ornal_test::jsonObject;
using ornal_test::jsonText;

// The tests here build a FilterParameter from a text and apply it to records parsed from one
// shared JSON text. Parsing that text again for each use gives fresh objects, so a filter that
// changes its record in place cannot disturb a later check. The outcome is compared as JSON text
// with the members in alphabetical order, which differs from the order written in the fixture. The
// small parsing helpers of FilterParameter are also called directly, since they change the strings
// passed to them.
const char* const kRecord =
    R"({"id":"i","name":"n","uri":"u","a":1,"b":"x","list":[0,1,2,3,4,5],"other":[7,8],"nested":{"k":1}})";

TEST(FilterParameterTest, TheFieldsTextIsReadIntoSelectorsWithOptionalPaging) {
    struct Case {
        std::string text;
        bool valid;
        std::vector<std::string> names;
        std::vector<bool> paged;
    };
    // An invalid row can still list names: "a(" is refused, but the selector read before the bad
    // part stays available. Blanks are kept in names, as in "a b", while a blank inside the paging
    // parentheses makes the text invalid.
    const std::vector<Case> cases = {
        {"a,b", true, {"a", "b"}, {false, false}},
        {"", true, {}, {}},
        {"a,", true, {"a"}, {false}},
        {"a,(", true, {"a"}, {false}},
        {"a b,c", true, {"a b", "c"}, {false, false}},
        {"list($offset:0,$limit:10)", true, {"list"}, {true}},
        {"list($offset:6ba7b810-9dad-11d1-80b4-00c04fd430c8,$limit:2),a", true, {"list", "a"}, {true, false}},
        {"list($offset:0)", false, {}, {}},
        {"list($offset:1-2,$limit:1)", false, {}, {}},
        {"a(", false, {"a"}, {false}},
        {",a", false, {"a"}, {false}},
        {"(a", false, {"a"}, {false}},
        {"a,,b", false, {"a", "b"}, {false, false}},
        {",,a", true, {"a", "a"}, {false, false}},
        {"list($offset:0, $limit:1)", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FilterParameter filter(c.text);
        EXPECT_EQ(c.valid, filter.isValid());
        std::vector<FilterField> fields;
        // The static parser must give the same verdict as the object built from the same text.
        EXPECT_EQ(c.valid, FilterParameter::parseParameter(c.text, fields));
        std::vector<std::string> names;
        std::vector<bool> paged;
        for (const FilterField& field : filter.getFields()) {
            names.push_back(field.getName());
            // A null paging means that the selector came without parentheses. Just its presence is
            // recorded here, not the offset or limit in it.
            paged.push_back(!field.getPaging().isNull());
        }
        // Rows that are invalid and list no names, such as "list($offset:0)", leave open what
        // getFields() holds after the failure.
        if (c.valid || !c.names.empty()) {
            EXPECT_EQ(c.names, names);
            EXPECT_EQ(c.paged, paged);
        }
    }
}

TEST(FilterParameterTest, PagingPartsAndLeadingCommasAreReadAsWholes) {
    std::string offset = "keep";
    std::string limit = "keep";
    // The parts are handed out as text without being judged: "1a-" comes through although it is
    // neither a plain number nor a complete UUID, and "-5" keeps its sign.
    EXPECT_TRUE(FilterParameter::getPagingParts("($offset:1a-,$limit:-5)", offset, limit));
    EXPECT_EQ("1a-", offset);
    EXPECT_EQ("-5", limit);
    // Both strings are reset so that a failed call that still wrote to the offset would show. The
    // trailing "x" fails the match because the text has to fit as a whole.
    offset = limit = "keep";
    EXPECT_FALSE(FilterParameter::getPagingParts("($offset:1,$limit:5)x", offset, limit));
    EXPECT_EQ("keep", offset);

    std::string empty;
    // Empty text gives true just as a removed comma does, so the result alone does not tell
    // whether something was cut off.
    EXPECT_TRUE(FilterParameter::removeLeadingComma(empty));
    std::string comma = ",a";
    EXPECT_TRUE(FilterParameter::removeLeadingComma(comma));
    EXPECT_EQ("a", comma);
    std::string name = "a,";
    EXPECT_FALSE(FilterParameter::removeLeadingComma(name));
    EXPECT_EQ("a,", name);
}

TEST(FilterParameterTest, ObjectsKeepTheirIdentityAndSelectedMembersWithPagedCopiesOfArrays) {
    // Paging acts on arrays: "id" holds a string and "a" a number, so their paging parts leave the
    // values whole.
    const FilterParameter filter("a,list($offset:1,$limit:2),id($offset:0,$limit:1),a($offset:0,$limit:1)");
    ASSERT_TRUE(filter.isValid());
    auto record = jsonObject(kRecord);
    // This pointer is taken before filtering because the record refers to a different, shorter
    // array afterwards.
    const Poco::JSON::Array::Ptr sharedList = record->getArray("list");
    const std::string listBefore = jsonText(*sharedList);
    filter.applyFilter(*record);
    // Offset 1 and limit 2 take [1,2] out of [0,1,2,3,4,5]. "name" and "uri" stay without being
    // selected, while "b", "other" and "nested" go.
    EXPECT_EQ(R"({"a":1,"id":"i","list":[1,2],"name":"n","uri":"u"})", jsonText(*record));
    EXPECT_EQ(listBefore, jsonText(*sharedList)) << "the shared array itself is not cut";

    auto empty = jsonObject(kRecord);
    FilterParameter("").applyFilter(*empty);
    EXPECT_EQ(R"({"id":"i","name":"n","uri":"u"})", jsonText(*empty));

    // If the second selector counted, the list would shrink to one element instead of keeping its
    // six.
    const FilterParameter firstUnpaged("list,list($offset:0,$limit:1)");
    auto unpaged = jsonObject(kRecord);
    firstUnpaged.applyFilter(*unpaged);
    EXPECT_EQ(6u, unpaged->getArray("list")->size()) << "the first selector of a name wins";
}

TEST(FilterParameterTest, TheCopyingFormLeavesTheSourceAndTheArrayFormFiltersEachObjectElement) {
    const FilterParameter filter("list($offset:0,$limit:1),nested");
    auto source = jsonObject(kRecord);
    const std::string before = jsonText(*source);
    Poco::JSON::Object target;
    // A leftover member shows that the target is emptied before the filtered members are written
    // to it.
    target.set("stale", 1);
    filter.applyFilter(*source, target);
    EXPECT_EQ(R"({"id":"i","list":[0],"name":"n","nested":{"k":1},"uri":"u"})", jsonText(target));
    EXPECT_EQ(before, jsonText(*source));

    Poco::JSON::Object byValue;
    Poco::JSON::Array inner;
    inner.add(1);
    inner.add(2);
    // The array is stored as a value here, not through a shared pointer as in parsed records. The
    // object also lacks "id", "name", "uri" and "nested", and the result must not gain them.
    byValue.set("list", inner);
    Poco::JSON::Object copied;
    filter.applyFilter(byValue, copied);
    EXPECT_EQ(R"({"list":[1]})", jsonText(copied)) << "an array held by value is paged as a copy as well";

    Poco::JSON::Array array;
    auto element = jsonObject(kRecord);
    // The array shares this object with the local pointer, so a change made in place would be
    // visible through it.
    array.add(element);
    // Elements that are not objects pass through the filter unchanged and keep their position.
    array.add(5);
    filter.applyFilter(array);
    EXPECT_EQ(before, jsonText(*element)) << "elements are replaced by filtered copies";
    EXPECT_EQ(R"({"id":"i","list":[0],"name":"n","nested":{"k":1},"uri":"u"})", jsonText(*array.getObject(0)));
    EXPECT_EQ(5, array.getElement<int>(1));
}

}  // namespace
