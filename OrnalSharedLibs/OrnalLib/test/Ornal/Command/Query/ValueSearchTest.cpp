// Value searches: alternatives and wildcards, literal reading of every other
// character, linear matching time on hostile patterns, free-text and
// attribute matching of JSON values and typed values, and JSON null.

#include "Ornal/Command/Query/AnyValueSearch.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"

#include "Ornal/Data/AttributeValueObject.h"

#include "Ornal/Command/JsonTestSupport.h"
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Ornal::Command::AbstractValueSearch;
using Ornal::Command::AnyValueSearch;
using Ornal::Command::AttributeValueSearch;

using ornal_test::jsonValue;

// The tests give query texts to the free-text search and the attribute search and compare their
// verdicts on plain strings, JSON values and typed values. Both searches split the query at commas
// and treat "%" as the wildcard, so on plain strings they must agree. They differ in how they take
// structured values apart: free text looks at members and elements, while an attribute search
// reduces an object to its id. A query that is too long makes a search invalid, and it then
// matches nothing.
TEST(ValueSearchTest, AlternativesAreSplitTrimmedAndEmptyOnesDropped) {
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), AbstractValueSearch::splitValues("a, b ,,c"));
    EXPECT_TRUE(AbstractValueSearch::splitValues(" , ,").empty());
    EXPECT_TRUE(AbstractValueSearch::splitValues("").empty());
}

TEST(ValueSearchTest, TextsMatchAnAlternativeAsAWholeWithWildcardsAndEverythingElseLiteral) {
    struct Case {
        std::string query;
        std::string text;
        bool matches;
    };
    // A wildcard may stand for no characters, so "abc%" matches "abc", yet "%" alone does not
    // match empty text. The query is not percent-decoded: "50%25" means 50, anything, 25. Literal
    // parts cannot share characters, so "a%a" needs two of them. A wildcard also spans line
    // breaks, and a trailing line break is not ignored. Texts with a null character are built with
    // an explicit length, or they would end at it.
    const std::vector<Case> cases = {
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"abc", "ABC", false},
        {"abc%", "abcd", true},
        {"abc%", "abc", true},
        {"%b%", "xbx", true},
        {"%b%", "b", true},
        {"%b%", "xyz", false},
        {"a,b", "b", true},
        {"a,b", "a,b", false},
        {"50%25", "5025", true},
        {"50%25", "50x25", true},
        {"50%25", "50x", false},
        {"%", "anything", true},
        {"%", "", false},
        {"%%%", "x", true},
        // Pattern syntax in client text is literal.
        {"1.5", "1x5", false},
        {"1.5", "1.5", true},
        {"a+", "aa", false},
        {"a+", "a+", true},
        {"(x", "(x", true},
        {"[a-z]", "b", false},
        {"a|b", "a", false},
        {"a|b", "a|b", true},
        {"^x$", "^x$", true},
        {"\\d", "\\d", true},
        {"\\d", "1", false},
        {"\\E.*\\Q", "\\E.*\\Q", true},
        {"a%b%c", "aXbYc", true},
        {"a%b%c", "acb", false},
        {"a%a", "a", false},
        {"a%a", "aa", true},
        {"%ab%ab%", "xabyab", true},
        {"%ab%ab%", "xaby", false},
        {"%line", "first\nline", true},
        {"line", "line\n", false},
        {"\xc3\xa4%", "\xc3\xa4rger", true},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
        {std::string("a\0b", 3), "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query + " ~ " + c.text);
        const AnyValueSearch search(c.query);
        ASSERT_TRUE(search.isValid());
        EXPECT_EQ(c.matches, search.match(c.text));
        // The attribute name plays no part in matching a value; it can be any text here.
        const AttributeValueSearch attribute("name", c.query);
        EXPECT_EQ(c.matches, attribute.match(c.text));
    }
    EXPECT_FALSE(AnyValueSearch("").match("x")) << "no alternative matches nothing";
    // The blank alternatives are dropped before matching, so not even empty text finds a partner.
    EXPECT_FALSE(AnyValueSearch(" , ").match(""));
}

TEST(ValueSearchTest, HostilePatternsMatchInLinearTimeAndOverlongValuesAreRefused) {
    // The pattern ends in a letter that the text does not contain. A match can therefore fail only
    // at the very end, which makes a backtracking matcher try every way of placing the wildcards.
    const std::string pattern = "%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%b";
    const std::string text(4000, 'a');
    const AnyValueSearch search(pattern);
    // The search is built before the clock starts, so the time covers matching alone.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(search.match(text));
    }
    // Backtracking over 25 wildcards would take far longer than the age of
    // the universe; linear matching takes microseconds. The bound is loose
    // for loaded and sanitizer builds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // The maximum length is still allowed; one character more is refused, and such a search does
    // not match even a text equal to its query.
    const std::string longest(AbstractValueSearch::MAX_QUERY_VALUE_LENGTH, 'x');
    EXPECT_TRUE(AnyValueSearch(longest).isValid());
    const AnyValueSearch tooLong(longest + "x");
    EXPECT_FALSE(tooLong.isValid());
    EXPECT_FALSE(tooLong.match(longest + "x"));
    // Wildcards count towards the length like other characters.
    EXPECT_FALSE(AttributeValueSearch("a", longest + "%").isValid());
    // The caller owns the returned expression, so the delete would free it if the call did not
    // throw. The first alternative alone has a valid length; it is both together that exceed the
    // limit.
    EXPECT_THROW(delete AbstractValueSearch::createRegEx(std::vector<std::string>{longest, "y"}),
                 Poco::InvalidArgumentException);
}

TEST(ValueSearchTest, FreeTextLooksOneLevelIntoObjectsAndArraysAndNeverAtNull) {
    const AnyValueSearch search("red");
    struct Case {
        const char* value;
        bool matches;
    };
    // The search looks at the direct members of an object, at the elements of an array, and at the
    // members of objects in that array. A further object or array below those is not opened. A
    // null is passed over without ending the search, so "red" is still found after it.
    const Case cases[] = {
        {R"("red")", true},
        {R"({"color":"red"})", true},
        {R"({"inner":{"color":"red"}})", false},
        {R"(["blue","red"])", true},
        {R"([{"color":"red"}])", true},
        {R"([["red"]])", false},
        {R"([{"inner":{"color":"red"}}])", false},
        {"null", false},
        {R"({"a":null,"b":"red"})", true},
        {R"([null,"red"])", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matches, search.match(jsonValue(c.value))) << c.value;
    }
    // Numbers and booleans are compared through their text form.
    EXPECT_TRUE(AnyValueSearch("12").match(jsonValue("12")));
    EXPECT_TRUE(AnyValueSearch("true").match(jsonValue("true")));
    EXPECT_TRUE(AnyValueSearch("1.5").match(jsonValue("1.5")));
}

TEST(ValueSearchTest, AttributeSearchesMatchObjectsByIdArraysByElementAndNumbersByValue) {
    struct Case {
        const char* query;
        const char* value;
        bool matches;
    };
    // An object is represented by its id alone: 42 matches, the name "x" does not, and with a
    // missing or null id not even "%" matches. The alternative "2" matches 2.0 by value, while
    // "1%" works on the text of 1.5. A boolean matches as the word "true", not as 1.
    const Case cases[] = {
        {"red", R"(["blue","red"])", true},
        {"red", R"([["red"]])", false},
        {"42", R"({"id":42,"name":"x"})", true},
        {"x", R"({"id":42,"name":"x"})", false},
        {"%", R"({"name":"x"})", false},
        {"%", R"({"id":null})", false},
        {"1.5", "1.5", true},
        {"1.5", "1", false},
        {"1.5,2", "2.0", true},
        {"abc", "0.0", true},
        {"1%", "1.5", true},
        {"true", "true", true},
        {"1", "true", false},
        {"-3", "-3", true},
        {"red", "null", false},
        {"%", "null", false},
        {"red", R"([null,"red"])", true},
    };
    for (const Case& c : cases) {
        const AttributeValueSearch search("a", c.query);
        EXPECT_EQ(c.matches, search.match(jsonValue(c.value))) << c.query << " ~ " << c.value;
    }
    EXPECT_EQ("color", AttributeValueSearch("color", "red").getAttributeName());
    // The query comes back as it was written, with its blank, not as the split and trimmed
    // alternatives.
    EXPECT_EQ("red, blue", AttributeValueSearch("color", "red, blue").getQueryValue());
}

TEST(ValueSearchTest, TypedValuesAreMatchedLikeTheirJsonForms) {
    using namespace Ornal::Data;
    using Text = AttributeValueStringable<std::string>;
    const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    GenericObject<XObjectBase> object("owner", Poco::UUID(id), Poco::URI("/s/r/" + id), -1);
    // The color is set before the reference is made, so the reference can find it whether it
    // copies the object or points to it.
    object.getAttributeContainer().setValue("color", Text("red"));
    const AttributeValueXObject reference(object);
    const AttributeValueArray<Text> colors(std::vector<std::string>{"blue", "red"});
    const AttributeValueXObjectArray references(std::vector<AttributeValueXObject>{reference});

    EXPECT_TRUE(AttributeValueSearch("a", "6ba7%").match(reference)) << "a reference matches by its id";
    // The color belongs to the referenced object, and an attribute search does not look past the
    // id.
    EXPECT_FALSE(AttributeValueSearch("a", "red").match(reference));
    EXPECT_TRUE(AnyValueSearch("red").match(reference)) << "free text looks at the referenced values";
    // Arrays of references follow the rules of a single reference for each element: values for
    // free text, the id for attributes.
    EXPECT_TRUE(AnyValueSearch("red").match(references));
    EXPECT_TRUE(AttributeValueSearch("a", id).match(references));
    EXPECT_TRUE(AttributeValueSearch("a", "red").match(colors));
    EXPECT_TRUE(AnyValueSearch("blue").match(colors));
    EXPECT_TRUE(AttributeValueSearch("a", "1.5").match(AttributeValueNumber(1.5)));
    EXPECT_TRUE(AttributeValueSearch("a", "7").match(AttributeValueInteger(7L)));
    // A typed UUID is found by its usual text form, as it would be in JSON.
    EXPECT_TRUE(AnyValueSearch(id).match(AttributeValueStringable<Poco::UUID>(Poco::UUID(id))));
}

}  // namespace
