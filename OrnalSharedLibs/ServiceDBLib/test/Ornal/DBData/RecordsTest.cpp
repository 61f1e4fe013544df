// Records and ids: the set-once DB id, the UUID value with its kept text,
// and generated ids checked by Python's uuid module.

#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/Service.h"
#include "Ornal/DBData/UUID.h"
#include "Ornal/DBData/XObject.h"
#include "Ornal/DBData/XObjectBase.h"

#include <Poco/Exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;

// Checks the identifiers that records carry. A DB id starts at -1 and can be set once; a UUID
// holds a parsed value next to a text, and the tests pin down when the two differ: given text is
// kept as typed, a Poco::UUID is written in canonical form, and empty text gives the null value.
// The last two tests build a Python script and compare what it prints with the C++ results, so
// they need a Python that can be run.
const std::string kLower = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The same UUID as kLower in the other letter case, so a test can tell equal values from equal
// texts.
const std::string kUpper = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

TEST(RecordsTest, EveryRecordStartsWithoutDbIdAndTakesTheFirstOneOnly) {
    Service service;
    Resource resource(service);
    Element element(resource);
    Attribute attribute("a", String, false);
    XObject object(nullptr);
    ConstraintEnum constraint;
    // Pointers to the common base let one loop cover all six records. They stay owned by the
    // stack, so the vector must not outlive them.
    std::vector<aDBTableEntry*> records{&service, &resource, &element, &attribute, &object, &constraint};
    for (aDBTableEntry* record : records) {
        EXPECT_EQ(-1, record->getDBID());
        record->setDBID(7);
        // The second call is ignored without an error: the id stays 7.
        record->setDBID(9);
        EXPECT_EQ(7, record->getDBID());
    }
}

TEST(RecordsTest, EmptyTextGivesTheNullUuidWithEmptyText) {
    // The braces matter: with parentheses around std::string() this line would declare a function.
    UUID empty{std::string()};
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ("", empty.toString());

    UUID set(kLower);
    // Empty text is accepted and clears the UUID, so the result is true; malformed text is what
    // gives false.
    EXPECT_TRUE(set.assign(std::string()));
    EXPECT_TRUE(set.isEmpty());
    EXPECT_EQ("", static_cast<const std::string&>(set));
}

TEST(RecordsTest, NullPocoUuidIsEmptyButHasTheAllZeroText) {
    const UUID null(Poco::UUID::null());
    // isEmpty() goes by the value and not by the text, which has 36 characters here.
    EXPECT_TRUE(null.isEmpty());
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", null.toString());
}

TEST(RecordsTest, AssignedTextIsKeptAsGivenWhileAPocoUuidGetsTheCanonicalText) {
    const UUID fromText(kUpper);
    // Needs the braces, since with parentheses this would declare a function with a parameter
    // called kUpper.
    const UUID fromValue{Poco::UUID(kUpper)};
    EXPECT_EQ(kUpper, fromText.toString());
    EXPECT_EQ(kLower, fromValue.toString());
    EXPECT_EQ(fromText.get(), fromValue.get());
    EXPECT_EQ(static_cast<const Poco::UUID&>(fromText), Poco::UUID(kLower));
}

TEST(RecordsTest, TextThatIsNoUuidThrowsOnConstructionAndIsRefusedOnAssignment) {
    try {
        UUID bad("not-a-uuid");
        FAIL() << "built from a text that is no UUID";
    } catch (const Poco::SyntaxException& e) {
        EXPECT_EQ("Invalid UUID string: not-a-uuid", e.message());
    }
    UUID kept(kUpper);
    // The last group is missing. A refused text must leave both halves, the value and the kept
    // text, as they were.
    EXPECT_FALSE(kept.assign(std::string("6ba7b810-9dad-11d1-80b4")));
    EXPECT_EQ(kUpper, kept.toString());
    EXPECT_EQ(Poco::UUID(kLower), kept.get());
}

TEST(RecordsTest, SwapExchangesValueAndText) {
    UUID a(kUpper);
    UUID b;
    a.swap(b);
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ("", a.toString());
    EXPECT_EQ(kUpper, b.toString());
}

TEST(RecordsTest, NamedRecordsSetIdsByEitherSetter) {
    XObjectBase record;
    EXPECT_EQ("", record.getName());
    EXPECT_TRUE(record.getId().isEmpty());
    record.setName("tokens");
    record.setId(UUID(kUpper));
    EXPECT_EQ(kUpper, record.getUUID());
    // Going through Poco::UUID drops the upper-case spelling, so getUUID() changes from kUpper to
    // kLower although the value is the same. Both setters write the one id.
    record.setUUID(UUID(Poco::UUID(kUpper)));
    EXPECT_EQ(kLower, record.getUUID());
    EXPECT_EQ("tokens", record.getName());
}

// Python's uuid module is the reference for the canonical form and the
// version 4 layout of generated ids.
TEST(RecordsTest, GeneratedIdsAreDistinctCanonicalVersion4UuidsByPythonsUuid) {
    std::set<std::string> texts;
    std::string script = "import uuid\nids = [";
    for (int i = 0; i < 200; ++i) {
        XObjectBase record;
        record.generateId();
        ASSERT_FALSE(record.getId().isEmpty());
        texts.insert(record.getUUID());
        script += "'" + record.getUUID() + "',";
    }
    // The set drops duplicates, so a size of 200 means that no id came twice.
    EXPECT_EQ(200u, texts.size());
    // The raw text begins with the bracket that closes the Python list; the comma after the last
    // id is allowed there.
    script += R"PY(]
bad = [t for t in ids if str(uuid.UUID(t)) != t or uuid.UUID(t).version != 4 or uuid.UUID(t).variant != uuid.RFC_4122]
print(len(ids), len(bad))
)PY";
    // The script prints the number of ids read and the number of bad ones, so "200 0" means that
    // all arrived and each passed the text, version and variant tests.
    EXPECT_EQ(std::vector<std::string>{"200 0"}, servicedb_test::pythonLines(script));
}

// Where Python's uuid module defines the standard text (the hyphenated
// 8-4-4-4-12 form, any letter case), the parsed value agrees with it.
TEST(RecordsTest, HyphenatedTextsParseToTheValuePythonsUuidReads) {
    const std::vector<std::string> texts{kLower, kUpper, "00000000-0000-0000-0000-000000000000",
                                         "ffffffff-ffff-ffff-ffff-ffffffffffff", "A0b1C2d3-E4f5-0617-2839-4a5B6c7D8e9F"};
    std::string script = "import uuid\nfor t in [";
    for (const auto& text : texts) {
        script += "'" + text + "',";
    }
    script += "]:\n    print(str(uuid.UUID(t)))\n";
    const std::vector<std::string> expected = servicedb_test::pythonLines(script);
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // vectors.
    ASSERT_EQ(texts.size(), expected.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const UUID parsed(text);
        EXPECT_EQ(expected[i], parsed.get().toString()) << text;
        // The value is compared in lower case but the text as given: the last entry is read as
        // a0b1c2d3-... while toString() still starts with A0b1C2d3.
        EXPECT_EQ(text, parsed.toString());
    }
}

}  // namespace
