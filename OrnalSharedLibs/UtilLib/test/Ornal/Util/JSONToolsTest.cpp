/*
 * Pins down, mostly with tables of inputs and expected results, how JSON objects and arrays are
 * found in a Poco Var, parsed, built and escaped, and how the string helpers replace text, repair
 * UTF-8 and expose a stream's buffer. The tests share no state. JSON is compared as compact text
 * from stringify(), which works because a Poco object lists its keys in sorted order by default,
 * whatever the order they were added in.
 */
#include "Ornal/Util/JSONTools.h"

#include "Ornal/Util/AccessibleStringStream.h"
#include "Ornal/Util/StringUtils.h"

#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Ornal::Util::JSONTools;

std::string stringify(const Poco::JSON::Object& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(object, out);
    return out.str();
}

TEST(JSONToolsTest, ObjectsAndArraysAreFoundHeldByValueOrBySharedPointer) {
    Poco::JSON::Object::Ptr shared(new Poco::JSON::Object);
    const Poco::Dynamic::Var bySharedPtr(shared);
    // The braces matter: with Object() the line would declare a function instead of a Var.
    const Poco::Dynamic::Var byValue(Poco::JSON::Object{});
    const Poco::Dynamic::Var number(5);
    const Poco::Dynamic::Var empty;
    // The same address shows that the shared object itself is found, not a copy of it.
    EXPECT_EQ(shared.get(), JSONTools::extractJsonObject(bySharedPtr));
    EXPECT_NE(nullptr, JSONTools::extractJsonObject(byValue));
    EXPECT_EQ(nullptr, JSONTools::extractJsonObject(number));
    EXPECT_EQ(nullptr, JSONTools::extractJsonObject(empty));
    EXPECT_EQ(nullptr, JSONTools::extractJsonArray(bySharedPtr));

    Poco::JSON::Array::Ptr array(new Poco::JSON::Array);
    const Poco::Dynamic::Var arrayValue(array);
    const Poco::JSON::Array* found = nullptr;
    EXPECT_TRUE(JSONTools::testJsonArray(arrayValue, &found));
    EXPECT_EQ(array.get(), found);
    // The out pointer may be null when only the kind of value is asked for.
    EXPECT_TRUE(JSONTools::testJsonArray(Poco::Dynamic::Var(Poco::JSON::Array{}), nullptr));
    const Poco::JSON::Object* object = nullptr;
    EXPECT_FALSE(JSONTools::testJsonObject(arrayValue, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_TRUE(JSONTools::testJsonObject(bySharedPtr, &object));
    EXPECT_EQ(shared.get(), object);
}

TEST(JSONToolsTest, OnlyTextsWhoseTopLevelIsAnObjectParse) {
    struct Case {
        const char* text;
        bool parses;
    };
    const Case cases[] = {
        {"{}", true},     {R"({"a":[1,2,{"b":null}]})", true}, {"{", false},    {"", false},   {"[1]", false},
        {"5", false},     {"\"text\"", false},                  {"null", false}, {"{} x", false}, {"{\"a\":}", false},
    };
    for (const Case& c : cases) {
        // keep and out start at the same object, so comparing them shows whether the parser stored
        // a new one. A failed parse has to leave out as it was.
        Poco::SharedPtr<Poco::JSON::Object> keep(new Poco::JSON::Object);
        Poco::SharedPtr<Poco::JSON::Object> out = keep;
        EXPECT_EQ(c.parses, JSONTools::parseJSONString(c.text, out)) << c.text;
        if (c.parses) {
            EXPECT_NE(keep.get(), out.get()) << c.text;
        } else {
            EXPECT_EQ(keep.get(), out.get()) << c.text;
        }
    }
    // An out pointer that starts empty is accepted as well.
    Poco::SharedPtr<Poco::JSON::Object> out;
    ASSERT_TRUE(JSONTools::parseJSONString(R"({"a":1})", out));
    EXPECT_EQ(1, out->getValue<int>("a"));
}

TEST(JSONToolsTest, OrnalObjectsAndArrayMembersAreBuiltAsGiven) {
    auto object = JSONTools::createOrnalObject("4711", "tokens", "/tokenmanagement/tokens/4711");
    EXPECT_EQ(R"({"id":"4711","name":"tokens","uri":"/tokenmanagement/tokens/4711"})", stringify(*object));

    Poco::JSON::Object target;
    JSONTools::addJsonArray(&target, "d", std::vector<double>{1.5});
    JSONTools::addJsonArray(&target, "i", std::vector<int>{1, 2});
    JSONTools::addJsonArray(&target, "b", std::vector<bool>{true, false});
    JSONTools::addJsonArray(&target, "s", std::vector<std::string>{"x"});
    JSONTools::addJsonArray(&target, "o", std::vector<Poco::SharedPtr<Poco::JSON::Object>>{object});
    JSONTools::addJsonArray(&target, "e", std::vector<int>{});
    JSONTools::addJsonArray(&target, "i", std::vector<int>{3});  // replaces
    // A null target is accepted and ignored.
    JSONTools::addJsonArray(nullptr, "i", std::vector<int>{3});
    EXPECT_EQ(R"({"b":[true,false],"d":[1.5],"e":[],"i":[3],)"
              R"("o":[{"id":"4711","name":"tokens","uri":"/tokenmanagement/tokens/4711"}],"s":["x"]})",
              stringify(target));
    // std::vector<bool> hands out proxy objects, so the element type is checked: real bool values
    // have to end up in the array.
    EXPECT_EQ(typeid(bool), target.getArray("b")->get(0).type());
}

TEST(JSONToolsTest, ReplacementStaysWithinItsMovingBound) {
    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        unsigned start;
        unsigned end;
        const char* expected;
    };
    // The end position is inclusive and moves by the difference in length with each replacement.
    // In "a#b#c" with end 3, replacing the # at 1 moves the other one from 3 to 4 and the bound to
    // 4, so it is replaced too. With end 2 the bound only gets to 3 and the second # stays.
    const Case cases[] = {
        {"a#b#c", "#", "xy", 0, 3, "axybxyc"},    // the bound grows with the first replacement
        {"a#b#c", "#", "xy", 0, 2, "axyb#c"},     // an occurrence after the bound stays
        {"a#b#c", "#", "xy", 2, 10, "a#bxyc"},    // and one before the start
        {"##x##", "##", "#", 0, 0, "#x##"},       // a shrinking bound at 0 does not wrap around
        {"aaaa", "a", "aa", 0, 3, "aaaaaaaa"},    // replacements are not searched again
        {"abc", "", "x", 0, 3, "abc"},            // nothing to search for
        {"abc", "b", "", 0, 3, "ac"},
        {"", "a", "b", 0, 0, ""},
        {"abc", "c", "x", 5, 9, "abc"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        Ornal::Util::replaceStringInString(text, c.search, c.replacement, c.start, c.end);
        EXPECT_EQ(c.expected, text) << c.text << " / " << c.search << " -> " << c.replacement;
    }
}

TEST(JSONToolsTest, IllFormedUtf8IsReplacedAndWellFormedTextIsKept) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string text;
        std::string expected;
    };
    // A sequence that starts well but breaks off counts as one replacement: E2 82 before "x" gives
    // one. Bytes that cannot belong together count singly: 80 may not follow E0, so E0 80 AF gives
    // three. The text with the NUL needs its length, since a plain literal would end there.
    const Case cases[] = {
        {"", ""},
        {"plain {\"a\":1}", "plain {\"a\":1}"},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"name=\xFF\xFE", "name=" + r + r},                // the bytes of a percent-decoded %FF%FE
        {"\x80x", r + "x"},                                // stray continuation byte
        {"a\xC3", "a" + r},                                // truncated at the end
        {"\xE2\x82x", r + "x"},                            // truncated sequence is one replacement
        {"\xC0\xAF", r + r},                               // overlong forms
        {"\xE0\x80\xAF", r + r + r},
        {"\xED\xA0\x80", r + r + r},                       // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},               // beyond U+10FFFF
        {"\xF5\x80", r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is well-formed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Ornal::Util::toValidUtf8(c.text)) << c.text;
        // Repairing a repaired text changes nothing, as U+FFFD is itself well-formed.
        EXPECT_EQ(c.expected, Ornal::Util::toValidUtf8(c.expected)) << c.text;
    }
}

TEST(JSONToolsTest, CertificateLineBreaksAreEscapedAndRestoredOnlyInsideTheCertificate) {
    // The # in the title and in the note, and the line break in the note, lie outside the
    // certificate value and have to survive both directions, although # stands for a line break
    // inside it.
    const std::string original =
        "{\"title\":\"tag #1\",\"certificate\":\"-----BEGIN\nAAAA\n-----END\",\"note\":\"a\nb #2\"}";
    std::string json = original;
    JSONTools::escapeMultilinesInCertJson(json);
    EXPECT_EQ("{\"title\":\"tag #1\",\"certificate\":\"-----BEGIN#AAAA#-----END\",\"note\":\"a\nb #2\"}", json);
    JSONTools::unescapeMultilinesInCertJson(json);
    EXPECT_EQ(original, json);

    // CR LF turns into a single #, so the way back gives a plain LF and the CR is gone. The CR LF
    // behind the closing brace is outside the value and stays.
    std::string crlf = "{\"certificate\":\"A\r\nB\r\nC\"}\r\n";
    JSONTools::escapeMultilinesInCertJson(crlf);
    EXPECT_EQ("{\"certificate\":\"A#B#C\"}\r\n", crlf);
    JSONTools::unescapeMultilinesInCertJson(crlf);
    EXPECT_EQ("{\"certificate\":\"A\nB\nC\"}\r\n", crlf);

    // Without a "certificate" key, or without the quote that closes its value, both directions
    // leave the text alone, even where it holds # or line breaks.
    for (std::string unchanged : {std::string("{\"cert\":\"a\nb\"}"), std::string("{\"certificate\":\"a\nb"),
                                  std::string("certificate"), std::string("# a\n#")}) {
        const std::string before = unchanged;
        JSONTools::escapeMultilinesInCertJson(unchanged);
        EXPECT_EQ(before, unchanged);
        JSONTools::unescapeMultilinesInCertJson(unchanged);
        EXPECT_EQ(before, unchanged);
    }
}

TEST(JSONToolsTest, TheStringStreamShowsWhatWasWrittenInPlace) {
    Ornal::Util::AccessibleStringStream stream;
    EXPECT_EQ(0u, stream.size());
    stream << "body " << 42;
    // Built from pointer and length, so the test does not rely on a null after the written part.
    EXPECT_EQ("body 42", std::string(stream.data(), stream.size()));
    // Large enough to make the buffer grow; the 7 below is the length of "body 42", which has to
    // be kept.
    const std::string big(100000, 'x');
    stream << big;
    EXPECT_EQ(7u + big.size(), stream.size());
    EXPECT_EQ(stream.buffer().writtenBegin(), stream.data());
    EXPECT_EQ('x', *(stream.buffer().writtenEnd() - 1));
}

}  // namespace
