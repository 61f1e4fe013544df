// Query options and the property filter: what reaches a request's query.

#include "tolm/QueryOptions.h"
#include "tolm/TolmFilter.h"

#include "LogCapture.h"

#include "tolmutil/JsonFactory.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolm {
namespace {

using Q = QueryOptions;

// One row of a table-driven test: set fills a fresh QueryOptions, and the rendered query must
// equal expected to the character. The name plays no part in the check; it only labels a failure.
struct QueryCase {
    const char* name;
    std::function<void(QueryOptions&)> set;
    const char* expected;
};

// The rendered parts stand in the order $fields, $expand, $sortby, $limit, $offset and are joined
// with "&". An option that was not set contributes nothing, so untouched options give an empty
// string, while 0, negative numbers and an empty uuid count as set and are written out. In lists
// each item is encoded on its own: the comma in "c,d" becomes %2C, and the commas between items
// stay raw. The minus of a descending sort key is likewise put in front of the encoded key.
TEST(QueryOptionsTest, RendersEachOptionInItsPlaceAndOrder) {
    const std::vector<QueryCase> cases = {
        {"nothing", [](Q&) {}, ""},
        {"fields", [](Q& q) { q.setFieldsFilter({"name", "id"}); }, "$fields=name,id"},
        {"fields encoded", [](Q& q) { q.setFieldsFilter({"a b", "c,d"}); }, "$fields=a%20b,c%2Cd"},
        {"expand level", [](Q& q) { q.setExpandLevel(Q::EXPAND_LEVEL_2); }, "$expand=2"},
        {"expand fields and level",
         [](Q& q) {
             // Fields and level share one $expand parameter, with the level as the last item. When
             // only fields are set, no level is appended, so the next case ends at "owner" and not
             // at "owner,0".
             q.setExpandFields({"owner", "items"});
             q.setExpandLevel(Q::EXPAND_LEVEL_1);
         },
         "$expand=owner,items,1"},
        {"expand field level 0", [](Q& q) { q.setExpandFields({"owner"}); }, "$expand=owner"},
        {"sort", [](Q& q) { q.setSortbyFields({{Q::ASCENDING, "name"}, {Q::DESCENDING, "date"}}); }, "$sortby=name,-date"},
        {"limit and offset",
         [](Q& q) {
             q.setPagingLimit(10);
             q.setPagingOffset(20);
         },
         "$limit=10&$offset=20"},
        {"offset uuid", [](Q& q) { q.setPagingOffsetUuid("u-17"); }, "$offset=u-17"},
        {"number beats uuid",
         [](Q& q) {
             // Both offsets are set, but $offset may appear only once, and the number wins. The
             // uuid is set first here; NumberAndUuidOffsetsAreIndependent sets them the other way
             // round.
             q.setPagingOffsetUuid("u-17");
             q.setPagingOffset(5);
         },
         "$offset=5"},
        {"all",
         [](Q& q) {
             q.setFieldsFilter({"name"});
             q.setExpandLevel(Q::EXPAND_LEVEL_1);
             q.setSortbyFields({{Q::ASCENDING, "name"}, {Q::DESCENDING, "id"}});
             q.setPagingLimit(10);
             q.setPagingOffset(20);
         },
         "$fields=name&$expand=1&$sortby=name,-id&$limit=10&$offset=20"},
        {"limit 0", [](Q& q) { q.setPagingLimit(0); }, "$limit=0"},
        {"negative offset", [](Q& q) { q.setPagingOffset(-3); }, "$offset=-3"},
        {"empty field item", [](Q& q) { q.setFieldsFilter({"", "a"}); }, "$fields=,a"},
        {"field twice",
         [](Q& q) {
             // Adding appends and does not look for duplicates, so the same name twice is sent
             // twice.
             q.addToFieldsFilter("a");
             q.addToFieldsFilter("a");
         },
         "$fields=a,a"},
        {"no expand between",
         [](Q& q) {
             // $expand would stand between these two. Leaving it out must not leave an empty
             // parameter or a second "&" behind.
             q.setFieldsFilter({"a"});
             q.setPagingLimit(5);
         },
         "$fields=a&$limit=5"},
        {"empty uuid", [](Q& q) { q.setPagingOffsetUuid(std::string()); }, "$offset="},
        // Sort keys and uuids come from callers and servers: encoded like
        // fields, so they cannot add parameters or break the request line.
        {"sort key with blank", [](Q& q) { q.setSortbyFields({{Q::DESCENDING, "a b"}}); }, "$sortby=-a%20b"},
        {"sort key with ampersand", [](Q& q) { q.setSortbyFields({{Q::ASCENDING, "a&$limit=9"}}); },
         "$sortby=a%26%24limit%3D9"},
        {"uuid with slash", [](Q& q) {
             q.setFieldsFilter({"name"});
             q.setPagingOffsetUuid("x/y");
         },
         "$fields=name&$offset=x%2Fy"},
        {"uuid with CR LF", [](Q& q) { q.setPagingOffsetUuid("u\r\nHost: evil"); }, "$offset=u%0D%0AHost%3A%20evil"},
        {"plain uuid unchanged", [](Q& q) { q.setPagingOffsetUuid("3f2a9c1e-7b4d-4e8a-9c3b-2a1d0e5f6a7b"); },
         "$offset=3f2a9c1e-7b4d-4e8a-9c3b-2a1d0e5f6a7b"},
        {"unknown level cast", [](Q& q) { q.setExpandLevel(static_cast<Q::EXPAND_LEVEL>(9)); }, "$expand="},
    };
    for (const auto& c : cases) {
        // A new object for each row keeps options set by one case from leaking into the next.
        QueryOptions options;
        c.set(options);
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after
        // it.
        EXPECT_EQ(options.createQueryString(), c.expected) << c.name;
    }
}

// The number and the uuid are stored side by side, and precedence is decided only when the query
// is rendered. Setting one therefore never clears the other.
TEST(QueryOptionsTest, NumberAndUuidOffsetsAreIndependent) {
    QueryOptions options;
    options.setPagingOffset(5);
    options.setPagingOffsetUuid("u");
    EXPECT_TRUE(options.getPagingOffset().isSet());
    EXPECT_EQ(options.getPagingOffsetUuid().getValue(), "u");
    // Removing the number brings the uuid stored earlier back into the query: "$offset=u" instead
    // of "$offset=5".
    options.setPagingOffsetUnspecified();
    EXPECT_EQ(options.createQueryString(), "$offset=u");
    // An empty Optional passed to the setter means "no offset". It must not turn into a set value
    // such as 0, which would be rendered as "$offset=0".
    options.setPagingOffset(tolmutil::Optional<long>());
    EXPECT_FALSE(options.getPagingOffset().isSet());
}

// The getters that take an argument return it only while the option is unset.
TEST(QueryOptionsTest, DefaultsAndCopiesAreIndependent) {
    QueryOptions options;
    EXPECT_EQ(options.getPagingLimit(25), 25);
    // Zero is a real limit and not a marker for "unset", so the default of 25 no longer applies
    // from here on.
    options.setPagingLimit(0);
    EXPECT_EQ(options.getPagingLimit(25), 0);
    EXPECT_EQ(options.getPagingOffsetUuid("d"), "d");
    // The copy has its own values: 7 set on the copy leaves the 0 in the source.
    QueryOptions copy(options);
    copy.setPagingLimit(7);
    EXPECT_EQ(options.getPagingLimit(25), 0);
    // Without an argument the getter yields the Optional itself, which the setter accepts. Reading
    // a value and writing it back must keep it, here the 0.
    const auto own = options.getPagingLimit();
    options.setPagingLimit(own);
    EXPECT_EQ(options.getPagingLimit(1), 0);
}

// The filter's counterpart of QueryCase: add fills a fresh TolmFilter and expected is the rendered
// search string.
struct FilterCase {
    const char* name;
    std::function<void(TolmFilter&)> add;
    const char* expected;
};

TEST(TolmFilterTest, RendersPropertySearchInNameOrder) {
    // Numbers and bools are turned into text when added, doubles with six decimals. Lists are
    // joined with raw commas while commas inside a string item are encoded. An empty item in a
    // list of strings is dropped, unlike an empty item in the fields filter of QueryOptions, which
    // keeps its place as in "$fields=,a".
    const std::vector<FilterCase> cases = {
        {"string", [](TolmFilter& f) { f.add("type", "Clamp15"); }, "type=Clamp15"},
        {"encoded, ordered",
         [](TolmFilter& f) {
             // The output follows the property names and not the order of the calls: name is added
             // first, yet id is rendered first.
             f.add("name", std::string("a b"));
             f.add("id", "x/y");
         },
         "id=x%2Fy&name=a%20b"},
        {"bool and long",
         [](TolmFilter& f) {
             f.add("isLocked", true);
             f.add("stateOfLife", 3L);
         },
         "isLocked=true&stateOfLife=3"},
        {"double", [](TolmFilter& f) { f.add("ratio", 0.5); }, "ratio=0.500000"},
        {"longs", [](TolmFilter& f) { f.add("v", std::vector<long>{1, -2}); }, "v=1,-2"},
        {"bools", [](TolmFilter& f) { f.add("flags", std::vector<bool>{true, false}); }, "flags=true,false"},
        {"doubles", [](TolmFilter& f) { f.add("d", std::vector<double>{0.5, -1}); }, "d=0.500000,-1.000000"},
        {"strings", [](TolmFilter& f) { f.add("services", std::vector<std::string>{"a b", "", "c,d"}); },
         "services=a%20b,c%2Cd"},
        {"string clears mark",
         [](TolmFilter& f) {
             // The text of a bool can go out as it is, but a string has to be encoded. Replacing
             // the first by the second must also replace how the value is treated, or the slash
             // would reach the query raw instead of as %2F.
             f.add("uri", true);
             f.add("uri", "/a");
         },
         "uri=%2Fa"},
        {"replace",
         [](TolmFilter& f) {
             // A name holds one value. Adding it again replaces the value, and adding an equal
             // value changes nothing.
             f.add("id", "7");
             f.add("id", "7");
             f.add("id", "8");
         },
         "id=8"},
        {"string after long",
         [](TolmFilter& f) {
             f.add("n", 5L);
             f.add("n", 5L);
             f.add("n", "a&b");
         },
         "n=a%26b"},
        {"name encoded when value marked", [](TolmFilter& f) { f.add("a b", true); }, "a%20b=true"},
        {"empty value left out",
         [](TolmFilter& f) {
             // The whole pair disappears, so neither "name=" nor a stray "&" remains.
             f.add("name", std::string());
             f.add("id", "7");
         },
         "id=7"},
        {"empty list left out", [](TolmFilter& f) { f.add("v", std::vector<long>{}); }, ""},
        {"nothing", [](TolmFilter&) {}, ""},
    };
    for (const auto& c : cases) {
        TolmFilter filter;
        c.add(filter);
        EXPECT_EQ(filter.createPropertySearchString(), c.expected) << c.name;
    }
}

TEST(TolmFilterTest, EmptyValueIsLeftOutWithAWarningFromTheDefaultFactory) {
    // Stands before the filter, so that the capture is already in place for whatever the filter
    // logs.
    test::DefaultLogCapture defaults;
    TolmFilter filter;
    filter.add("name", std::string());
    EXPECT_EQ(filter.createPropertySearchString(), "");
    const auto lines = defaults.capture->lines();
    // ASSERT, because the checks below read lines[0], which must exist. Exactly one warning may
    // come from adding and rendering together.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].facility, "TolmFilter");
    EXPECT_EQ(lines[0].level, tolmutil::ILogger::Warning);
    // rfind with position 0 can match only at the start, which makes this a prefix test. What
    // follows the colon is left open.
    EXPECT_TRUE(lines[0].text.rfind("Jorrin/src/TolmFilter:", 0) == 0) << lines[0].text;
    EXPECT_NE(lines[0].text.find(" propertyValue for name is empty"), std::string::npos) << lines[0].text;
}

TEST(TolmFilterTest, RefusesEmptyNamesAndNullValuesUnchanged) {
    TolmFilter filter;
    filter.add("a", "1");
    // FAIL returns from the test, so it is reached only if add did not throw. An exception of
    // another type is not caught here and fails the test as well.
    try {
        filter.add("", "x");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "propertyName is empty or propertyValue is nullptr");
    }
    try {
        filter.add("b", static_cast<const char*>(nullptr));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "propertyName is empty or propertyValue is nullptr");
    }
    try {
        // The bool overload has no pointer to check, hence the shorter message.
        filter.add("", true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "propertyName is empty");
    }
    // Only "a" is left: a refused call must throw before it stores anything under "" or "b".
    EXPECT_EQ(filter.getFilterMap().size(), 1u);
}

std::shared_ptr<const tolmutil::JsonObject> json(const std::string& text) {
    return tolmutil::JsonFactory::createJsonParser()->parse(text)->getObject();
}

// A property passes when its text equals the filter's text, whatever the JSON type. The long 5
// matches the string "5", but the filter value 2.0 is held as "2.000000" and does not match the
// integer 2. A list matches a string such as "1,2" but not a JSON array, and null counts as empty
// text.
TEST(TolmFilterTest, PassesFilterComparesTexts) {
    struct Case {
        const char* name;
        std::function<void(TolmFilter&)> add;
        const char* object;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"empty filter", [](TolmFilter&) {}, "{}", true},
        {"string", [](TolmFilter& f) { f.add("type", "Clamp15"); }, R"({"type":"Clamp15"})", true},
        {"missing name", [](TolmFilter& f) {
             // Every entry of the filter has to match: "a" does, but the object has no "b", so the
             // result is false.
             f.add("a", "1");
             f.add("b", "2");
         },
         R"({"a":"1"})", false},
        {"string 5 against long 5", [](TolmFilter& f) { f.add("x", 5L); }, R"({"x":"5"})", true},
        {"bool against string", [](TolmFilter& f) { f.add("x", "true"); }, R"({"x":true})", true},
        {"double against long", [](TolmFilter& f) { f.add("x", 2L); }, R"({"x":2.0})", false},
        {"int against double", [](TolmFilter& f) { f.add("x", 2.0); }, R"({"x":2})", false},
        {"huge unsigned", [](TolmFilter& f) { f.add("x", "18446744073709551615"); }, R"({"x":18446744073709551615})",
         true},
        {"null against empty", [](TolmFilter& f) { f.add("x", std::string()); }, R"({"x":null})", true},
        {"array against list", [](TolmFilter& f) { f.add("x", std::vector<long>{1, 2}); }, R"({"x":[1,2]})", false},
        {"string against list", [](TolmFilter& f) { f.add("x", std::vector<long>{1, 2}); }, R"({"x":"1,2"})", true},
        {"object against text", [](TolmFilter& f) { f.add("x", "a"); }, R"({"x":{}})", false},
        // Text lists are held URL-encoded for the request; the received
        // value is raw.
        {"text list", [](TolmFilter& f) { f.add("x", std::vector<std::string>{"a b", "c/d"}); }, R"({"x":"a b,c/d"})",
         true},
        {"text list against its encoding",
         [](TolmFilter& f) { f.add("x", std::vector<std::string>{"a b"}); }, R"({"x":"a%20b"})", false},
    };
    for (const auto& c : cases) {
        TolmFilter filter;
        c.add(filter);
        EXPECT_EQ(filter.passesFilter(json(c.object)), c.passes) << c.name;
    }
    // With nothing to compare, the filter passes before it needs an object, so even a null one is
    // accepted.
    TolmFilter empty;
    EXPECT_TRUE(empty.passesFilter(nullptr));
}

}  // namespace
}  // namespace tolm
