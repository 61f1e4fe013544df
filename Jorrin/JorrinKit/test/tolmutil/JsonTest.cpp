/*
 * Pins down the JSON interfaces as a caller meets them: what the parser accepts, which kind a
 * number takes, how getters convert or fail, and when two handles share one value. The tests build
 * values through JsonFactory or by parsing literals, then compare a getter's answer, the text from
 * stringify or the message of the exception thrown. Turning an expected exception into a string
 * lets a single table hold both successes and failures.
 */
#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/PocoJsonArray.h"
#include "tolmutil/PocoJsonObject.h"

using tolmutil::JsonArray;
using tolmutil::JsonException;
using tolmutil::JsonFactory;
using tolmutil::JsonObject;

namespace {

// The text of the JsonException that call throws, or "" when it returns.
std::string failureOf(const std::function<void()>& call)
{
    // Only JsonException is caught. Any other exception leaves this function, which is why the
    // cases that expect a Poco exception use EXPECT_THROW instead.
    try {
        call();
    } catch (const JsonException& e) {
        return e.what();
    }
    return "";
}

std::shared_ptr<JsonObject> parseObject(const std::string& text)
{
    // The parser and the document are temporaries that are gone after this statement, so the
    // returned handle has to keep the value alive by itself. A root of another kind makes
    // getObject throw.
    return JsonFactory::createJsonParser()->parse(text)->getObject();
}

std::shared_ptr<JsonArray> parseArray(const std::string& text)
{
    return JsonFactory::createJsonParser()->parse(text)->getArray();
}

template <typename Value>
std::string stringified(const Value& value)
{
    // Only the stream is passed, so the tests see the default layout, which is compact.
    std::ostringstream out;
    value.stringify(out);
    return out.str();
}

// Every kind once, under the key of its name, for the tables below.
const char* const ALL_KINDS = R"({"null":null,"true":true,"false":false,"int":-5,"zero":0,)"
                              R"("big":9223372036854775808,"double":1.9,"negdouble":-1.9,"string":"x",)"
                              R"("digits":"12","array":[1],"object":{"a":1}})";

}  // namespace

TEST(JsonParserTest, AcceptsExactlyOneValueAndRefusesEverythingElseWithOneText)
{
    // The two flags are the expected answers of isObject and isArray. Both are false for a lone
    // scalar, which is still a complete document.
    struct Case {
        const char* text;
        bool object;
        bool array;
    };
    const std::vector<Case> accepted = {
        {"{}", true, false},          {" \t\r\n{ } \n", true, false}, {"[1,{}]", false, true},
        {"1", false, false},          {"\"text\"", false, false},      {"null", false, false},
        {"true", false, false},       {"-0.5e3", false, false},        {"[[[]]]", false, true},
    };
    for (const Case& c : accepted) {
        auto document = JsonFactory::createJsonParser()->parse(std::string(c.text));
        EXPECT_EQ(document->isObject(), c.object) << c.text;
        EXPECT_EQ(document->isArray(), c.array) << c.text;
    }
    // Not all of these are syntax errors: 1e400 is beyond the range of a double,
    // -9223372036854775809 is one below the smallest signed 64-bit integer, and the 200 nested
    // arrays are refused although every bracket is matched. Entries such as {} followed by stray
    // bytes check that the input is still examined after a complete value.
    const std::vector<std::string> refused = {
        "{} {}", "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{'a':1}", "01", "1.", ".5", "NaN", "Infinity",
        "[1]x", "\"\\x\"", "\"\t\"", "\"\\ud800\"", "\"\xff\"", "\xef\xbb\xbf{}", "123456789012345678901234567890",
        "1e400", "-9223372036854775809", "{\"a\" 1}", "[1 2]", "nul", "/* c */ {}",
        std::string(200, '[') + std::string(200, ']'), "[[]]\xff", "{}\xff\xff", "4.17\xff", "\xff",
    };
    for (const std::string& text : refused) {
        // Syntax and range errors share this text, so a caller cannot tell them apart by the
        // message.
        EXPECT_EQ(failureOf([&] { JsonFactory::createJsonParser()->parse(text); }), "Poco Json parser error") << text;
    }
}

TEST(JsonParserTest, StreamFormReadsToTheEnd)
{
    // The blank after the object must not be taken for the start of a second value.
    std::istringstream good(R"({"a":[1,2]} )");
    EXPECT_EQ(JsonFactory::createJsonParser()->parse(good)->getObject()->getArray("a")->size(), 2u);
    // A newline does not separate documents: reading goes on after the first object, and the
    // second one makes the whole input invalid.
    std::istringstream twoObjects("{}\n{}");
    EXPECT_EQ(failureOf([&] { JsonFactory::createJsonParser()->parse(twoObjects); }), "Poco Json parser error");
    std::istringstream empty("");
    EXPECT_EQ(failureOf([&] { JsonFactory::createJsonParser()->parse(empty); }), "Poco Json parser error");
}

TEST(JsonParserTest, KeysAreSortedAndTheLastOfTwoEqualKeysWins)
{
    // The key b comes first with 1 and last with 3, and 3 stays. The sorting reaches nested
    // objects too: the inner d and c come out as c and d.
    auto object = parseObject(R"({"b":1,"a":{"d":1,"c":2},"b":3})");
    EXPECT_EQ(object->getKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(object->getInt("b"), 3);
    EXPECT_EQ(stringified(*object), R"({"a":{"c":2,"d":1},"b":3})");
}

TEST(JsonParserTest, NumbersTakeTheKindOfTheirText)
{
    // Elements 0 to 2 fit a signed 64-bit integer. Element 3 is 2^63 and element 4 is 2^64 - 1,
    // which only the unsigned type can hold. Element 5 is a double because its text has a
    // fraction, although its value is whole, while -0 has neither fraction nor exponent and is an
    // integer.
    auto array = parseArray("[1,-1,9223372036854775807,9223372036854775808,18446744073709551615,1.0,1e2,-0]");
    EXPECT_TRUE(array->isInt(0));
    EXPECT_EQ(array->getInt(1), -1);
    // The comparison with the largest long relies on a platform where long has 64 bits.
    EXPECT_EQ(array->getInt(2), std::numeric_limits<long>::max());
    EXPECT_FALSE(array->isInt(3));
    EXPECT_TRUE(array->isUInt(3));
    EXPECT_EQ(array->getUInt(4), std::numeric_limits<unsigned long>::max());
    EXPECT_TRUE(array->isDouble(5));
    EXPECT_FALSE(array->isInt(5));
    EXPECT_DOUBLE_EQ(array->getDouble(6), 100.0);
    EXPECT_TRUE(array->isInt(7));
}

TEST(JsonParserTest, IntegersAtTheEdgesOfTheRangesKeepTheirExactValue)
{
    // Poco's own reading rounds negative integers below -2^53 through a
    // double and wraps unsigned ones past 2^64; neither may reach a caller.
    struct Case {
        const char* text;
        const char* expected;  // nullptr: refused
    };
    // -9007199254740993 is -(2^53 + 1), which a double would turn into -9007199254740992.
    // 18446744073709551616 is 2^64 and would wrap to 0, and the next integer to 1, so both must be
    // refused. The entry with the key k places such digits and an escaped quote inside a string,
    // where they must stay plain text; it also shows that 1.5e3 is written as 1500 and -0 as 0.
    const std::vector<Case> cases = {
        {"[-9007199254740993]", "[-9007199254740993]"},
        {"[-9007199254740992,-9007199254740991]", "[-9007199254740992,-9007199254740991]"},
        {"[-9223372036854775807]", "[-9223372036854775807]"},
        {"[-9223372036854775808]", "[-9223372036854775808]"},
        {"[-9223372036854775809]", nullptr},
        {"[9223372036854775807,9223372036854775808]", "[9223372036854775807,9223372036854775808]"},
        {"[18446744073709551615]", "[18446744073709551615]"},
        {"[18446744073709551616]", nullptr},
        {"[18446744073709551617]", nullptr},
        {"[184467440737095516169999999999999999999]", nullptr},
        {R"({"k":"-9223372036854775809 \" 18446744073709551616","a":1.5e3,"b":[-1E2,-9007199254740993],"c":-0})",
         R"({"a":1500,"b":[-100,-9007199254740993],"c":0,"k":"-9223372036854775809 \" 18446744073709551616"})"},
        {"[1,-9007199254740995,2,18446744073709551614,3.5,-9223372036854775800]",
         "[1,-9007199254740995,2,18446744073709551614,3.5,-9223372036854775800]"},
    };
    for (const Case& c : cases) {
        // A written value and a failure text both land here, so one comparison serves the two
        // outcomes.
        std::string result;
        try {
            auto document = JsonFactory::createJsonParser()->parse(std::string(c.text));
            // The roots in this table are arrays or objects, so these two branches are enough.
            result = document->isArray() ? stringified(*document->getArray()) : stringified(*document->getObject());
        } catch (const JsonException& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.expected != nullptr ? c.expected : "Poco Json parser error") << c.text;
    }
    // The written text does not show which kind was stored, so the getters are asked as well:
    // -(2^53 + 1) is an int, while 2^64 - 2 is above the largest long and is not.
    auto array = parseArray("[-9007199254740993,18446744073709551614]");
    EXPECT_EQ(array->getInt(0), -9007199254740993L);
    EXPECT_TRUE(array->isInt(0));
    EXPECT_EQ(array->getUInt(1), 18446744073709551614ul);
    EXPECT_FALSE(array->isInt(1));
}

TEST(JsonDocumentTest, RootKindsAndTheirFailures)
{
    // A new document has a root of neither kind, so both typed getters throw until a root is set.
    auto empty = JsonFactory::createJsonDocument();
    EXPECT_FALSE(empty->isObject());
    EXPECT_FALSE(empty->isArray());
    EXPECT_EQ(failureOf([&] { empty->getObject(); }), "Document's root is not an object");
    EXPECT_EQ(failureOf([&] { empty->getArray(); }), "Document's root is not an array");

    auto array = JsonFactory::createJsonParser()->parse(std::string("[1,{}]"));
    EXPECT_TRUE(array->isArray());
    EXPECT_EQ(failureOf([&] { array->getObject(); }), "Document's root is not an object");

    // A scalar root parses without failure but answers no to both questions, just like a new
    // document.
    auto number = JsonFactory::createJsonParser()->parse(std::string("42"));
    EXPECT_FALSE(number->isObject());
    EXPECT_FALSE(number->isArray());
}

TEST(JsonDocumentTest, SetAndCreateShareTheValueInsteadOfCopying)
{
    auto object = JsonFactory::createJsonObject();
    auto document = JsonFactory::createJsonDocument();
    document->setObject(object);
    // The key is set only after the object went into the document, so it can be seen there only if
    // both refer to the same value.
    object->setInt("late", 1);
    EXPECT_EQ(document->getObject()->getInt("late"), 1);

    // The parameter points to a const object, yet the document hands out a handle that can write,
    // and the write reaches the original.
    auto created = JsonFactory::createJsonDocument(std::shared_ptr<const JsonObject>(object));
    created->getObject()->setString("through", "document");
    EXPECT_EQ(object->getString("through"), "document");

    auto array = JsonFactory::createJsonArray();
    auto arrayDocument = JsonFactory::createJsonDocument(std::shared_ptr<const JsonArray>(array));
    array->pushInt(7);
    EXPECT_EQ(arrayDocument->getArray()->getInt(0), 7);
    EXPECT_FALSE(arrayDocument->isObject());
    // Setting an object replaces the array root; a document has one root at a time.
    arrayDocument->setObject(object);
    EXPECT_TRUE(arrayDocument->isObject());
}

TEST(JsonFactoryTest, OnlyImplementationIsPocoAndValuesAreIndependent)
{
    // The setter takes the value 3 without throwing, and the getter still answers 0.
    JsonFactory::setJsonImplementation(static_cast<JsonFactory::JsonImplementation>(3));
    EXPECT_EQ(JsonFactory::getJsonImplementation(), 0);
    auto first = JsonFactory::createJsonObject();
    auto second = JsonFactory::createJsonObject();
    first->setInt("a", 1);
    EXPECT_FALSE(second->has("a"));
    EXPECT_TRUE(JsonFactory::createJsonArray()->isEmpty());
}

TEST(JsonObjectTest, GettersAcceptTheirKindsAndFailWithFixedTexts)
{
    // Per getter, the failure text for each key of ALL_KINDS ("" = accepted).
    struct Case {
        // Used only to name the failing case in the message.
        const char* getter;
        // Wrapping each getter in a lambda that drops the result lets one loop drive getters with
        // different return types.
        std::function<void(const JsonObject&, const std::string&)> call;
        std::vector<std::pair<const char*, const char*>> outcomes;
    };
    // A missing key is reported in two ways: the numeric getters say "Bad cast", as they do for
    // null, and the others say "Key not found". A number outside the target type is a "Range
    // error": big is 2^63, one more than getInt can return, and int is -5, which getUInt refuses.
    // Text is not read as a number, so digits fails although it holds 12.
    const std::vector<Case> cases = {
        {"getBoolean", [](const JsonObject& o, const std::string& k) { o.getBoolean(k); },
         {{"missing", "Key not found"}, {"null", "Key not found"}, {"true", ""}, {"int", "Bad cast"},
          {"string", "Bad cast"}, {"object", "Bad cast"}}},
        {"getString", [](const JsonObject& o, const std::string& k) { o.getString(k); },
         {{"missing", "Key not found"}, {"null", "Key not found"}, {"string", ""}, {"int", "Bad cast"},
          {"true", "Bad cast"}, {"array", "Bad cast"}}},
        {"getArray", [](const JsonObject& o, const std::string& k) { o.getArray(k); },
         {{"missing", "Key not found"}, {"null", "Key not found"}, {"array", ""}, {"object", "Bad cast"}}},
        {"getObject", [](const JsonObject& o, const std::string& k) { o.getObject(k); },
         {{"missing", "Key not found"}, {"null", "Key not found"}, {"object", ""}, {"array", "Bad cast"}}},
        {"getInt", [](const JsonObject& o, const std::string& k) { o.getInt(k); },
         {{"missing", "Bad cast"}, {"null", "Bad cast"}, {"int", ""}, {"double", ""}, {"true", "Bad cast"},
          {"digits", "Bad cast"}, {"big", "Range error"}, {"object", "Bad cast"}}},
        {"getUInt", [](const JsonObject& o, const std::string& k) { o.getUInt(k); },
         {{"missing", "Bad cast"}, {"null", "Bad cast"}, {"int", "Range error"}, {"negdouble", "Range error"},
          {"zero", ""}, {"big", ""}, {"double", ""}, {"false", "Bad cast"}, {"digits", "Bad cast"}}},
        {"getDouble", [](const JsonObject& o, const std::string& k) { o.getDouble(k); },
         {{"missing", "Bad cast"}, {"null", "Bad cast"}, {"int", ""}, {"big", ""}, {"double", ""},
          {"true", "Bad cast"}, {"digits", "Bad cast"}}},
        {"getAsString", [](const JsonObject& o, const std::string& k) { o.getAsString(k); },
         {{"missing", "Key not found"}, {"array", "Cannot get Array as String"},
          {"object", "Cannot get Object as String"}, {"int", ""}, {"string", ""}, {"true", ""}}},
    };
    auto object = parseObject(ALL_KINDS);
    // Compared again after the loop, so a getter that inserted a missing key or converted a value
    // in place would be noticed.
    const std::string before = stringified(*object);
    for (const Case& c : cases) {
        for (const auto& outcome : c.outcomes) {
            EXPECT_EQ(failureOf([&] { c.call(*object, outcome.first); }), outcome.second)
                << c.getter << "(" << outcome.first << ")";
        }
    }
    EXPECT_EQ(stringified(*object), before);
}

TEST(JsonObjectTest, NumericConversionsTruncateAndCheckTheRange)
{
    auto object = parseObject(ALL_KINDS);
    // Conversion cuts towards zero: 1.9 gives 1, and -1.9 gives -1 rather than -2.
    EXPECT_EQ(object->getInt("double"), 1);
    EXPECT_EQ(object->getInt("negdouble"), -1);
    EXPECT_EQ(object->getUInt("double"), 1u);
    EXPECT_DOUBLE_EQ(object->getDouble("big"), 9223372036854775808.0);

    // The range limits are powers of two, which a double holds exactly, so rounding cannot blur
    // them. 2^63 is one past the largest long, while -2^63 is the smallest long and must be
    // accepted. For the unsigned type 2^63 fits and 2^64 is the first value that does not.
    auto edges = JsonFactory::createJsonObject();
    edges->setDouble("two63", 9223372036854775808.0);
    edges->setDouble("minus263", -9223372036854775808.0);
    edges->setDouble("two64", 18446744073709551616.0);
    edges->setDouble("nan", std::nan(""));
    edges->setDouble("smallNegative", -0.5);
    EXPECT_EQ(failureOf([&] { edges->getInt("two63"); }), "Range error");
    EXPECT_EQ(edges->getInt("minus263"), std::numeric_limits<long>::min());
    EXPECT_EQ(edges->getUInt("two63"), 9223372036854775808ul);
    EXPECT_EQ(failureOf([&] { edges->getUInt("two64"); }), "Range error");
    // NaN compares false with every limit, so a check that only looks for values too small or too
    // large would let it through.
    EXPECT_EQ(failureOf([&] { edges->getInt("nan"); }), "Range error");
    EXPECT_EQ(failureOf([&] { edges->getUInt("nan"); }), "Range error");
    // Cutting -0.5 would give 0, which fits, but the value is refused for being negative before
    // the cut.
    EXPECT_EQ(failureOf([&] { edges->getUInt("smallNegative"); }), "Range error");
}

TEST(JsonObjectTest, TypeTestsAnswerByKindAndThrowForAMissingKey)
{
    // Answers of isNull, isBoolean, isNumber, isInt, isUInt, isDouble,
    // isString, isArray, isObject, in that order.
    struct Case {
        const char* key;
        std::vector<bool> answers;
    };
    // The integer tests ask whether the value fits, so they can overlap: zero is both int and
    // uint, -5 is int only and 2^63 is uint only. A double is a number but neither of these, and
    // digits counts only as a string.
    const std::vector<Case> cases = {
        {"null", {true, false, false, false, false, false, false, false, false}},
        {"true", {false, true, false, false, false, false, false, false, false}},
        {"int", {false, false, true, true, false, false, false, false, false}},
        {"zero", {false, false, true, true, true, false, false, false, false}},
        {"big", {false, false, true, false, true, false, false, false, false}},
        {"double", {false, false, true, false, false, true, false, false, false}},
        {"digits", {false, false, false, false, false, false, true, false, false}},
        {"array", {false, false, false, false, false, false, false, true, false}},
        {"object", {false, false, false, false, false, false, false, false, true}},
    };
    auto object = parseObject(ALL_KINDS);
    for (const Case& c : cases) {
        const std::string key = c.key;
        // The calls must keep the order of the answer columns, since the vectors are compared
        // position by position.
        const std::vector<bool> answers = {object->isNull(key),   object->isBoolean(key), object->isNumber(key),
                                           object->isInt(key),    object->isUInt(key),    object->isDouble(key),
                                           object->isString(key), object->isArray(key),   object->isObject(key)};
        EXPECT_EQ(answers, c.answers) << key;
        EXPECT_TRUE(object->has(key));
    }
    // Each call needs a lambda of its own, because the first exception would skip the calls after
    // it.
    const std::vector<std::function<void()>> tests = {
        [&] { object->isNull("missing"); },   [&] { object->isBoolean("missing"); },
        [&] { object->isNumber("missing"); }, [&] { object->isInt("missing"); },
        [&] { object->isUInt("missing"); },   [&] { object->isDouble("missing"); },
        [&] { object->isString("missing"); }, [&] { object->isArray("missing"); },
        [&] { object->isObject("missing"); },
    };
    for (const auto& test : tests) {
        EXPECT_EQ(failureOf(test), "Key not found");
    }
    // Unlike the type tests, has answers for a missing key instead of throwing, so it can be asked
    // first.
    EXPECT_FALSE(object->has("missing"));
}

TEST(JsonObjectTest, GetAsStringWritesScalarsAsText)
{
    auto object = JsonFactory::createJsonObject();
    object->setDouble("half", 2.5);
    object->setBoolean("no", false);
    object->setInt("negative", -42);
    // This is 2^64 - 1, which would come out as -1 if it passed through a signed type.
    object->setUInt("huge", 18446744073709551615ul);
    object->setString("text", "as is");
    object->setNull("null");
    EXPECT_EQ(object->getAsString("half"), "2.5");
    EXPECT_EQ(object->getAsString("no"), "false");
    EXPECT_EQ(object->getAsString("negative"), "-42");
    EXPECT_EQ(object->getAsString("huge"), "18446744073709551615");
    EXPECT_EQ(object->getAsString("text"), "as is");
    // Null has no text here, and the exception is Poco's own, whereas a missing key gives a
    // JsonException.
    EXPECT_THROW(object->getAsString("null"), Poco::InvalidAccessException);
}

TEST(JsonObjectTest, SettersReplaceAndKeepKeysInByteOrder)
{
    auto object = JsonFactory::createJsonObject();
    object->setInt("b", 1);
    object->setInt("a", 2);
    object->setInt("B", 3);
    // The order is by byte value, not by alphabet: B is 0x42 and comes before a, which is 0x61.
    EXPECT_EQ(object->getKeys(), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(stringified(*object), R"({"B":3,"a":2,"b":1})");
    // A setter may change the kind of a value; the key keeps its sorted place.
    object->setString("a", "now text");
    object->set("c", "from C string");
    // A null C string becomes a JSON null, and its key still counts towards the size of 6.
    object->set("d", static_cast<const char*>(nullptr));
    auto list = JsonFactory::createJsonArray();
    list->pushString("x");
    object->set("e", std::shared_ptr<const JsonArray>(list));
    EXPECT_EQ(stringified(*object), R"({"B":3,"a":"now text","b":1,"c":"from C string","d":null,"e":["x"]})");
    EXPECT_EQ(object->size(), 6u);

    // Removing an absent key does nothing and does not throw, so the size drops from 6 to 5
    // because of B alone.
    object->remove("missing");
    object->remove("B");
    EXPECT_EQ(object->size(), 5u);
    object->clear();
    EXPECT_EQ(object->size(), 0u);
    EXPECT_EQ(stringified(*object), "{}");
}

TEST(JsonObjectTest, StringifyEscapesOnlyWhatJsonNeeds)
{
    auto object = JsonFactory::createJsonObject();
    // The quote, the backslash and the control characters must be escaped, newline and tab in
    // their short form and 0x01 in the four-digit form. The slash and the two UTF-8 bytes go out
    // unchanged.
    object->setString("s", "a/b \"q\" \\ \n\t\x01 \xc3\xa9");
    EXPECT_EQ(stringified(*object), "{\"s\":\"a/b \\\"q\\\" \\\\ \\n\\t\\u0001 \xc3\xa9\"}");
}

TEST(JsonObjectTest, NestedValuesAreHandlesAndCopyIsDeep)
{
    auto parent = parseObject(R"({"child":{"list":[{"x":1}]}})");
    // The handle refers to the child inside the parent, so the change shows through the next
    // handle fetched.
    parent->getObject("child")->setInt("added", 1);
    EXPECT_EQ(parent->getObject("child")->getInt("added"), 1);

    auto copy = parent->copy();
    // The copy is changed at two depths, the second one below an array, so copying has to descend
    // through arrays as well as objects for the parent to keep its values of 1.
    copy->getObject("child")->setInt("added", 2);
    copy->getObject("child")->getArray("list")->getObject(0)->setInt("x", 2);
    EXPECT_EQ(parent->getObject("child")->getInt("added"), 1);
    EXPECT_EQ(parent->getObject("child")->getArray("list")->getObject(0)->getInt("x"), 1);
    EXPECT_EQ(stringified(*copy), R"({"child":{"added":2,"list":[{"x":2}]}})");

    auto stored = JsonFactory::createJsonObject();
    auto holder = JsonFactory::createJsonObject();
    holder->setObject("o", stored);
    // Set after the object was stored, so holder sees it only because it shares the object.
    stored->setBoolean("seen", true);
    EXPECT_TRUE(holder->getObject("o")->getBoolean("seen"));

    // A null pointer is not treated as an empty object; copying it throws.
    EXPECT_THROW(tolmutil::PocoJsonObject::deepCopyObject(Poco::SharedPtr<Poco::JSON::Object>()),
                 Poco::NullPointerException);
    // Wrapping a null pointer succeeds, and the failure comes with the first use.
    tolmutil::PocoJsonObject empty{Poco::SharedPtr<Poco::JSON::Object>()};
    EXPECT_THROW(empty.size(), Poco::NullPointerException);
}

TEST(JsonObjectTest, EmptyHandleStoresNull)
{
    auto object = JsonFactory::createJsonObject();
    // The keys must exist and hold JSON null; had the setters skipped them, isNull would throw
    // "Key not found".
    object->setObject("o", nullptr);
    object->setArray("a", nullptr);
    EXPECT_TRUE(object->isNull("o"));
    EXPECT_TRUE(object->isNull("a"));
}

TEST(JsonArrayTest, IndexFailuresHaveTheirOwnTexts)
{
    auto array = parseArray(R"([null,"x"])");
    // Element 0 is null, element 1 is a string and index 2 is one past the end. The numeric
    // getters say "Bad cast" even for a bad index, while the other calls say "Out of range", a
    // text getString also gives for the null element.
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[&] { array->getString(2); }, "Out of range"},   {[&] { array->getBoolean(2); }, "Out of range"},
        {[&] { array->getArray(2); }, "Out of range"},    {[&] { array->getObject(2); }, "Out of range"},
        {[&] { array->getString(0); }, "Out of range"},   {[&] { array->getObject(1); }, "Bad cast"},
        {[&] { array->getInt(2); }, "Bad cast"},          {[&] { array->getInt(0); }, "Bad cast"},
        {[&] { array->getUInt(1); }, "Bad cast"},         {[&] { array->getDouble(2); }, "Bad cast"},
        {[&] { array->isString(2); }, "Out of range"},    {[&] { array->isNull(2); }, "Out of range"},
        {[&] { array->getAsString(2); }, "Out of range"}, {[&] { array->setInt(2, 1); }, "Out of range"},
        {[&] { array->remove(2); }, "Out of range"},      {[&] { array->getString(1ul << 32); }, "Out of range"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(failureOf(cases[i].first), cases[i].second) << "case " << i;
    }
    // The failed setInt and remove at index 2 must have left the array as it was.
    EXPECT_EQ(array->size(), 2u);
    EXPECT_TRUE(array->isNull(0));
    EXPECT_FALSE(array->isString(0));
    EXPECT_THROW(array->getAsString(0), Poco::InvalidAccessException);
}

TEST(JsonArrayTest, SettersNeverAppendPushesDo)
{
    auto array = JsonFactory::createJsonArray();
    EXPECT_TRUE(array->isEmpty());
    // Index 0 of an empty array is already past the end, and the failed setter must not grow the
    // array.
    EXPECT_EQ(failureOf([&] { array->setInt(0, 1); }), "Out of range");
    EXPECT_TRUE(array->isEmpty());
    array->pushInt(1);
    EXPECT_EQ(array->size(), 1u);
    // Element 0 exists now, so it can be replaced, even by a value of another kind.
    array->setString(0, "x");
    array->pushNull();
    array->pushBoolean(true);
    array->pushUInt(18446744073709551615ul);
    array->pushDouble(0.5);
    array->pushArray(JsonFactory::createJsonArray());
    array->pushObject(JsonFactory::createJsonObject());
    EXPECT_EQ(stringified(*array), R"(["x",null,true,18446744073709551615,0.5,[],{}])");
    EXPECT_TRUE(array->isNull(1));
    EXPECT_EQ(array->getAsString(3), "18446744073709551615");
}

TEST(JsonArrayTest, RemoveShiftsTheFollowingElements)
{
    auto array = parseArray("[1,2,3]");
    array->remove(0);
    // The old element 1 has moved to index 0, so a caller that removes while counting upwards
    // would step over elements.
    EXPECT_EQ(array->getInt(0), 2);
    EXPECT_EQ(array->size(), 2u);
    array->clear();
    EXPECT_TRUE(array->isEmpty());
}

TEST(JsonArrayTest, ExtendAppendsHandlesAndCopyIsDeep)
{
    auto source = parseArray(R"([{"v":1}])");
    auto target = parseArray("[0]");
    target->extend(source);
    // Element 1 of target and element 0 of source are the same object, so this write shows in
    // source.
    target->getObject(1)->setInt("v", 2);
    EXPECT_EQ(source->getObject(0)->getInt("v"), 2);

    // Extending an array by itself must add only the elements present at the start, so 2 become 4;
    // a loop that tested the growing size would not end.
    target->extend(target);
    EXPECT_EQ(stringified(*target), R"([0,{"v":2},0,{"v":2}])");

    auto nested = parseArray(R"([[{"inner":1}]])");
    auto copy = nested->copy();
    // The object lies two levels down, below an inner array, so a copy that duplicated only the
    // outer array would change nested too.
    copy->getArray(0)->getObject(0)->setInt("inner", 2);
    EXPECT_EQ(nested->getArray(0)->getObject(0)->getInt("inner"), 1);
    EXPECT_EQ(stringified(*copy), R"([[{"inner":2}]])");
}

TEST(JsonArrayTest, StringifyWritesElementsInOrderWithoutBlanks)
{
    auto array = JsonFactory::createJsonArray();
    array->pushInt(1);
    array->pushString("x");
    array->pushNull();
    EXPECT_EQ(stringified(*array), R"([1,"x",null])");
}
