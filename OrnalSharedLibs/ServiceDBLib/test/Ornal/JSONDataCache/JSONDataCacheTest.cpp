// The data cache's store: insertion with the default values, selections at
// the expansion levels, references that no longer resolve leaving the store
// on the next selection, value write-back with its index (and nothing kept
// of a write the index refuses), and the selections of definitions.

#include "Ornal/JSONDataCache/JSONDataCache.h"

#include "Ornal/DBData/DBDataTestSupport.h"
#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Ornal::DBData::Attribute;
using Ornal::DBData::AttributeValue;
using Ornal::DBData::Element;
using Ornal::DBData::XObject;
using Ornal::JSONDataCache::JSONDataCache;
using Poco::Dynamic::Var;
using servicedb_test::Schema;

// Reads the store itself, where references are kept as UUID texts.
class InspectableCache : public JSONDataCache {
public:
    using JSONDataCache::JSONDataCache;
    // An unknown UUID and an emptied value both come back as an empty Var, so a test expecting
    // emptiness should know the object exists. The value comes straight from the stored object,
    // with no expansion or clean-up of references as a selection would do.
    Var stored(const std::string& uuid, const std::string& name) const {
        Poco::SharedPtr<XObject> object = m_objects.get(uuid);
        return object.isNull() ? Var() : object->getValue(name)->getValue();
    }
};

// The Var must hold a list: extract throws when it holds something else, so calling this on a
// value that was removed ends the test with an exception rather than an empty result.
std::vector<std::string> texts(const Var& list) {
    std::vector<std::string> out;
    for (const Var& entry : *list.extract<AttributeValue::ListPtr>()) {
        out.push_back(entry.convert<std::string>());
    }
    return out;
}

// The schema, the service map and the cache all work on the same service object, so a test can
// change the cache and check the effect through m_schema, or change m_schema and see the cache
// follow. Each test gets its own set from SetUp.
class JSONDataCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = &ornal_test::LogCapture::install();
        // Attribute b is declared before a on purpose: the insertion test expects values in name
        // order, which a schema already declared in that order could not tell apart from
        // declaration order.
        m_schema = servicedb_test::makeSchema("svc", "things",
                                              {{"b", Ornal::DBData::String, false},
                                               {"a", Ornal::DBData::Integer, false},
                                               {"ref", Ornal::DBData::ObjectRef, false},
                                               {"refs", Ornal::DBData::ObjectRef, true},
                                               {"tags", Ornal::DBData::String, true}});
        // The map entry points to the schema's own service, and the cache is built from this map,
        // so the entry has to be there before the cache is used.
        m_services["svc"] = m_schema.service;
        m_cache.reset(new InspectableCache(m_services));
    }

    // The text goes in as the wanted UUID and comes back as the one the cache used, which is why
    // the copy is returned and not the argument.
    std::string insert(const std::string& uuid = "") {
        std::string text = uuid;
        EXPECT_TRUE(m_cache->insertXObject("svc", "things", text));
        return text;
    }

    // Sets one value of a selected copy and writes it back.
    bool write(const std::string& uuid, const std::string& name, const Var& value, bool removalAllowed = true) {
        // Level -1 leaves references empty in the copy, which does no harm here because only the
        // one slot being changed is written back. The check below is an EXPECT because the ASSERT
        // macros cannot be used in a function that returns a value.
        Poco::SharedPtr<XObject> copy = m_cache->selectXObject(uuid, -1);
        EXPECT_FALSE(copy.isNull());
        Poco::SharedPtr<AttributeValue> slot = copy->getValue(name);
        slot->setValue(value, false);
        // Only the slot is handed over, not the object: it carries the id of its parent object,
        // and that is how the cache knows where to store it.
        return m_cache->updateCacheAttributeValueById(*slot, removalAllowed);
    }

    // References are written as such paths, while the store keeps the bare UUID, so expectations
    // on stored references compare with the UUID and not with this text.
    std::string path(const std::string& uuid) const { return m_schema.pathOf(uuid); }

    // Looks in the attribute's own index, independently of the store, so tests can check that both
    // agree. An empty result means no object is indexed under the key. References are indexed by
    // the bare UUID, not by the path they were written with.
    std::vector<long> indexed(const std::string& name, const Var& key) const {
        std::vector<long> ids;
        for (const auto& entry : m_schema.element->getIndexes().at(name)->find(key)) {
            ids.push_back(entry.getXObjId());
        }
        return ids;
    }

    // Members are destroyed in reverse order, so the cache goes before the service map and the
    // schema it works on. Keep m_cache last.
    ornal_test::LogCapture* m_log = nullptr;
    Schema m_schema;
    JSONDataCache::ServiceMap m_services;
    std::unique_ptr<InspectableCache> m_cache;
};

TEST_F(JSONDataCacheTest, InsertionGivesOneValuePerAttributeInNameOrderWithTheDefaults) {
    XObject object(nullptr);
    // The object starts without an element. Insertion has to supply everything: the UUID, the id
    // and one value per attribute.
    ASSERT_TRUE(m_cache->insertXObject("svc", "things", object));
    const std::string uuid = object.getUUID();
    // A UUID text has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
    ASSERT_EQ(uuid.size(), 36u);

    // The ids count up in name order over all attributes: a is 1 and b is 2 despite their
    // declaration order, and id, name and uri, which makeSchema adds to the five given in SetUp,
    // take their places among them at 3, 4 and 8.
    const std::vector<std::pair<std::string, long>> expected = {{"a", 1},   {"b", 2},    {"id", 3},   {"name", 4},
                                                                {"ref", 5}, {"refs", 6}, {"tags", 7}, {"uri", 8}};
    // Stops the test on a wrong count, since the loop indexes the values by the expected
    // positions.
    ASSERT_EQ(object.getAttributeValues().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const AttributeValue& value = *object.getAttributeValues()[i];
        EXPECT_EQ(value.getName(), expected[i].first);
        EXPECT_EQ(value.getDBID(), expected[i].second);
        EXPECT_EQ(value.getParent(), object.getDBID());
    }
    EXPECT_EQ(m_cache->stored(uuid, "id").convert<std::string>(), uuid);
    EXPECT_EQ(m_cache->stored(uuid, "name").convert<std::string>(), "");
    EXPECT_EQ(m_cache->stored(uuid, "uri").convert<std::string>(), "/svc/things/" + uuid);
    // Attributes without a default still get a slot with an id, as counted above, but the slot
    // holds no value.
    EXPECT_TRUE(m_cache->stored(uuid, "a").isEmpty());
    EXPECT_TRUE(m_cache->stored(uuid, "b").isEmpty());
    // The index is filled during insertion, so the new object can be found by its id value without
    // any later write.
    EXPECT_EQ(indexed("id", Var(uuid)), std::vector<long>{object.getDBID()});
    EXPECT_TRUE(m_cache->existsObjectWithId(object.getDBID()));
    EXPECT_EQ(m_schema.element->getXObjectId(uuid), object.getDBID());
}

TEST_F(JSONDataCacheTest, InsertionKeepsAGivenUuidDrawsOneForTheNullUuidAndRefusesATakenOne) {
    const std::string given = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    XObject withValues(m_schema.element);
    withValues.setUUID(Ornal::DBData::UUID(given));
    servicedb_test::makeObject(m_schema, 99, given);
    ASSERT_TRUE(m_cache->insertXObject("svc", "things", withValues));
    EXPECT_EQ(withValues.getUUID(), given);

    // A text that is no UUID is not an error: the cache draws a fresh one and overwrites the text
    // with it. The id is an output too, so the -1 has to be replaced by the number that the
    // element records for the drawn UUID.
    std::string drawn = "not a uuid";
    long id = -1;
    ASSERT_TRUE(m_cache->insertXObject("svc", "things", drawn, id));
    EXPECT_NE(drawn, "not a uuid");
    EXPECT_EQ(drawn.size(), 36u);
    EXPECT_EQ(m_schema.element->getXObjectId(drawn), id);

    // Values the caller put in do not reach the store; a taken UUID changes nothing.
    Poco::SharedPtr<XObject> again = servicedb_test::makeObject(m_schema, 500, given);
    servicedb_test::setValue(*again, "b", Var(std::string("caller's")));
    // The refusal must leave the caller's object as it was. Its id 500 and its own value of b
    // would both be overwritten if the cache prepared the object before checking the UUID.
    EXPECT_FALSE(m_cache->insertXObject("svc", "things", *again));
    EXPECT_EQ(again->getDBID(), 500);
    EXPECT_EQ(again->getValue("b")->getValue().convert<std::string>(), "caller's");
    EXPECT_EQ(m_log->linesWith("Failed to insert XObject with pre-defined UUID " + given + " as it is already in use!").size(),
              1u);

    std::string fresh = insert();
    Poco::SharedPtr<XObject> withB = servicedb_test::makeObject(m_schema, 501);
    servicedb_test::setValue(*withB, "b", Var(std::string("dropped")));
    // The insertion succeeds, but the store starts from the defaults: the caller's b is dropped,
    // and values have to be written separately afterwards.
    ASSERT_TRUE(m_cache->insertXObject("svc", "things", *withB));
    EXPECT_TRUE(m_cache->stored(withB->getUUID(), "b").isEmpty());

    std::string unknown;
    // An unknown resource is refused and logged once, without creating anything for it.
    EXPECT_FALSE(m_cache->insertXObject("svc", "nothing", unknown));
    EXPECT_EQ(m_log->linesWith("Tried to insert XObject for unknown element type").size(), 1u);
}

TEST_F(JSONDataCacheTest, SelectionsExpandReferencesOneStepPerLevel) {
    // The chain is top to middle to leaf, with b set on middle and leaf, so that each level shows
    // whether a referenced object came with its values or only with its keys.
    const std::string leaf = insert();
    const std::string middle = insert();
    const std::string top = insert();
    ASSERT_TRUE(write(leaf, "b", Var(std::string("leaf b"))));
    ASSERT_TRUE(write(middle, "b", Var(std::string("middle b"))));
    ASSERT_TRUE(write(middle, "ref", Var(path(leaf))));
    ASSERT_TRUE(write(top, "ref", Var(path(middle))));
    // The path given to the write has been reduced to the UUID of the object it names.
    EXPECT_EQ(m_cache->stored(top, "ref").convert<std::string>(), middle);

    // At level -1 the object's own values are there but a reference is left empty, even though the
    // store holds one.
    Poco::SharedPtr<XObject> flat = m_cache->selectXObject(top, -1);
    EXPECT_TRUE(flat->getValue("ref")->getValue().isEmpty());
    EXPECT_EQ(flat->getValue("uri")->getValue().convert<std::string>(), path(top));

    // Level 0 replaces the reference by an object in reference form: its id is filled, while b
    // stays empty although the store has "middle b", and its own reference is not followed.
    Poco::SharedPtr<XObject> level0 = m_cache->selectXObject(top, 0);
    Poco::SharedPtr<XObject> m0 = level0->getValue("ref")->getValue().extract<Poco::SharedPtr<XObject>>();
    EXPECT_EQ(m0->getUUID(), middle);
    EXPECT_EQ(m0->getValue("id")->getValue().convert<std::string>(), middle);
    EXPECT_TRUE(m0->getValue("b")->getValue().isEmpty());
    EXPECT_TRUE(m0->getValue("ref")->getValue().isEmpty());

    // Level 1 moves that border one object further: middle now has its values, and leaf is the one
    // in reference form.
    Poco::SharedPtr<XObject> level1 = m_cache->selectXObject(top, 1);
    Poco::SharedPtr<XObject> m1 = level1->getValue("ref")->getValue().extract<Poco::SharedPtr<XObject>>();
    EXPECT_EQ(m1->getValue("b")->getValue().convert<std::string>(), "middle b");
    Poco::SharedPtr<XObject> l1 = m1->getValue("ref")->getValue().extract<Poco::SharedPtr<XObject>>();
    EXPECT_EQ(l1->getUUID(), leaf);
    EXPECT_TRUE(l1->getValue("b")->getValue().isEmpty());

    // A selected copy is the caller's: changing it leaves the store alone.
    level1->getValue("b")->setValue(Var(std::string("changed")), false);
    EXPECT_TRUE(m_cache->stored(top, "b").isEmpty());
}

TEST_F(JSONDataCacheTest, ReferencesToDeletedObjectsLeaveTheStoreOnTheNextSelection) {
    const std::string gone = insert();
    const std::string kept = insert();
    const std::string alsoGone = insert();
    const std::string holder = insert();
    ASSERT_TRUE(write(holder, "ref", Var(path(gone))));
    // The surviving reference stands between the two that will be deleted, so the clean-up has to
    // remove entries on both sides of it and keep the middle one.
    AttributeValue::ListPtr list(new AttributeValue::List{Var(path(gone)), Var(path(kept)), Var(path(alsoGone))});
    ASSERT_TRUE(write(holder, "refs", Var(list)));
    EXPECT_EQ(texts(m_cache->stored(holder, "refs")), (std::vector<std::string>{gone, kept, alsoGone}));
    const long holderId = m_schema.element->getXObjectId(holder);
    EXPECT_EQ(indexed("ref", Var(gone)), std::vector<long>{holderId});

    // Deleting does not look for holders. The store keeps the dangling UUIDs until a selection
    // tries to resolve them, and a second deletion of the same UUID returns false.
    ASSERT_TRUE(m_cache->deleteXObject(gone));
    ASSERT_TRUE(m_cache->deleteXObject(alsoGone));
    EXPECT_FALSE(m_cache->deleteXObject(gone));
    // Untouched until the holder is selected again.
    EXPECT_EQ(m_cache->stored(holder, "ref").convert<std::string>(), gone);

    // This selection does two jobs: the copy it returns leaves out what cannot be resolved, and
    // the store is corrected to match. The checks after it look at the copy first and then at the
    // store.
    Poco::SharedPtr<XObject> selected = m_cache->selectXObject(holder, 0);
    EXPECT_TRUE(selected->getValue("ref")->getValue().isEmpty());
    const auto& resolved = *selected->getValue("refs")->getValue().extract<AttributeValue::ListPtr>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].extract<Poco::SharedPtr<XObject>>()->getUUID(), kept);

    EXPECT_TRUE(m_cache->stored(holder, "ref").isEmpty());
    // The index entry has to go together with the stored reference, or a search for the deleted
    // UUID would still return the holder.
    EXPECT_TRUE(indexed("ref", Var(gone)).empty());
    EXPECT_EQ(texts(m_cache->stored(holder, "refs")), std::vector<std::string>{kept});
    EXPECT_EQ(m_log->linesWith("Failed to retrieve references for " + holder + " attribute ref").size(), 1u);
}

TEST_F(JSONDataCacheTest, WriteBackOfEmptiedValuesRemovesThemOnlyWhenAllowed) {
    const std::string uuid = insert();
    const long id = m_schema.element->getXObjectId(uuid);
    ASSERT_TRUE(write(uuid, "b", Var(std::string("value"))));
    EXPECT_EQ(indexed("b", Var(std::string("value"))), std::vector<long>{id});

    // With removal not allowed, an empty value is refused as a whole: the old value stays in the
    // store and remains indexed.
    EXPECT_FALSE(write(uuid, "b", Var(), false));
    EXPECT_EQ(m_cache->stored(uuid, "b").convert<std::string>(), "value");
    EXPECT_EQ(indexed("b", Var(std::string("value"))), std::vector<long>{id});

    EXPECT_TRUE(write(uuid, "b", Var(), true));
    EXPECT_TRUE(m_cache->stored(uuid, "b").isEmpty());
    EXPECT_TRUE(indexed("b", Var(std::string("value"))).empty());

    // Array entries: empty ones are dropped; all empty with removal allowed
    // removes the value.
    AttributeValue::ListPtr tags(new AttributeValue::List{Var(std::string("x")), Var(), Var(std::string("y"))});
    // The list x, empty, y is stored as x, y: an empty entry is dropped without failing the write.
    ASSERT_TRUE(write(uuid, "tags", Var(tags)));
    EXPECT_EQ(texts(m_cache->stored(uuid, "tags")), (std::vector<std::string>{"x", "y"}));
    AttributeValue::ListPtr empties(new AttributeValue::List{Var(), Var()});
    // A list of two empty entries has nothing left once they are dropped, so it counts as an empty
    // value and the removal flag decides: refused here, removed in the second write.
    EXPECT_FALSE(write(uuid, "tags", Var(empties), false));
    EXPECT_EQ(texts(m_cache->stored(uuid, "tags")), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(write(uuid, "tags", Var(empties), true));
    EXPECT_TRUE(m_cache->stored(uuid, "tags").isEmpty());

    // Values that fail their conversion are refused.
    EXPECT_FALSE(write(uuid, "a", Var(std::string("not a number"))));
    EXPECT_TRUE(m_cache->stored(uuid, "a").isEmpty());
}

// The index refuses a value of another type than its attribute's: the store
// step before it must not stay, or searches would miss a stored value.
TEST_F(JSONDataCacheTest, AValueItsIndexRefusesIsNotKeptInTheStore) {
    const std::string uuid = insert();
    const long id = m_schema.element->getXObjectId(uuid);
    ASSERT_TRUE(write(uuid, "b", Var(std::string("before"))));

    // The attribute has the stored one's name but claims to be an Integer, so 7 suits the
    // attribute it comes with and is refused only by the index of the String attribute b. The
    // value id 2 is the one b received at insertion.
    Poco::SharedPtr<Attribute> impostor(new Attribute("b", Ornal::DBData::Integer, false));
    AttributeValue value(id, impostor, 2);
    value.setValue(Var(7L), false);
    EXPECT_FALSE(m_cache->updateCacheAttributeValueById(value, true));
    // The earlier text must be back in the store, not just the new one gone, and its index entry
    // must still lead to the object.
    EXPECT_EQ(m_cache->stored(uuid, "b").convert<std::string>(), "before");
    EXPECT_EQ(indexed("b", Var(std::string("before"))), std::vector<long>{id});
    EXPECT_EQ(m_log->linesWith("Attribute update failed (b,1 - XObj: " + uuid + ")").size(), 1u);
}

TEST_F(JSONDataCacheTest, SelectionsOfDefinitionsAndIds) {
    // The 42 is there to show that a selection without results leaves the caller's list alone.
    std::vector<long> ids{42};
    bool status = true;
    // False with the status still true means that the resource exists but has no objects. For an
    // unknown resource the status turns false as well, so callers need both to tell the cases
    // apart.
    EXPECT_FALSE(m_cache->selectXObjectIDsOfResourceWithStatus("svc", "things", ids, status));
    EXPECT_TRUE(status);
    EXPECT_EQ(ids, std::vector<long>{42});
    EXPECT_FALSE(m_cache->selectXObjectIDsOfResourceWithStatus("svc", "nothing", ids, status));
    EXPECT_FALSE(status);

    const std::string first = insert();
    const std::string second = insert();
    // A successful selection replaces the list: 42 is gone, and the ids follow the order of
    // insertion.
    EXPECT_TRUE(m_cache->selectXObjectIDsOfResource("svc", "things", ids));
    EXPECT_EQ(ids, (std::vector<long>{m_schema.element->getXObjectId(first), m_schema.element->getXObjectId(second)}));

    // Unlike the id list, the list of services is added to: one entry goes in and two come out.
    std::vector<Poco::SharedPtr<Ornal::DBData::Service>> services{m_schema.service};
    EXPECT_TRUE(m_cache->selectServices(services));
    EXPECT_EQ(services.size(), 2u);
    EXPECT_EQ(m_cache->selectResourceElementName("svc", "things"), "things");
    EXPECT_EQ(m_cache->selectResourceElementName("svc", "nothing"), "");
    EXPECT_TRUE(m_cache->selectService("nothing").isNull());

    // An object of another resource is not found through this one.
    Poco::SharedPtr<Ornal::DBData::Resource> other(new Ornal::DBData::Resource(*m_schema.service));
    other->setName("others");
    Poco::SharedPtr<Element> otherElement(new Element(*other));
    otherElement->setName("others");
    otherElement->setDBID(4);
    otherElement->setAttributes(m_schema.element->getAttributes());
    other->setElement(otherElement);
    m_schema.service->addResource(other);
    XObject out(nullptr);
    // The UUID exists, but under things. The lookup is bound to the resource named, so it fails
    // here and succeeds on the next line with the same UUID.
    EXPECT_FALSE(m_cache->selectXObjectByUUID("svc", "others", first, out, 0, false));
    EXPECT_TRUE(m_cache->selectXObjectByUUID("svc", "things", first, out, 0, false));
    EXPECT_EQ(out.getUUID(), first);
    EXPECT_TRUE(m_cache->selectXObject("svc", "others", first, 0).isNull());
}

TEST_F(JSONDataCacheTest, ServiceIdsAndRemovalOfAWholeService) {
    const std::string before = m_schema.service->getUUID();
    // A text that is no UUID is refused before the service is touched, so its old UUID is still in
    // place.
    EXPECT_FALSE(m_cache->updateServiceUUID("svc", "no uuid"));
    EXPECT_EQ(m_schema.service->getUUID(), before);
    EXPECT_FALSE(m_cache->updateServiceUUID("nothing", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    EXPECT_TRUE(m_cache->updateServiceUUID("svc", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    EXPECT_EQ(m_schema.service->getUUID(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");

    // Deleting a service name that does not exist counts as success, in contrast to deleteXObject,
    // which returns false when there is nothing to delete.
    EXPECT_TRUE(m_cache->deleteAllServicesWithName("nothing"));
    const std::string uuid = insert();
    const long id = m_schema.element->getXObjectId(uuid);
    EXPECT_TRUE(m_cache->deleteAllServicesWithName("svc"));
    EXPECT_FALSE(m_cache->existsObjectWithId(id));
    // This is the fixture's own map, so the cache works on the map it was given and not on a copy.
    // Removing the service removes its objects too, as the check above shows.
    EXPECT_TRUE(m_services.empty());
}

TEST_F(JSONDataCacheTest, ArrayExtractionOfTexts) {
    AttributeValue tags(1, m_schema.attribute("tags"), 7);
    // The leftover entry shows that the output is cleared even when the attribute has no value. No
    // value and an empty list both count as success with no texts.
    std::vector<std::string> out{"stale"};
    EXPECT_TRUE(tags.extractArray(out));
    EXPECT_TRUE(out.empty());
    tags.setValue(Var(AttributeValue::ListPtr(new AttributeValue::List)), false);
    EXPECT_TRUE(tags.extractArray(out));
    EXPECT_TRUE(out.empty());
    // The number 3 and the empty entry make the extraction fail, but the output still holds x, so
    // a false result does not mean an empty list.
    tags.setValue(Var(AttributeValue::ListPtr(new AttributeValue::List{Var(std::string("x")), Var(3), Var()})), false);
    EXPECT_FALSE(tags.extractArray(out));
    EXPECT_EQ(out, std::vector<std::string>{"x"});
    // An attribute that is not an array is refused and logged, whatever its value.
    AttributeValue single(1, m_schema.attribute("b"), 2);
    EXPECT_FALSE(single.extractArray(out));
    EXPECT_EQ(m_log->linesWith("Failed to extract std::vector from non-array attribute value").size(), 1u);
}

}  // namespace
