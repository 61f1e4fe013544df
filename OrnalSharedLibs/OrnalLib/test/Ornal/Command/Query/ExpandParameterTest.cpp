// Expansion: levels from "$expand", cutting rendered objects to a level or
// to named members, and that nested values shared with the input are copied
// before they are cut.

#include "Ornal/Command/Query/ExpandParameter.h"

#include "Ornal/Data/AttributeValueObject.h"

#include "Ornal/Command/JsonTestSupport.h"
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Ornal::Command::LevelExpansion;
using Ornal::Command::PropertyExpansion;

using ornal_test::jsonObject;
using ornal_test::jsonText;

// Depth 0 holds one object at depth 1 and an array of objects at depth 1;
// the nesting goes down to depth 4.
const char* const kNested = R"({"id":"0","x":0,
  "child":{"id":"1","name":"c1","x":1,"child":{"id":"2","x":2,"child":{"id":"3","x":3,"child":{"id":"4","x":4}}}},
  "list":[{"id":"1a","x":1,"child":{"id":"2a","x":2}}],
  "numbers":[1,2]})";

// Text that is no level from 0 to 3 mostly falls back to level 0 and stays valid: "4", "x" and
// "1,0" all do. Of these cases only the negative number is marked invalid, and its level reads 0
// too.
TEST(ExpandParameterTest, LevelsComeFromNumbersZeroToThree) {
    struct Case {
        const char* text;
        bool valid;
        unsigned level;
    };
    const Case cases[] = {{"0", true, 0}, {"2", true, 2}, {"3", true, 3}, {"4", true, 0},
                          {"-1", false, 0}, {"x", true, 0}, {"1,0", true, 0}};
    for (const Case& c : cases) {
        const LevelExpansion expansion(c.text);
        EXPECT_EQ(c.valid, expansion.isValid()) << c.text;
        EXPECT_EQ(c.level, expansion.getLevel()) << c.text;
    }
    LevelExpansion lowered("3");
    lowered.setLevelExpansion(0);
    EXPECT_EQ(0u, lowered.getLevel());
    // Names are trimmed and empty entries dropped, so ",  a ,,b " gives just a and b. A list with
    // nothing but a comma is still valid.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), PropertyExpansion(",  a ,,b ").getFieldsExpansion());
    EXPECT_TRUE(PropertyExpansion(",").isValid());
}

TEST(ExpandParameterTest, ALevelKeepsObjectsDownToItsDepthAndIdentitiesOneBelow) {
    struct Case {
        const char* level;
        const char* expected;
    };
    // At level 0 the object at depth 1 shrinks to its id and name, while the outer x and the plain
    // numbers stay. At level 1 it keeps x and its own child shrinks to id 2. At level 2 the list's
    // chain ends at depth 2, so 2a keeps its x. Members appear in alphabetical order because
    // Poco's object sorts its keys by default.
    const Case cases[] = {
        {"0", R"({"child":{"id":"1","name":"c1"},"id":"0","list":[{"id":"1a"}],"numbers":[1,2],"x":0})"},
        {"1", R"({"child":{"child":{"id":"2"},"id":"1","name":"c1","x":1},"id":"0","list":[{"child":{"id":"2a"},"id":"1a","x":1}],"numbers":[1,2],"x":0})"},
        {"2",
         R"({"child":{"child":{"child":{"id":"3"},"id":"2","x":2},"id":"1","name":"c1","x":1},"id":"0","list":[{"child":{"id":"2a","x":2},"id":"1a","x":1}],"numbers":[1,2],"x":0})"},
    };
    for (const Case& c : cases) {
        auto input = jsonObject(kNested);
        const std::string before = jsonText(*input);
        const auto nested = input->getObject("child");
        const std::string nestedBefore = jsonText(*nested);
        // Copying a Poco object copies only its members. The nested objects are held by shared
        // pointers, so output and input point to the same ones until apply() replaces them.
        Poco::JSON::Object output(*input);
        LevelExpansion(c.level).apply(output);
        EXPECT_EQ(c.expected, jsonText(output)) << c.level;
        EXPECT_EQ(before, jsonText(*input)) << "the shared nested objects are copied before they are cut";
        EXPECT_EQ(nestedBefore, jsonText(*nested));
    }
}

TEST(ExpandParameterTest, NamedPropertiesExpandOneLevelAndOthersShowTheirIdentity) {
    auto input = jsonObject(kNested);
    Poco::JSON::Object output(*input);
    // The list is not named, so its entry is cut to the id. Naming x changes nothing, since it is
    // a plain number. The expanded child keeps its x, but its own child is cut.
    PropertyExpansion("child,x").apply(output);
    EXPECT_EQ(R"({"child":{"child":{"id":"2"},"id":"1","name":"c1","x":1},"id":"0","list":[{"id":"1a"}],"numbers":[1,2],"x":0})",
              jsonText(output));

    Poco::JSON::Object none(*input);
    // No names at all gives the same result as level 0.
    PropertyExpansion("").apply(none);
    EXPECT_EQ(R"({"child":{"id":"1","name":"c1"},"id":"0","list":[{"id":"1a"}],"numbers":[1,2],"x":0})", jsonText(none));

    Poco::JSON::Object byValue;
    Poco::JSON::Object inner;
    inner.set("deep", 1);
    // This stores the object itself and not a shared pointer to it, which is a different type
    // inside the Var.
    byValue.set("held", inner);
    PropertyExpansion("").apply(byValue);
    EXPECT_EQ(R"({"held":{"deep":1}})", jsonText(byValue)) << "objects held by value are left alone";
}

// One null in a list must not fail the whole answer: it is rendered as it
// is, and the objects around it are expanded.
TEST(ExpandParameterTest, AnArrayOfObjectsWithANullExpandsTheObjectsAndKeepsTheNull) {
    // The null sits between two objects, so the test also shows that the work goes on after it and
    // that the positions are kept.
    auto input = jsonObject(R"({"list":[{"id":"1","x":{"y":1}},null,{"id":"2","x":{"y":2}}]})");
    Poco::JSON::Object output(*input);
    ASSERT_NO_THROW(LevelExpansion("0").apply(output));
    const Poco::JSON::Array::Ptr list = output.getArray("list");
    ASSERT_TRUE(list);
    ASSERT_EQ(3u, list->size());
    EXPECT_TRUE(list->isNull(1));
    for (unsigned i : {0u, 2u}) {
        ASSERT_TRUE(list->getObject(i)) << i;
        EXPECT_FALSE(list->getObject(i)->has("x")) << i;
    }
}

// Here apply() takes a data object and returns its rendered form, so nothing has to be copied by
// the caller.
TEST(ExpandParameterTest, DataObjectsAreRenderedWithTheLevelOrTheNames) {
    using namespace Ornal::Data;
    const std::string id = "00000000-0000-0000-0000-000000000001";
    GenericObject<XObjectBase> child("child", Poco::UUID(id), Poco::URI("/s/r/" + id), -1);
    child.getAttributeContainer().setValue("x", AttributeValueInteger(1L));
    GenericObject<XObjectBase> object("o", Poco::UUID(id), Poco::URI("/s/r/" + id), -1);
    object.getAttributeContainer().setValue("child", AttributeValueXObject(child));
    // Cut down, the child renders with three members. Its one attribute, x, is the fourth, and it
    // appears once the level reaches 1 or the child is named.
    EXPECT_EQ(3u, LevelExpansion("0").apply(object)->getObject("child")->size());
    EXPECT_EQ(4u, LevelExpansion("1").apply(object)->getObject("child")->size());
    EXPECT_EQ(4u, PropertyExpansion("child").apply(object)->getObject("child")->size());
}

}  // namespace
