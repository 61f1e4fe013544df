// Typed values and attributes of the generic data model: what each value
// class reports, its JSON and generic forms, copying between classes,
// comparison within and across classes, and attribute copies.

#include "Ornal/Data/Attribute.h"
#include "Ornal/Data/AttributeValue.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Ornal::Data;
using Text = AttributeValueStringable<std::string>;
using Uri = AttributeValueStringable<Poco::URI>;
using Uuid = AttributeValueStringable<Poco::UUID>;

const std::string kUuidText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Going through the stringifier lets scalars, quoted texts and arrays be compared as one exact
// JSON text, including the escapes.
std::string jsonText(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    return out.str();
}

TEST(AttributeValueTest, EachClassReportsItsHeldTypeAndRendersItsJsonAndGenericForms) {
    // The value is held through its base class, so each check below goes through the common
    // interface. The type_info references stay valid because such objects live until the program
    // ends.
    struct Case {
        const char* label;
        std::shared_ptr<AttributeValueBase> value;
        const std::type_info& type;
        bool isArray;
        std::string json;
        // The type inside the generic form may differ from the held type: URIs and UUIDs become
        // strings, and arrays become vectors of Var.
        const std::type_info& genericType;
    };
    // The unsigned row uses the largest 64-bit value, which a detour through a signed long or a
    // double would not preserve. The UUID row is given in upper case and must come out in lower
    // case.
    const std::vector<Case> cases = {
        {"integer", std::make_shared<AttributeValueInteger>(-5L), typeid(long), false, "-5", typeid(long)},
        {"unsigned", std::make_shared<AttributeValueIntegerUnsigned>(18446744073709551615UL), typeid(unsigned long),
         false, "18446744073709551615", typeid(unsigned long)},
        {"number", std::make_shared<AttributeValueNumber>(1.5), typeid(double), false, "1.5", typeid(double)},
        {"boolean", std::make_shared<AttributeValueBoolean>(true), typeid(bool), false, "true", typeid(bool)},
        {"text", std::make_shared<Text>(std::string("a\"b")), typeid(std::string), false, R"("a\"b")",
         typeid(std::string)},
        {"uri", std::make_shared<Uri>(Poco::URI("http://h/x/a?q=1")), typeid(Poco::URI), false,
         R"("http://h/x/a?q=1")", typeid(std::string)},
        {"uuid from upper case", std::make_shared<Uuid>(Poco::UUID("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")),
         typeid(Poco::UUID), false, "\"" + kUuidText + "\"", typeid(std::string)},
        {"integer array", std::make_shared<AttributeValueArray<AttributeValueInteger>>(
                              std::vector<AttributeValueInteger>{AttributeValueInteger(1L), AttributeValueInteger(2L)}),
         typeid(std::vector<AttributeValueInteger>), true, "[1,2]", typeid(std::vector<Poco::Dynamic::Var>)},
        {"text array", std::make_shared<AttributeValueArray<Text>>(std::vector<std::string>{"a", "b"}),
         typeid(std::vector<Text>), true, R"(["a","b"])", typeid(std::vector<Poco::Dynamic::Var>)},
        {"uuid array",
         std::make_shared<AttributeValueArray<Uuid>>(std::vector<Uuid>{Uuid(Poco::UUID(kUuidText))}),
         typeid(std::vector<Uuid>), true, "[\"" + kUuidText + "\"]", typeid(std::vector<Poco::Dynamic::Var>)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.type, c.value->type());
        EXPECT_EQ(c.isArray, c.value->isArray());
        EXPECT_FALSE(c.value->isXObjReference());
        EXPECT_EQ(c.json, jsonText(c.value->toJSON(0)));
        EXPECT_EQ(c.json, jsonText(c.value->toJSON(-1))) << "the level plays no part here";
        EXPECT_EQ(c.genericType, c.value->asGeneric().type());
    }
}

TEST(AttributeValueTest, TextFormsAreCanonicalAndArraysOfUrisAndUuidsKeepNativeGenericElements) {
    // Built from upper case, so the lower-case results show that the text is made from the parsed
    // UUID and is not the input kept as it was.
    const Uuid uuid(Poco::UUID("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    EXPECT_EQ(kUuidText, uuid.toString());
    EXPECT_EQ(kUuidText, uuid.asGeneric().extract<std::string>());
    EXPECT_EQ("http://h/x?q=1", Uri(Poco::URI("http://h/x?q=1")).toString());

    const AttributeValueArray<Uri> uris(std::vector<Uri>{Uri(Poco::URI("/s/r/x"))});
    const auto generic = uris.asGeneric().extract<std::vector<Poco::Dynamic::Var>>();
    ASSERT_EQ(1u, generic.size());
    // Inside an array the element stays a Poco::URI, whereas a single Uri value turns into a
    // string in its generic form. Callers that extract elements must ask for the native type.
    EXPECT_EQ(typeid(Poco::URI), generic[0].type());
    const AttributeValueArray<Uuid> uuids(std::vector<Uuid>{uuid});
    EXPECT_EQ(typeid(Poco::UUID), uuids.asGeneric().extract<std::vector<Poco::Dynamic::Var>>()[0].type());
}

TEST(AttributeValueTest, SetValueCopiesOnlyBetweenValuesOfTheSameClass) {
    AttributeValueInteger integer(5L);
    const AttributeValueNumber number(5.0);
    // There is no numeric conversion: a double is refused even when it would fit the integer
    // exactly, and the target keeps its value.
    EXPECT_FALSE(integer.setValue(number));
    EXPECT_EQ(5L, integer.getValue());
    EXPECT_TRUE(integer.setValue(AttributeValueInteger(7L)));
    EXPECT_EQ(7L, integer.getValue());

    Uri uri(Poco::URI("/a/b"));
    // The text would parse as a URI, but the value class decides, not the content.
    EXPECT_FALSE(uri.setValue(Text("/c/d")));
    EXPECT_EQ("/a/b", uri.toString());

    AttributeValueArray<Text> array(std::vector<std::string>{"a", "b", "c"});
    // The new content replaces the old one as a whole: three elements become one, and nothing is
    // merged or appended.
    EXPECT_TRUE(array.setValue(AttributeValueArray<Text>(std::vector<std::string>{"x"})));
    EXPECT_EQ(std::vector<std::string>{"x"}, array.simplify());
    // Even an empty array is refused when its element class differs, so the target is not cleared.
    EXPECT_FALSE(array.setValue(AttributeValueArray<Uri>(std::vector<Uri>{})));
    EXPECT_EQ(std::vector<std::string>{"x"}, array.simplify());
}

// Within one class the order is native: 9 comes before 10. Across classes the texts are compared,
// so the integer 10 comes before the text "9" because '1' sorts before '9'.
TEST(AttributeValueTest, ValuesOfOneClassCompareNativelyAndOtherPairsByTheirGenericForms) {
    using Texts = AttributeValueArray<Text>;
    struct Case {
        const char* label;
        std::shared_ptr<AttributeValueBase> a;
        std::shared_ptr<AttributeValueBase> b;
        int expected;
    };
    const std::vector<Case> cases = {
        {"integers", std::make_shared<AttributeValueInteger>(9L), std::make_shared<AttributeValueInteger>(10L), -1},
        {"negative integers", std::make_shared<AttributeValueInteger>(-1L),
         std::make_shared<AttributeValueInteger>(-2L), 1},
        {"booleans", std::make_shared<AttributeValueBoolean>(false), std::make_shared<AttributeValueBoolean>(true),
         -1},
        {"numbers", std::make_shared<AttributeValueNumber>(2.5), std::make_shared<AttributeValueNumber>(2.5), 0},
        {"texts by bytes", std::make_shared<Text>(std::string("B")), std::make_shared<Text>(std::string("a")), -1},
        {"text prefix first", std::make_shared<Text>(std::string("ab")), std::make_shared<Text>(std::string("abc")),
         -1},
        {"high bytes after ascii", std::make_shared<Text>(std::string("\xc3\xa4")),
         std::make_shared<Text>(std::string("z")), 1},
        {"uris by path only", std::make_shared<Uri>(Poco::URI("http://one/x/a?q=1")),
         std::make_shared<Uri>(Poco::URI("https://two:8/x/a#f")), 0},
        {"uri paths", std::make_shared<Uri>(Poco::URI("http://z/x/a")), std::make_shared<Uri>(Poco::URI("http://a/x/b")),
         -1},
        {"uuids", std::make_shared<Uuid>(Poco::UUID(kUuidText)),
         std::make_shared<Uuid>(Poco::UUID("6ba7b811-9dad-11d1-80b4-00c04fd430c8")), -1},
        {"equal uuids", std::make_shared<Uuid>(Poco::UUID(kUuidText)), std::make_shared<Uuid>(Poco::UUID(kUuidText)),
         0},
        {"array prefix first", std::make_shared<Texts>(std::vector<std::string>{"a"}),
         std::make_shared<Texts>(std::vector<std::string>{"a", "b"}), -1},
        {"array element decides", std::make_shared<Texts>(std::vector<std::string>{"b"}),
         std::make_shared<Texts>(std::vector<std::string>{"a", "b"}), 1},
        // Across classes the generic forms compare as texts: "5" against "5".
        {"integer against number", std::make_shared<AttributeValueInteger>(5L),
         std::make_shared<AttributeValueNumber>(5.0), 0},
        {"integer against text", std::make_shared<AttributeValueInteger>(10L),
         std::make_shared<Text>(std::string("9")), -1},
        {"text against uuid", std::make_shared<Text>(std::string("6ba7b80")),
         std::make_shared<Uuid>(Poco::UUID(kUuidText)), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.expected, c.a->compare(*c.b));
        // Swapping the sides must flip the sign exactly. This works because compare returns -1, 0
        // or 1 and not just some negative or positive number.
        EXPECT_EQ(-c.expected, c.b->compare(*c.a));
    }
}

TEST(AttributeValueTest, ArraysHandOutPointersIntoTheirOwnStorage) {
    AttributeValueArray<AttributeValueInteger> array(
        std::vector<AttributeValueInteger>{AttributeValueInteger(1L), AttributeValueInteger(2L)});
    // The pointers refer to elements inside the array, so they are good only while the array lives
    // and keeps its storage.
    const auto pointers = array.getValueArray();
    ASSERT_EQ(2u, pointers.size());
    EXPECT_EQ(2u, array.size());
    // Writing through the pointer changes the array itself, which the next line reads back as 20.
    EXPECT_TRUE(pointers[1]->setValue(AttributeValueInteger(20L)));
    EXPECT_EQ(20L, array.getValue()[1].getValue());
    const auto& constArray = array;
    // The const overload must hand out the same addresses, not pointers to temporary copies.
    EXPECT_EQ(pointers[0], constArray.getValueArray()[0]);

    EXPECT_TRUE(AttributeValueArray<Text>(std::vector<std::string>{}).simplify().empty());
}

TEST(AttributeValueTest, AttributesCopyTheirValueForANewOwnerAndRefuseToCopyWithoutOne) {
    const Attribute<Text> named(7, "color", Text(std::string("red")));
    // copy() returns a raw pointer that the caller has to delete, and it puts the copy under the
    // owner id passed in: 9 here, while the source stays with 7.
    std::unique_ptr<AttributeBase> copied(named.copy(9));
    EXPECT_EQ(9, copied->getOwnerId());
    EXPECT_EQ("color", copied->getName());
    EXPECT_EQ(typeid(std::string), copied->type());
    ASSERT_NE(nullptr, copied->getValueBase());
    // Different addresses with an equal comparison mean a deep copy: the two attributes do not
    // share one value object.
    EXPECT_NE(named.getValueBase(), copied->getValueBase());
    EXPECT_EQ(0, copied->getValueBase()->compare(*named.getValueBase()));

    const Attribute<Uuid> unset(7, "x", std::unique_ptr<Uuid>());
    EXPECT_EQ(typeid(Poco::UUID), unset.type()) << "the type is known without a value";
    EXPECT_FALSE(unset.isXObjReference());
    EXPECT_FALSE(unset.isArray());
    try {
        // If copy() returned, the unique_ptr would free the result and FAIL would end the test.
        // The expected path skips both and checks that the message names the attribute.
        std::unique_ptr<AttributeBase> never(unset.copy(1));
        FAIL() << "copied an attribute without value";
    } catch (const Poco::InvalidAccessException& e) {
        EXPECT_EQ("attribute x is not set", e.message());
    }
    // Being an array is a property of the value class as well, so it is answered without a value.
    const Attribute<AttributeValueArray<Text>> list(1, "l", std::unique_ptr<AttributeValueArray<Text>>());
    EXPECT_TRUE(list.isArray());
    EXPECT_FALSE(list.isXObjReference());
}

}  // namespace
