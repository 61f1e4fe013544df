// The element's indexes and the object store over 10,000 objects, kept in
// step as the data cache keeps them: after inserts, updates, emptied values,
// deletions and every kind of refused step, a search by value or expression
// finds exactly what the stored objects hold.

#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/DBData/AttributeValue.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Ornal::DBData;
using namespace servicedb_test;
using Poco::Dynamic::Var;
using Entries = std::set<std::pair<long, long>>;

constexpr long kObjects = 10000;

// The expected result of each search comes from a scan of the stored objects, the actual one from
// the index. m_live lists the DB ids that should be stored and has to change with each insert and
// removal.
class IndexConsistencyTest : public ::testing::Test {
protected:
    void SetUp() override { ornal_test::LogCapture::install(); }

    Var randomCount() {
        // One in ten is a text that no integer conversion accepts.
        const int pick = std::uniform_int_distribution<int>(0, 109)(m_random);
        // The numbers are given as text so that the attribute has to convert them. 42 goes in as
        // "42" and is later searched as a number, while 100 to 109 become texts such as "x100" and
        // are refused.
        return pick >= 100 ? Var(std::string("x") + std::to_string(pick)) : Var(std::to_string(pick));
    }
    Var randomLabel() { return Var("label-" + std::to_string(std::uniform_int_distribution<int>(0, 299)(m_random))); }
    Var randomTags() {
        AttributeValue::List tags;
        const int n = std::uniform_int_distribution<int>(0, 3)(m_random);
        for (int i = 0; i < n; ++i) {
            // The same number may be drawn twice for one list, for example 4 and 4. A search for 4
            // must still return that value once, which asSet checks.
            tags.emplace_back(std::uniform_int_distribution<int>(0, 9)(m_random));
        }
        return Var(tags);
    }
    // References to one of 50 paths, as a text or as a URI (which has no
    // text form for the index).
    Var randomRef() {
        // The paths must be filled before the first call, since size() - 1 wraps round to a huge
        // number when the list is empty.
        const std::string path = m_refPaths[std::uniform_int_distribution<std::size_t>(0, m_refPaths.size() - 1)(m_random)];
        return std::uniform_int_distribution<int>(0, 1)(m_random) == 0 ? Var(path) : Var(Poco::URI(path));
    }
    Var randomValue(const std::string& name) {
        if (name == "count") {
            return randomCount();
        }
        if (name == "label") {
            return randomLabel();
        }
        if (name == "tags") {
            return randomTags();
        }
        return randomRef();
    }

    // Has to return void because ASSERT_TRUE leaves the function with a plain return. Callers wrap
    // it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void insertOne() {
        const long dbId = m_cache.store().getNextId();
        char uuid[40];
        // The running number keeps the UUIDs distinct even if a DB id were given out twice. Id 10
        // made as the twelfth object gives 0000000a-0000-4000-8000-00000000000c, which is 36
        // characters and fits the buffer with its end mark.
        std::snprintf(uuid, sizeof uuid, "%08lx-0000-4000-8000-%012lx", static_cast<unsigned long>(dbId), ++m_made);
        auto object = makeObject(m_schema, dbId, uuid);
        for (const char* name : {"count", "label", "tags", "ref"}) {
            setValue(*object, name, randomValue(name));  // a refused value stays empty
        }
        ASSERT_TRUE(m_cache.insert(*object));
        m_live.push_back(dbId);
    }

    // m_live must not be empty. The test keeps it filled by inserting a new object after each
    // removal.
    long randomLive() { return m_live[std::uniform_int_distribution<std::size_t>(0, m_live.size() - 1)(m_random)]; }

    const IAttributeIndex& index(const std::string& name) { return *m_schema.element->getIndexes().at(name); }

    // The stored values of the registered objects, read once per check.
    struct StoredValue {
        long object;
        long value;
        std::string name;
        Var content;
    };
    std::vector<StoredValue> snapshot() {
        std::vector<StoredValue> values;
        for (const auto& registered : m_schema.element->getXObjectIds()) {
            const auto object = m_cache.store().get(registered.first);
            // A missing object is reported and then skipped, so that the check goes on without
            // using a null pointer.
            EXPECT_FALSE(object.isNull()) << "registered but not stored: " << registered.first;
            if (object.isNull()) {
                continue;
            }
            for (const auto& value : object->getAttributeValues()) {
                // Emptied and refused values have no place in an index, so they must not be
                // expected from a search either.
                if (!value->getValue().isEmpty()) {
                    values.push_back({object->getDBID(), value->getDBID(), value->getName(), value->getValue()});
                }
            }
        }
        return values;
    }
    // What the stored objects hold, by (object, value) ids.
    static Entries storedWhere(const std::vector<StoredValue>& values, const std::string& name,
                               const std::function<bool(const Var&)>& holds) {
        Entries entries;
        for (const StoredValue& value : values) {
            // The name is compared first because the predicates extract a fixed type, and Poco
            // throws when a Var holds another one.
            if (value.name == name && holds(value.content)) {
                entries.emplace(value.object, value.value);
            }
        }
        return entries;
    }
    static Entries asSet(const std::vector<Index::IndexEntry>& found) {
        Entries entries;
        for (const auto& entry : found) {
            // A set would hide an entry that the index returns twice, so the result of the
            // insertion is checked.
            EXPECT_TRUE(entries.emplace(entry.getXObjId(), entry.getValueId()).second) << "entry found twice";
        }
        return entries;
    }
    static bool listHolds(const Var& value, long wanted) {
        // extract does not convert, so this also requires that the list is stored behind a ListPtr
        // and its items as long, although they were given as int.
        const auto& list = *value.extract<AttributeValue::ListPtr>();
        return std::any_of(list.begin(), list.end(), [wanted](const Var& v) { return v.extract<long>() == wanted; });
    }

    void verify() {
        SCOPED_TRACE("after " + std::to_string(m_steps) + " steps");
        // The scan below starts from the register, so it would not notice an object that is
        // missing there. Comparing the number with m_live covers that.
        EXPECT_EQ(m_live.size(), m_schema.element->getXObjectIds().size());
        const std::vector<StoredValue> values = snapshot();
        for (long count : {0L, 42L, 99L}) {
            EXPECT_EQ(storedWhere(values, "count", [count](const Var& v) { return v.extract<long>() == count; }),
                      asSet(index("count").find(Var(count))))
                << count;
        }
        // The expression is applied to the text of the number. Counts run from 0 to 99, so it fits
        // just 40 to 49, the same as count / 10 == 4: 47 gives 4, while 4 gives 0 and lacks the
        // second digit. A wider range of counts would need this pair thought through again.
        EXPECT_EQ(storedWhere(values, "count", [](const Var& v) { return v.extract<long>() / 10 == 4; }),
                  asSet(index("count").find(Poco::RegularExpression("4\\d"))));
        // Every label has at least one character, so this has to return all labels that are
        // stored.
        EXPECT_EQ(storedWhere(values, "label", [](const Var&) { return true; }),
                  asSet(index("label").find(Poco::RegularExpression(".+"))));
        EXPECT_EQ(storedWhere(values, "label", [](const Var& v) { return v.extract<std::string>() == "label-17"; }),
                  asSet(index("label").find(Var(std::string("label-17")))));
        for (long tag : {0L, 9L}) {
            EXPECT_EQ(storedWhere(values, "tags", [tag](const Var& v) { return listHolds(v, tag); }),
                      asSet(index("tags").find(Var(tag))))
                << tag;
        }
        // The same path is stored as text in some objects and as a URI in others. Each search must
        // find only the values of its own type, although both look alike when printed.
        const std::string& path = m_refPaths[3];
        EXPECT_EQ(storedWhere(values, "ref",
                              [&path](const Var& v) {
                                  return v.type() == typeid(Poco::URI) && v.extract<Poco::URI>().toString() == path;
                              }),
                  asSet(index("ref").find(Var(Poco::URI(path)))));
        EXPECT_EQ(storedWhere(values, "ref",
                              [&path](const Var& v) {
                                  return v.type() == typeid(std::string) && v.extract<std::string>() == path;
                              }),
                  asSet(index("ref").find(Var(path))));
        EXPECT_EQ(storedWhere(values, "ref", [](const Var& v) { return v.type() == typeid(std::string); }),
                  asSet(index("ref").find(Poco::RegularExpression("/.*"))))
            << "searches skip the references without text form";
    }

    // The fixed seed repeats the same choices in each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 m_random{4711};
    Schema m_schema = makeSchema("svc", "things",
                                 {{"count", Integer, false}, {"label", String, false}, {"tags", Integer, true},
                                  {"ref", ObjectRef, false}});
    std::vector<std::string> m_refPaths;
    TestDataCache m_cache;
    std::vector<long> m_live;
    // Serves as loop counter of the test and as the step number in failure messages, which is why
    // it is a member.
    long m_steps = 0;
    unsigned long m_made = 0;
};

TEST_F(IndexConsistencyTest, StoreAndIndexesAgreeAfterEveryKindOfStepOver10000Objects) {
    for (int i = 0; i < 50; ++i) {
        // These objects only supply random UUIDs and are not stored. The references therefore lead
        // nowhere, which does not matter as only their paths are indexed.
        XObject target(nullptr);
        target.generateId();
        m_refPaths.push_back(m_schema.pathOf(target.getUUID()));
    }
    for (long i = 0; i < kObjects; ++i) {
        ASSERT_NO_FATAL_FAILURE(insertOne());
    }
    // A check before the first step separates faults of the inserts from those of the later
    // changes.
    verify();

    const std::vector<std::string> names{"count", "label", "tags", "ref"};
    for (m_steps = 1; m_steps <= 3000; ++m_steps) {
        const long dbId = randomLive();
        // The attributes take turns by step number, for example label at step 1 and count at step
        // 4, while the kind of step is drawn at random. Two of the eight draws are updates and
        // each other kind has one.
        const std::string& name = names[m_steps % names.size()];
        switch (std::uniform_int_distribution<int>(0, 7)(m_random)) {
        case 0:
        case 1:
            // Updates; a refused value leaves store and index as they were.
            m_cache.update(dbId, name, randomValue(name));
            break;
        case 2:
            // The value may be empty already, from an earlier clearing or a refused set. Clearing
            // it again has to succeed too.
            ASSERT_TRUE(m_cache.clearValue(dbId, name));
            break;
        case 3:
            ASSERT_TRUE(m_cache.remove(dbId));
            // The id leaves the list before a new object is added, so the list matches the store
            // again and the number of objects stays at 10,000.
            m_live.erase(std::find(m_live.begin(), m_live.end(), dbId));
            ASSERT_NO_FATAL_FAILURE(insertOne());
            break;
        case 4: {
            // A second object with a stored UUID is refused before anything changes.
            const auto twin = makeObject(m_schema, m_cache.store().getNextId(), m_cache.store().get(dbId)->getUUID());
            ASSERT_FALSE(m_cache.insert(*twin));
            break;
        }
        case 5: {
            // An index refuses a value of another attribute.
            const auto stored = m_cache.store().get(dbId);
            Poco::SharedPtr<IAttributeIndex> count = m_schema.element->getIndexes().at("count");
            Poco::SharedPtr<IAttributeIndex> label = m_schema.element->getIndexes().at("label");
            // Both calls go straight to the index. The element would pick the index by the value's
            // own attribute and never bring about this mismatch.
            ASSERT_FALSE(count->update(*stored->getValue("label"), Var(1)));
            ASSERT_FALSE(label->remove(*stored->getValue("count")));
            break;
        }
        case 6: {
            // An array index cannot key a single value; it stays as it was.
            const auto stored = m_cache.store().get(dbId);
            // The call bypasses the cache and its checked set. If the index dropped the old
            // entries before it threw, the stored tags would no longer be found at the next check.
            EXPECT_THROW(m_schema.element->updateIndex(*stored->getValue("tags"), Var(3)), Poco::BadCastException);
            break;
        }
        default: {
            // A value the attribute refuses: the checked set fails first.
            ASSERT_FALSE(m_cache.update(dbId, "count", Var(std::string("not a number"))));
            ASSERT_FALSE(m_cache.update(dbId, "ref", Var(5)));
            break;
        }
        }
        // Each check reads all stored objects, so it runs only after steps 1500 and 3000. A
        // mismatch may therefore stem from any step since the check before.
        if (m_steps % 1500 == 0) {
            verify();
        }
    }
}

}  // namespace
