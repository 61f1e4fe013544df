// Index keys and attribute indexes: entry order, key order with empty and
// text-less values, regular-expression matches on the text form made once,
// filing, moving and removing values, and finding by value and expression.

#include "Ornal/DBData/AttributeIndex.h"
#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/IndexValues.h"

#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>
#include <Poco/URI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using Index::ArrayValue;
using Index::IndexEntry;
using Index::SimpleValue;
using Poco::Dynamic::Var;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how attribute values become index keys and how an index files, moves, finds and drops
// them. valueOf builds a value, update files its object and value ids under a key made from the
// content passed beside it, and find returns the matching entries in key order, which objects cuts
// down to object ids. The orders expected from find rest on the key order checked in the earlier
// tests. InspectedIndex adds the sizes of both maps, so that a leftover key or entry shows.
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Each call allocates a new list behind a shared pointer, so two calls with equal items give equal
// contents but different lists; the identity checks on SimpleValue depend on that.
Var list(std::initializer_list<Var> values) {
    return Var(AttributeValue::ListPtr(new AttributeValue::List(values)));
}

// Reads the two maps of an index.
template <class K>
struct InspectedIndex : AttributeIndex<K> {
    using AttributeIndex<K>::AttributeIndex;
    // The this-> is needed because the base class depends on K: a bare m_valueMap would not be
    // looked up there. Values filed under one key count once.
    std::size_t keys() const { return this->m_valueMap.size(); }
    std::size_t entries() const { return this->m_entryMap.size(); }
};

class AttributeIndexTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }

    // A value of the attribute owned by object id, value id 1.
    AttributeValue valueOf(const Poco::SharedPtr<Attribute>& attribute, long object, const Var& content) {
        // The value id is fixed, so values made here for one attribute differ in the index by
        // object id alone.
        AttributeValue value(object, attribute, 1);
        value.setValue(content, false);
        return value;
    }
    static std::vector<long> objects(const std::vector<IndexEntry>& entries) {
        std::vector<long> ids;
        for (const auto& entry : entries) {
            ids.push_back(entry.getXObjId());
        }
        return ids;
    }

    ornal_test::LogCapture* m_log = nullptr;
    Poco::SharedPtr<Attribute> m_count = new Attribute("count", Integer, false);
    Poco::SharedPtr<Attribute> m_tags = new Attribute("tags", Integer, true);
};

TEST_F(AttributeIndexTest, EntriesOrderByObjectThenValue) {
    EXPECT_TRUE(IndexEntry(5, 8) < IndexEntry(5, 9));
    EXPECT_TRUE(IndexEntry(5, 9) < IndexEntry(6, 1));
    EXPECT_FALSE(IndexEntry(6, 1) < IndexEntry(5, 9));
    EXPECT_TRUE(IndexEntry(5, 9) == IndexEntry(5, 9));
    EXPECT_FALSE(IndexEntry(5, 9) == IndexEntry(5, 8));
}

TEST_F(AttributeIndexTest, EmptyKeysOrderLastAndAreOneKey) {
    // Braces matter here: with parentheses, SimpleValue empty(Var()) would declare a function.
    const SimpleValue empty{Var()};
    for (const Var& value : {Var(0), Var(std::string()), Var(Poco::URI("/a")), list({})}) {
        EXPECT_TRUE(SimpleValue(value) < empty);
        EXPECT_FALSE(empty < SimpleValue(value));
    }
    // Neither empty key is less than the other, which makes them equivalent, so an ordered map
    // holds them as one key.
    EXPECT_FALSE(empty < SimpleValue(Var()));
}

TEST_F(AttributeIndexTest, KeysOrderAsPocoVarDoesByText) {
    EXPECT_TRUE(SimpleValue(Var(10)) < SimpleValue(Var(9))) << "10 orders before 9 as text";
    // Equal text makes equal keys across types, which is why values filed as long 5 can be looked
    // up with an int 5 further down.
    EXPECT_TRUE(SimpleValue(Var(5)) == SimpleValue(Var(std::string("5"))));
    EXPECT_TRUE(SimpleValue(Var(5)).match(Var(std::string("5"))));
}

// Values without a text form must neither throw nor fold into one key.
TEST_F(AttributeIndexTest, ValuesWithoutTextFormHaveAnOrderOfTheirOwn) {
    const SimpleValue a{Var(Poco::URI("/s/r/a"))};
    const SimpleValue b{Var(Poco::URI("/s/r/b"))};
    const SimpleValue text{Var(std::string("zzz"))};
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    // By characters '/' sorts before 'z', so a plain text comparison would put a first; having a
    // text form outranks the characters.
    EXPECT_TRUE(text < a) << "values with a text form come first";
    EXPECT_FALSE(a < text);
    EXPECT_TRUE(a.match(Var(Poco::URI("/s/r/a"))));
    EXPECT_FALSE(a.match(Var(Poco::URI("/s/r/b"))));
    EXPECT_FALSE(a.match(Var(std::string("/s/r/a"))));
    const Var shared = list({1});
    EXPECT_TRUE(SimpleValue(shared).match(shared)) << "the same list";
    EXPECT_FALSE(SimpleValue(shared).match(list({1}))) << "lists are told apart by identity";
}

TEST_F(AttributeIndexTest, ExpressionMatchesTheWholeTextForm) {
    const SimpleValue key{Var(42)};
    EXPECT_FALSE(key.match(Poco::RegularExpression("4")));
    EXPECT_TRUE(key.match(Poco::RegularExpression("4\\d")));
    EXPECT_TRUE(SimpleValue(Var(0.5)).match(Poco::RegularExpression("0\\.5")));
    EXPECT_TRUE(SimpleValue(Var(true)).match(Poco::RegularExpression("true")));
    EXPECT_FALSE(SimpleValue(Var()).match(Poco::RegularExpression(".*")))
        << "an empty value has the empty text, which a whole-text match never accepts";
}

TEST_F(AttributeIndexTest, TextFormIsMadeOnceAndAFailedOneIsNotRetried) {
    const SimpleValue uri{Var(Poco::URI("/s/r/" + kUuid))};
    // The second round must throw the same exception from the remembered failure. A key that
    // forgot it would convert again and log a second line.
    for (int i = 0; i < 2; ++i) {
        try {
            uri.match(Poco::RegularExpression(".*"));
            FAIL();
        } catch (const Poco::RuntimeException& e) {
            EXPECT_EQ("Attribute::setValue trying to set string type with wrong value", e.message());
        }
    }
    EXPECT_EQ(1u, m_log->linesWith("trying to set string type with wrong value").size())
        << "the conversion ran (and logged) once";
}

TEST_F(AttributeIndexTest, ArrayKeysAreListsOfSimpleKeys) {
    // The line counted below has trace priority, so the level must let trace through before the
    // keys are made; clearing afterwards keeps earlier lines out of the count.
    Logging::Log::SetLogLevel(Poco::Message::PRIO_TRACE, "test");
    m_log->clear();
    EXPECT_THAT(ArrayValue(Var()).getValues(), IsEmpty());
    EXPECT_THAT(ArrayValue(Var(AttributeValue::ListPtr())).getValues(), IsEmpty());
    // The level is set through a static call and would outlast this test, so it is set to
    // information once the two keys are made.
    Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");
    EXPECT_EQ(2u, m_log->linesWith("Trace: Initialise ArrayValue with empty value").size());
    EXPECT_THROW(ArrayValue(Var(5)), Poco::BadCastException);

    const ArrayValue none{Var()};
    const ArrayValue oneTwo{list({1, 2})};
    // Elements are compared in turn, and a list that is the start of another comes first, so {1,
    // 2} is before {1, 2, 0}.
    EXPECT_TRUE(oneTwo < ArrayValue(list({1, 2, 0})));
    EXPECT_TRUE(oneTwo < ArrayValue(list({1, 3})));
    EXPECT_TRUE(none < oneTwo);
    // Separate lists with equal elements: array keys go by content, where a list held as a
    // SimpleValue goes by identity.
    EXPECT_FALSE(oneTwo < ArrayValue(list({1, 2})));
}

TEST_F(AttributeIndexTest, EmptyIndexFindsNothing) {
    const AttributeIndex<SimpleValue> index(*m_count);
    EXPECT_THAT(index.find(Var(5)), IsEmpty());
    EXPECT_THAT(index.find(Poco::RegularExpression(".*")), IsEmpty());
}

TEST_F(AttributeIndexTest, UpdatesMoveValuesBetweenKeysAndDropEmptiedKeys) {
    InspectedIndex<SimpleValue> index(*m_count);
    const AttributeValue first = valueOf(m_count, 1, Var(5L));
    const AttributeValue second = valueOf(m_count, 2, Var(5L));
    ASSERT_TRUE(index.update(first, Var(5L)));
    ASSERT_TRUE(index.update(second, Var(5L)));
    EXPECT_THAT(objects(index.find(Var(5))), ElementsAre(1, 2));

    // The value first still holds 5; the new key comes from the second argument, and the ids in
    // first tell the index which old entry to take out.
    ASSERT_TRUE(index.update(first, Var(6L)));
    EXPECT_THAT(objects(index.find(Var(5))), ElementsAre(2));
    EXPECT_THAT(objects(index.find(Var(6))), ElementsAre(1));
    EXPECT_EQ(2u, index.keys());

    ASSERT_TRUE(index.update(first, Var(6L)));
    EXPECT_THAT(objects(index.find(Var(6))), ElementsAre(1)) << "filed once, not twice";

    ASSERT_TRUE(index.update(second, Var(6L)));
    EXPECT_EQ(1u, index.keys()) << "the key 5 went with its last value";
    EXPECT_THAT(objects(index.find(Var(6))), ElementsAre(1, 2));
    EXPECT_EQ(2u, index.entries());
}

TEST_F(AttributeIndexTest, RemoveTakesOutOnlyIndexedValues) {
    InspectedIndex<SimpleValue> index(*m_count);
    const AttributeValue value = valueOf(m_count, 1, Var(5L));
    // Removing something absent counts as success; false is returned further down for a value of
    // another attribute.
    EXPECT_TRUE(index.remove(value)) << "never indexed";
    ASSERT_TRUE(index.update(value, Var(5L)));
    EXPECT_TRUE(index.remove(value));
    EXPECT_EQ(0u, index.keys());
    EXPECT_EQ(0u, index.entries());
    EXPECT_THAT(index.find(Var(5)), IsEmpty());
}

TEST_F(AttributeIndexTest, ValuesOfAnotherAttributeOrTypeAreRefused) {
    InspectedIndex<SimpleValue> index(*m_count);
    const AttributeValue other = valueOf(new Attribute("total", Integer, false), 1, Var(5));
    const AttributeValue otherType = valueOf(new Attribute("count", String, false), 1, Var(5));
    EXPECT_FALSE(index.update(other, Var(5)));
    EXPECT_EQ(1u, m_log->linesWith("Error: Failed to update index for attribute count with value for attribute total").size());
    EXPECT_FALSE(index.update(otherType, Var(5)));
    EXPECT_FALSE(index.remove(other));
    EXPECT_EQ(1u, m_log->linesWith("Error: Failed to remove index for attribute count").size());
    EXPECT_EQ(0u, index.entries());
}

TEST_F(AttributeIndexTest, FindsByTheWholeTextOfEveryKey) {
    AttributeIndex<SimpleValue> index(*m_count);
    for (long object = 1; object <= 30; ++object) {
        ASSERT_TRUE(index.update(valueOf(m_count, object, Var(object)), Var(object)));
    }
    EXPECT_THAT(objects(index.find(Poco::RegularExpression("2\\d"))),
                ElementsAre(20, 21, 22, 23, 24, 25, 26, 27, 28, 29));
    // Texts such as 10 or 30 contain a 1 or a 3 but are not covered whole, so they are left out.
    EXPECT_THAT(objects(index.find(Poco::RegularExpression("1|3"))), ElementsAre(1, 3)) << "in key (text) order";
}

TEST_F(AttributeIndexTest, ArrayValuesAreFiledOnceUnderTheWholeArray) {
    InspectedIndex<ArrayValue> index(*m_tags);
    ASSERT_TRUE(index.update(valueOf(m_tags, 1, list({2L, 2L})), list({2L, 2L})));
    ASSERT_TRUE(index.update(valueOf(m_tags, 2, list({1L, 2L})), list({1L, 2L})));
    ASSERT_TRUE(index.update(valueOf(m_tags, 3, list({1L, 2L})), list({1L, 2L})));
    EXPECT_EQ(2u, index.keys());
    // The key {1, 2} sorts before {2, 2}, hence objects 2 and 3 ahead of 1. The repeated 2 in the
    // list of object 1 still gives one entry.
    EXPECT_THAT(objects(index.find(Var(2))), ElementsAre(2, 3, 1));
    EXPECT_THAT(objects(index.find(Poco::RegularExpression("[12]"))), ElementsAre(2, 3, 1));
    EXPECT_THAT(objects(index.find(Var(3))), IsEmpty());
}

// Making the key fails before either map changes.
TEST_F(AttributeIndexTest, ValueThatMakesNoKeyLeavesTheIndexAsItWas) {
    InspectedIndex<ArrayValue> index(*m_tags);
    const AttributeValue value = valueOf(m_tags, 1, list({7L}));
    ASSERT_TRUE(index.update(value, list({7L})));
    // 7 is no list, so building the new key throws; had the old entry been taken out first, the
    // value would be lost from the index.
    EXPECT_THROW(index.update(value, Var(7)), Poco::BadCastException);
    EXPECT_THAT(objects(index.find(Var(7))), ElementsAre(1));
    EXPECT_EQ(1u, index.keys());
    EXPECT_EQ(1u, index.entries());
    EXPECT_THROW(index.update(valueOf(m_tags, 2, Var(1)), Var(1)), Poco::BadCastException);
    EXPECT_EQ(1u, index.entries());
}

// Object references kept as URIs have no text form: the index must still
// file, find and search them without failing.
TEST_F(AttributeIndexTest, ReferencesWithoutTextFormAreFiledFoundAndSkippedInSearches) {
    Poco::SharedPtr<Attribute> ref(new Attribute("ref", ObjectRef, false));
    InspectedIndex<SimpleValue> index(*ref);
    std::vector<std::string> paths;
    for (long object = 1; object <= 20; ++object) {
        // Twenty objects share five paths, and even objects hold a URI while odd ones hold text.
        // Path /s/r/3 belongs to 3, 8, 13 and 18: texts for 3 and 13, URIs for 8 and 18.
        paths.push_back("/s/r/" + std::to_string(object % 5));
        const Var content = object % 2 == 0 ? Var(Poco::URI(paths.back())) : Var(paths.back());
        ASSERT_TRUE(index.update(valueOf(ref, object, content), content));
    }
    EXPECT_THAT(objects(index.find(Var(Poco::URI("/s/r/3")))), ElementsAre(8, 18));
    EXPECT_THAT(objects(index.find(Var(std::string("/s/r/3")))), ElementsAre(3, 13));
    m_log->clear();
    EXPECT_THAT(objects(index.find(Poco::RegularExpression("/s/r/[34]"))), ElementsAre(3, 13, 9, 19));
    // The warning counts keys, not entries: ten objects hold URIs, but they share five distinct
    // keys.
    EXPECT_EQ(1u, m_log->linesWith("Warning: Search in index for attribute ref skipped 5 values without text form").size());
    for (long object = 1; object <= 20; ++object) {
        // The value passed is empty, so removal must find the old key by object and value id and
        // not by content.
        ASSERT_TRUE(index.remove(valueOf(ref, object, Var())));
    }
    EXPECT_EQ(0u, index.keys());
}

}  // namespace
