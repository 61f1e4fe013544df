/*
 * Checks a JSON reader that returns the raw text of tokens instead of decoded values. A parser is
 * constructed from a text, reports a status of 1, 0 or -1, and then answers lookups by key or
 * index; a separate flag tells whether the latest lookup found something, since a missing entry
 * also reads as an empty string. Fixed cases cover the rules one by one, with log lines captured
 * to check the errors. A last test compares the reader with Python's json module on generated
 * documents.
 */
#include "json_parser/JsonParser.h"

#include "ara/log/capture.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace json_parser {

// For the matchers; found by argument-dependent lookup.
bool operator==(const KeyValuePair& a, const KeyValuePair& b) {
    return a.key == b.key && a.value == b.value;
}

// Lets GoogleTest print pairs readably when a comparison fails, instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const KeyValuePair& pair) {
    return out << "{" << pair.key << ": " << pair.value << "}";
}

namespace {

namespace capture = ara::log::capture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

KeyValuePair Pair(const std::string& key, const std::string& value) {
    return KeyValuePair{key, value};
}

class JsonParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumo_logging::LUMOLogging::InitLogging("TEST", lumo_logging::ELUMOLogLevel::kVerbose);
        capture::Start();
    }
    void TearDown() override { capture::Stop(); }

    // Keeps only error lines, in the order they were logged, so output at other levels does not
    // disturb the exact comparisons.
    static std::vector<std::string> Errors() {
        std::vector<std::string> texts;
        for (const auto& line : capture::Snapshot()) {
            if (line.level == ara::log::LogLevel::kError) {
                texts.push_back(line.text);
            }
        }
        return texts;
    }
};

TEST_F(JsonParserTest, ValueByKeyIsTheRawTextOfTheFollowingToken) {
    JsonParser parser(R"({"a": "x", "b": 2})");
    EXPECT_EQ(parser.GetParserStatus(), 1);
    EXPECT_EQ(parser.GetValueByKey("b"), "2");
    EXPECT_TRUE(parser.WasLastStringFound());
    EXPECT_EQ(parser.GetValueByKey("a"), "x");
    EXPECT_EQ(parser.GetValueByKey("c"), "");
    // The flag belongs to the latest lookup, so it has to be read before the next one.
    EXPECT_FALSE(parser.WasLastStringFound());
    EXPECT_EQ(parser.GetValueByKey("x"), "");  // a value is no key
    EXPECT_FALSE(parser.WasLastStringFound());
}

TEST_F(JsonParserTest, NestedObjectsYieldTheirWholeTextAndTheirOwnKeys) {
    JsonParser parser(R"({"a": {"b": "y"}})");
    EXPECT_EQ(parser.GetValueByKey("a"), R"({"b": "y"})");
    // A lookup by key is not limited to the outer object; it finds keys at deeper levels too.
    EXPECT_EQ(parser.GetValueByKey("b"), "y");
    // Pairs come in text order, with an outer key ahead of the keys inside its value.
    EXPECT_THAT(parser.GetValuesForAllKeys(), ElementsAre(Pair("a", R"({"b": "y"})"), Pair("b", "y")));
}

// The text v occurs first as a value. Taking that for the key would return the token behind it,
// the key v itself, instead of 1.
TEST_F(JsonParserTest, AStringValueEqualToAKeyIsNotTakenForTheKey) {
    JsonParser parser(R"({"a":"v","v":1})");
    EXPECT_EQ(parser.GetValueByKey("v"), "1");
    EXPECT_THAT(parser.GetValuesForAllKeys(), ElementsAre(Pair("a", "v"), Pair("v", "1")));
}

TEST_F(JsonParserTest, ArrayElementsAreCountedAndIndexedAtTheTopLevelOnly) {
    JsonParser parser(R"(["x", 1, {"k": 2}])");
    // The inner key and its value are tokens as well, but they do not count as elements.
    EXPECT_EQ(parser.GetArraySize(), 3);
    EXPECT_EQ(parser.GetArrayValueByIndex(0), "x");
    EXPECT_TRUE(parser.WasLastStringFound());
    EXPECT_EQ(parser.GetArrayValueByIndex(2), R"({"k": 2})");
    EXPECT_EQ(parser.GetArrayValueByIndex(3), "");
    EXPECT_FALSE(parser.WasLastStringFound());
    EXPECT_EQ(parser.GetArrayValueByIndex(-1), "");
    EXPECT_FALSE(parser.WasLastStringFound());
    // Keys count among the simple tokens; the first token never does.
    EXPECT_EQ(parser.GetSimpleTokenByIndex(2), "k");
    // The simple tokens are x, 1, k and 2 at indices 0 to 3; the array and the inner object are
    // skipped.
    EXPECT_EQ(parser.GetSimpleTokenByIndex(3), "2");
    EXPECT_TRUE(parser.WasLastStringFound());
    EXPECT_EQ(parser.GetSimpleTokenByIndex(4), "");
    EXPECT_FALSE(parser.WasLastStringFound());
}

TEST_F(JsonParserTest, ArraySizeIsZeroForAnythingButANonEmptyArray) {
    struct Case {
        const char* text;
        std::int64_t size;
    };
    // An array inside an object does not count, because only the outermost value matters, and the
    // cut text gives 0 because it fails to parse.
    for (const Case& c : {Case{R"({"a": [1, 2]})", 0}, Case{"[]", 0}, Case{"", 0}, Case{"[[1, 2], [3]]", 2},
                          Case{"[{\"a\":[1,2,3]},\"s\"]", 2}, Case{"[1,", 0}}) {
        JsonParser parser(c.text);
        EXPECT_EQ(parser.GetArraySize(), c.size) << c.text;
        // Asks again because a stored result must give the same answer, also when that answer is
        // 0.
        EXPECT_EQ(parser.GetArraySize(), c.size) << c.text << " (cached)";
    }
}

TEST_F(JsonParserTest, EscapesAreReturnedAsWritten) {
    JsonParser parser(R"({"a": "x\"y", "k\n": "\u00e9"})");
    EXPECT_EQ(parser.GetValueByKey("a"), R"(x\"y)");
    // A key has to be looked up as it is spelled in the text, here with a backslash and the letter
    // n; a real newline does not match, as the next lookup shows.
    EXPECT_EQ(parser.GetValueByKey(R"(k\n)"), R"(\u00e9)");
    EXPECT_EQ(parser.GetValueByKey("k\n"), "");
}

TEST_F(JsonParserTest, StatusTellsTokensNothingAndErrors) {
    struct Case {
        std::string text;
        int status;
        std::vector<std::string> errors;
    };
    // Status 0 means that there was no token, which is not logged as an error. In jsmn, -3 stands
    // for text that ends too early and -2 for an invalid character, which includes a bracket of
    // the wrong kind.
    const std::vector<Case> cases = {
        {"", 0, {}},
        {" \t\r\n", 0, {}},
        {R"({"a":)", -1, {"JsonParser: Error parsing json string, jsmn error code -3"}},
        {R"({"a": "b)", -1, {"JsonParser: Error parsing json string, jsmn error code -3"}},
        {R"({"a": "\q"})", -1, {"JsonParser: Error parsing json string, jsmn error code -2"}},
        {"[1}", -1, {"JsonParser: Error parsing json string, jsmn error code -2"}},
        {"{\"a\": \x01}", -1, {"JsonParser: Error parsing json string, jsmn error code -2"}},
        // Lenient: bare words are primitives.
        {"{a: b}", 1, {}},
        {"plain", 1, {}},
    };
    for (const auto& c : cases) {
        // Restarts the capture, so that the errors compared below belong to this case alone.
        capture::Start();
        JsonParser parser(c.text);
        EXPECT_EQ(parser.GetParserStatus(), c.status) << c.text;
        EXPECT_EQ(Errors(), c.errors) << c.text;
        // Lookups stay allowed after an empty or failed parse and simply find nothing.
        if (c.status != 1) {
            EXPECT_EQ(parser.GetValueByKey("a"), "") << c.text;
            EXPECT_THAT(parser.GetValuesForAllKeys(), IsEmpty()) << c.text;
            EXPECT_EQ(parser.GetArraySize(), 0) << c.text;
            EXPECT_EQ(parser.GetSimpleTokenByIndex(0), "") << c.text;
        }
    }
}

TEST_F(JsonParserTest, TextAfterANulByteIsIgnored) {
    // The explicit length 14 keeps the NUL and the six bytes behind it in the string. Those lack a
    // closing brace, so reading on would show up as an error.
    JsonParser parser(std::string("{\"a\":1}\0{\"b\":2", 14));
    EXPECT_EQ(parser.GetParserStatus(), 1);
    EXPECT_EQ(parser.GetValueByKey("a"), "1");
    EXPECT_EQ(parser.GetValueByKey("b"), "");
    EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(JsonParserTest, ReadFileIntoStringReadsWholeFilesAndLogsOnlyMissingOnes) {
    char path[] = "/tmp/jsonparserXXXXXX";
    // mkstemp writes the final name over the X characters, which is why the path is a writable
    // array.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string content(200000, 'j');
    // A NUL early in the content proves that reading goes by file size and not by string end.
    content[7] = '\0';
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read.
        std::ofstream(path, std::ios::binary) << content;
    }
    EXPECT_EQ(JsonParser::ReadFileIntoString(path), content);
    {
        std::ofstream truncate(path, std::ios::binary | std::ios::trunc);
    }
    // An empty file gives the same result as a missing one; only the log line tells them apart.
    EXPECT_EQ(JsonParser::ReadFileIntoString(path), "");
    EXPECT_THAT(Errors(), IsEmpty());
    unlink(path);
    EXPECT_EQ(JsonParser::ReadFileIntoString(path), "");
    EXPECT_THAT(Errors(), ElementsAre(std::string("JsonParser: Error reading file ") + path));
}

// Python's json module parses generated documents and names, in text order,
// every key with the raw text of its value, and the elements of top-level
// arrays; the reader must give the same answers.
const char kReferenceScript[] = R"PY(
import json, random
rng = random.Random(20240613)
words = ["a", "b", "v", "key", "x", "id", "addr", "alpn", "\u00e9t\u00e9", "sp ace", "1", "", "{", ":"]
def value(depth):
    r = rng.random()
    if depth < 3 and r < 0.2:
        return obj(depth + 1)
    if depth < 3 and r < 0.35:
        return [value(depth + 1) for _ in range(rng.randint(0, 4))]
    if r < 0.6:
        return rng.choice(words)
    if r < 0.75:
        return rng.randint(-10**6, 10**12)
    if r < 0.85:
        return rng.choice([True, False, None])
    return rng.uniform(-1000, 1000)
def obj(depth):
    return {k: value(depth) for k in rng.sample(words, rng.randint(0, 5))}
def raw(x):
    return x if isinstance(x, str) else json.dumps(x, separators=(",", ":"), ensure_ascii=False)
def walk(v, out):
    if isinstance(v, dict):
        for k, x in v.items():
            out.append((k, raw(x)))
            walk(x, out)
    elif isinstance(v, list):
        for x in v:
            walk(x, out)
def hexed(s):
    return "x" + s.encode().hex()
for i in range(300):
    root = obj(0) if i % 3 else [value(1) for _ in range(rng.randint(0, 5))]
    print("D", hexed(json.dumps(root, separators=(",", ":"), ensure_ascii=False)))
    pairs = []
    walk(root, pairs)
    for k, x in pairs:
        print("P", hexed(k), hexed(x))
    if isinstance(root, list):
        for x in root:
            print("A", hexed(raw(x)))
    print("E")
)PY";

// Skips the leading x, which the script adds so that an empty string still makes a field that
// stream extraction can read. For example, x6964 becomes id, and x alone becomes an empty string.
std::string Unhex(const std::string& field) {
    std::string bytes;
    for (std::size_t i = 1; i + 1 < field.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

struct ReferenceDocument {
    std::string text;
    std::vector<KeyValuePair> pairs;
    std::vector<std::string> elements;
    bool isArray = false;
};

TEST_F(JsonParserTest, AgreesWithPythonsJsonOnGeneratedDocuments) {
    std::istringstream output(lumo_test::RunPython(kReferenceScript));
    std::vector<ReferenceDocument> documents;
    std::string line;
    while (std::getline(output, line)) {
        std::istringstream fields(line);
        std::string kind;
        std::string first;
        std::string second;
        // Lines with fewer fields leave the later strings empty; the closing E line matches no
        // branch and is ignored.
        fields >> kind >> first >> second;
        if (kind == "D") {
            // A D line opens a document, and the P and A lines after it add to the last one, so D
            // has to come first. Reading the first character is possible because a JSON object or
            // array has at least its two brackets.
            documents.push_back({Unhex(first), {}, {}, Unhex(first).front() == '['});
        } else if (kind == "P") {
            documents.back().pairs.push_back({Unhex(first), Unhex(second)});
        } else if (kind == "A") {
            documents.back().elements.push_back(Unhex(first));
        }
    }
    // Without this check, a script that printed nothing would let the test pass with no comparison
    // made.
    ASSERT_EQ(documents.size(), 300u);
    for (const auto& document : documents) {
        JsonParser parser(document.text);
        ASSERT_EQ(parser.GetParserStatus(), 1) << document.text;
        EXPECT_EQ(parser.GetValuesForAllKeys(), document.pairs) << document.text;
        std::map<std::string, std::string> firstValue;
        for (const auto& pair : document.pairs) {
            // emplace keeps the first entry for a repeated key, matching what GetValueByKey must
            // return. In {"a":{"b":1},"b":2} the key b yields 1, the inner value, because it comes
            // first in the text.
            firstValue.emplace(pair.key, pair.value);
        }
        for (const auto& [key, value] : firstValue) {
            EXPECT_EQ(parser.GetValueByKey(key), value) << document.text << " key " << key;
            // Has to hold for empty values too, which the script generates.
            EXPECT_TRUE(parser.WasLastStringFound());
        }
        const std::int64_t size = document.isArray ? static_cast<std::int64_t>(document.elements.size()) : 0;
        EXPECT_EQ(parser.GetArraySize(), size) << document.text;
        for (std::size_t i = 0; i < document.elements.size(); ++i) {
            EXPECT_EQ(parser.GetArrayValueByIndex(static_cast<int>(i)), document.elements[i]) << document.text;
        }
        // One past the last element; for an object or an empty array this is index 0, which must
        // find nothing either.
        EXPECT_EQ(parser.GetArrayValueByIndex(static_cast<int>(size)), "");
        EXPECT_FALSE(parser.WasLastStringFound());
    }
    EXPECT_THAT(Errors(), IsEmpty());
}

}  // namespace
}  // namespace json_parser
