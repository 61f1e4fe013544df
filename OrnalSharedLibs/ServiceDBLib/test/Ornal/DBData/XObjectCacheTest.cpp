// The object store: DB ids handed out and wrapped, insertion refusals,
// lookups by DB id and UUID text, copies independent of the store, and
// values changed in place.

#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/DBData/XObjectCache.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace Ornal::DBData;
using namespace servicedb_test;
using Poco::Dynamic::Var;

// Sets the store's id counter, which only the store moves.
struct CounterStore : XObjectCache {
    // Lets a test put the counter where it likes, so the wrap at the top of the range can be
    // reached without filling the store.
    void setNextId(long id) { m_nextId = id; }
    long nextId() const { return m_nextId; }
};

class XObjectCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ornal_test::LogCapture::install(); }
    // With no uuid given, the choice is left to makeObject; tests pass one when they need a known
    // or an already used UUID.
    Poco::SharedPtr<XObject> object(long dbId, const std::string& uuid = "") { return makeObject(m_schema, dbId, uuid); }

    Schema m_schema = makeSchema("svc", "things", {{"count", Integer, false}, {"tags", String, true}});
    CounterStore m_store;
};

TEST_F(XObjectCacheTest, NextIdIsTheFirstFreeOneAndIsNotReserved) {
    EXPECT_EQ(1, m_store.getNextId());
    // Asking again gives the same id, because an id is taken only by inserting an object with it.
    // Two callers that both ask before either inserts get the same number.
    EXPECT_EQ(1, m_store.getNextId());
    // The temporary object is gone after this statement, which works because the store keeps a
    // copy of its own.
    ASSERT_TRUE(m_store.insertObject(*object(1)));
    EXPECT_EQ(2, m_store.getNextId());
    ASSERT_TRUE(m_store.insertObject(*object(2)));
    ASSERT_TRUE(m_store.insertObject(*object(3)));
    // Moves the counter back onto used ids. The search then steps over 1, 2 and 3, returns 4 and
    // leaves the counter there.
    m_store.setNextId(1);
    EXPECT_EQ(4, m_store.getNextId());
    EXPECT_EQ(4, m_store.nextId());
}

TEST_F(XObjectCacheTest, IdsWrapFromTheLastToOne) {
    // The highest id in use is one below the largest long: once it is taken, the next id is 1 and
    // not the maximum itself.
    const long last = std::numeric_limits<long>::max() - 1;
    ASSERT_TRUE(m_store.insertObject(*object(last)));
    m_store.setNextId(last);
    EXPECT_EQ(1, m_store.getNextId());
}

TEST_F(XObjectCacheTest, ClearKeepsTheCounter) {
    ASSERT_TRUE(m_store.insertObject(*object(1)));
    EXPECT_EQ(2, m_store.getNextId());
    m_store.clear();
    EXPECT_FALSE(m_store.exists(1L));
    // Id 1 is free again after clear(), yet the answer stays 2, so ids of cleared objects are not
    // handed out again at once.
    EXPECT_EQ(2, m_store.getNextId());
}

TEST_F(XObjectCacheTest, InsertRefusesMissingOrTakenIds) {
    auto stored = object(1);
    ASSERT_TRUE(m_store.insertObject(*stored));
    // An object whose DB id was never set has -1 and cannot be stored.
    EXPECT_FALSE(m_store.insertObject(*object(-1)));
    EXPECT_FALSE(m_store.insertObject(*object(1)));
    // DB id 2 is free here, but the UUID is taken. Both keys have to be new.
    EXPECT_FALSE(m_store.insertObject(*object(2, stored->getUUID())));
    auto nullUuid = object(3);
    nullUuid->setId(UUID());
    EXPECT_FALSE(m_store.insertObject(*nullUuid));
    // A refused object must leave no trace under its DB id either, as it would if one map were
    // filled before the UUID was checked.
    EXPECT_FALSE(m_store.exists(2L));
    EXPECT_FALSE(m_store.exists(3L));
}

TEST_F(XObjectCacheTest, FindsByDbIdAndByUuidTextInAnyCase) {
    auto stored = object(1, "abcdef00-0000-4000-8000-000000000000");
    ASSERT_TRUE(setValue(*stored, "count", Var(3)));
    ASSERT_TRUE(m_store.insertObject(*stored));
    XObject copy(nullptr);
    // The letter case of the text does not matter to the lookup. A text that is no UUID, such as
    // "nope", counts as not found and does not throw.
    ASSERT_TRUE(m_store.get(std::string("ABCDEF00-0000-4000-8000-000000000000"), copy, true));
    EXPECT_EQ(1, copy.getDBID());
    // extract() wants the exact held type, and Var(3) was built from an int, so this also shows
    // that the checked setValue had turned the number into a long.
    EXPECT_EQ(3, copy.getValue("count")->getValue().extract<long>());
    EXPECT_FALSE(m_store.get(std::string("nope"), copy, true));
    EXPECT_FALSE(m_store.get(2L, copy, true));
    EXPECT_TRUE(m_store.exists(std::string("ABCDEF00-0000-4000-8000-000000000000")));
    EXPECT_FALSE(m_store.exists(std::string("nope")));
    EXPECT_TRUE(m_store.get(std::string("nope")).isNull());
    EXPECT_FALSE(m_store.get(Poco::UUID("abcdef00-0000-4000-8000-000000000000")).isNull());
}

TEST_F(XObjectCacheTest, CopyWithoutValuesHasEmptySlots) {
    auto stored = object(1);
    ASSERT_TRUE(setValue(*stored, "count", Var(3)));
    ASSERT_TRUE(m_store.insertObject(*stored));
    XObject copy(nullptr);
    ASSERT_TRUE(m_store.get(1L, copy, false));
    // The copy still has one slot for each value of the stored object; only the content is
    // missing, the 3 in count included.
    ASSERT_EQ(stored->getAttributeValues().size(), copy.getAttributeValues().size());
    for (const auto& value : copy.getAttributeValues()) {
        EXPECT_TRUE(value->getValue().isEmpty());
    }
}

// The store keeps its own copy, and hands out copies, that share no list
// with anyone: an in-place array change elsewhere never reaches it.
TEST_F(XObjectCacheTest, StoredAndSelectedCopiesShareNoArrayList) {
    auto inserted = object(1);
    ASSERT_TRUE(setValue(*inserted, "tags", Poco::JSON::Parser().parse(R"(["a"])")));
    ASSERT_TRUE(m_store.insertObject(*inserted));
    // Changes the list of the source after the insert. If the store had copied just the pointer to
    // the list, "b" would show up in the stored object.
    ASSERT_TRUE(inserted->getValue("tags")->appendArrayValue(Var(std::string("b")), true));

    XObject selected(nullptr);
    ASSERT_TRUE(m_store.get(1L, selected, true));
    ASSERT_TRUE(selected.getValue("tags")->appendArrayValue(Var(std::string("c")), true));

    const auto stored = m_store.get(1L);
    // One element left means that neither "b" from the source nor "c" from the selected copy got
    // through.
    EXPECT_EQ(1u, stored->getValue("tags")->getValue().extract<AttributeValue::ListPtr>()->size());
}

TEST_F(XObjectCacheTest, SharedGetHandsOutTheStoredObjectItself) {
    ASSERT_TRUE(m_store.insertObject(*object(1)));
    const auto first = m_store.get(1L);
    // updateValue and removeValue name a value by the object's DB id and the value's own DB id, so
    // the second is read from the slot.
    const long valueId = first->getValue("count")->getDBID();
    // The store does not check the type: a text goes into the Integer slot. It is visible through
    // first at once, since that pointer leads to the stored object.
    ASSERT_TRUE(m_store.updateValue(1, valueId, Var(std::string("unchecked"))));
    EXPECT_EQ("unchecked", first->getValue("count")->getValue().extract<std::string>());
    // An unknown value id and an unknown object id both give false and no exception.
    EXPECT_FALSE(m_store.updateValue(1, 99, Var(1)));
    EXPECT_FALSE(m_store.updateValue(2, valueId, Var(1)));
    EXPECT_TRUE(m_store.removeValue(1, valueId));
    EXPECT_TRUE(first->getValue("count")->getValue().isEmpty());
    // removeValue empties the slot but keeps it, so the number of values does not change.
    EXPECT_EQ(first->getAttributeValues().size(), m_store.get(1L)->getAttributeValues().size());
}

TEST_F(XObjectCacheTest, RemovalByEitherKeyLeavesBothMaps) {
    const auto a = object(1);
    const auto b = object(2);
    ASSERT_TRUE(m_store.insertObject(*a));
    ASSERT_TRUE(m_store.insertObject(*b));
    m_store.removeObject(1L);
    // Each removal is checked through the other key: removed by DB id and looked up by UUID here,
    // then the other way round below. An entry left in one of the maps would be found.
    EXPECT_FALSE(m_store.exists(a->getId().get()));
    m_store.removeObject(Poco::toUpper(b->getUUID()));
    EXPECT_FALSE(m_store.exists(2L));
    // Removing an unknown key, even a text that is no UUID, does nothing. The test only needs
    // these calls to return.
    m_store.removeObject(std::string("nope"));
    m_store.removeObject(7L);
}

}  // namespace
