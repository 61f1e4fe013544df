// Element definitions: the register of stored objects by DB id and UUID,
// the indexes made from the attribute definitions, and index upkeep through
// the element.

#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/DBData/AttributeIndex.h"
#include "Ornal/DBData/Element.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using namespace servicedb_test;
using Poco::Dynamic::Var;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// UUIDs whose order (3, 1, 2) differs from their DB ids' (1, 2, 3).
const std::string kFirst = "20000000-0000-4000-8000-000000000000";
const std::string kSecond = "30000000-0000-4000-8000-000000000000";
const std::string kThird = "10000000-0000-4000-8000-000000000000";

// Google Test builds a new fixture for every test, so each one starts with its own schema and
// empty registers.
class ElementTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }

    ornal_test::LogCapture* m_log = nullptr;
    // Together with the default attributes id, name and uri, these two make five attributes, and
    // the index test counts on that number.
    Schema m_schema = makeSchema("svc", "things", {{"count", Integer, false}, {"tags", String, true}});
    Element& element() { return *m_schema.element; }
};

TEST_F(ElementTest, NewElementIsEmptyAndKnowsItsResource) {
    Element fresh(*m_schema.resource);
    EXPECT_EQ(&*m_schema.resource, &fresh.getResource());
    EXPECT_EQ("", fresh.getName());
    // -1 is the DB id of anything not stored yet. The lookups below return the same number when
    // they find nothing.
    EXPECT_EQ(-1, fresh.getDBID());
    EXPECT_TRUE(fresh.getAttributes().empty());
    EXPECT_TRUE(fresh.getIndexes().empty());
    EXPECT_TRUE(fresh.getEndpoints().empty());
    fresh.setName("x");
    EXPECT_EQ("x", fresh.getName());
}

TEST_F(ElementTest, RegistersObjectsByDbIdAndUuid) {
    const auto first = makeObject(m_schema, 1, kFirst);
    const auto second = makeObject(m_schema, 2, kSecond);
    const auto third = makeObject(m_schema, 3, kThird);
    for (const auto& object : {first, second, third}) {
        ASSERT_TRUE(element().addXObject(*object));
    }
    EXPECT_TRUE(element().hasXObject(2));
    // The lookup takes a UUID object or its text, and each form must lead to the same DB id.
    EXPECT_EQ(2, element().getXObjectId(Poco::UUID(kSecond)));
    EXPECT_EQ(2, element().getXObjectId(UUID(kSecond)));
    EXPECT_EQ(3, element().getXObjectId(std::string("10000000-0000-4000-8000-000000000000")));
    // The ids come back in the order of their UUIDs: 10000000 belongs to object 3, 20000000 to
    // object 1 and 30000000 to object 2. The map read below is ordered by DB id instead, so
    // callers must not mix up the two orders.
    EXPECT_THAT(element().getAllXObjectIds(), ElementsAre(3, 1, 2)) << "by UUID";
    std::vector<long> byDbId;
    for (const auto& entry : element().getXObjectIds()) {
        byDbId.push_back(entry.first);
    }
    EXPECT_THAT(byDbId, ElementsAre(1, 2, 3));
}

TEST_F(ElementTest, UpperCaseUuidTextFindsTheObject) {
    ASSERT_TRUE(element().addXObject(*makeObject(m_schema, 1, "abcdef00-0000-4000-8000-000000000000")));
    // The text is parsed to a UUID before the search, so the case of its hex digits does not
    // matter.
    EXPECT_EQ(1, element().getXObjectId(std::string("ABCDEF00-0000-4000-8000-000000000000")));
}

TEST_F(ElementTest, EmptyTextLooksUpTheNullUuidAndBadTextThrows) {
    // Empty text does not throw but gives -1, as an unregistered UUID does. Callers that pass on
    // text have to expect both this result and the exception for malformed text.
    EXPECT_EQ(-1, element().getXObjectId(std::string()));
    EXPECT_THROW(element().getXObjectId(std::string("nope")), Poco::SyntaxException);
}

TEST_F(ElementTest, RefusesObjectsWithoutDbIdAndSecondRegistrations) {
    EXPECT_FALSE(element().addXObject(*makeObject(m_schema, -1, kFirst)));
    EXPECT_EQ(1u, m_log->linesWith("Warning: Unable to add XObject with invalid dbid to element things").size());
    EXPECT_TRUE(element().getXObjectIds().empty());

    // The same UUID was refused with DB id -1 just before. That it is accepted now shows that the
    // refusal left no trace of it in the UUID register.
    ASSERT_TRUE(element().addXObject(*makeObject(m_schema, 1, kFirst)));
    // The first of these two clashes by DB id only and the second by UUID only, so both registers
    // have to be checked before either is changed.
    EXPECT_FALSE(element().addXObject(*makeObject(m_schema, 1, kSecond)));
    EXPECT_FALSE(element().addXObject(*makeObject(m_schema, 2, "20000000-0000-4000-8000-000000000000")));
    EXPECT_EQ(1u, m_log->linesWith("Warning: XObject with dbid 1 and uuid " + kSecond +
                                   " is already registered for element things")
                      .size());
    EXPECT_EQ(1u, element().getXObjectIds().size());
    // An entry left behind by the refused object would return 1 here, and the two registers would
    // contradict each other.
    EXPECT_EQ(-1, element().getXObjectId(Poco::UUID(kSecond)));
}

TEST_F(ElementTest, RemovedObjectLeavesBothRegisters) {
    ASSERT_TRUE(element().addXObject(*makeObject(m_schema, 1, kFirst)));
    // Removing an id that is not registered does nothing and leaves the other entries alone.
    element().removeXObject(7);
    EXPECT_TRUE(element().hasXObject(1));
    element().removeXObject(1);
    EXPECT_FALSE(element().hasXObject(1));
    EXPECT_EQ(-1, element().getXObjectId(Poco::UUID(kFirst)));
    EXPECT_TRUE(element().getAllXObjectIds().empty());
}

TEST_F(ElementTest, EveryAttributeGetsAnIndexOfItsKind) {
    const auto& indexes = element().getIndexes();
    ASSERT_EQ(5u, indexes.size());
    // The cast gives null for an index of the other kind, so this tells single value indexes from
    // array indexes.
    EXPECT_NE(nullptr, dynamic_cast<const AttributeIndex<Index::SimpleValue>*>(indexes.at("count").get()));
    EXPECT_NE(nullptr, dynamic_cast<const AttributeIndex<Index::ArrayValue>*>(indexes.at("tags").get()));
    // The addresses are compared because the index has to refer to the element's own definition
    // and not to an equal copy.
    EXPECT_EQ(&*m_schema.attribute("count"), &indexes.at("count")->getAttribute());
}

TEST_F(ElementTest, SettingAttributesAgainDropsAllIndexEntries) {
    auto object = makeObject(m_schema, 1, kFirst);
    ASSERT_TRUE(setValue(*object, "count", Var(4)));
    // Setting a value changes only the object. The index learns of it through this separate call,
    // so whoever sets a value must also update the index.
    ASSERT_TRUE(element().updateIndex(*object->getValue("count"), Var(4)));
    EXPECT_EQ(1u, element().getIndexes().at("count")->find(Var(4)).size());
    Element::AttributeMap copy = element().getAttributes();
    // Even an equal attribute map leaves the indexes without entries. Values that are already
    // stored have to be indexed again after this call.
    element().setAttributes(copy);
    EXPECT_TRUE(element().getIndexes().at("count")->find(Var(4)).empty());

    Element::AttributeMap broken{{"x", nullptr}};
    EXPECT_THROW(element().setAttributes(std::move(broken)), Poco::BugcheckException);
}

TEST_F(ElementTest, IndexUpkeepGoesToTheIndexOfTheValuesAttribute) {
    auto object = makeObject(m_schema, 1, kFirst);
    ASSERT_TRUE(setValue(*object, "count", Var(4)));
    const auto& count = *object->getValue("count");
    EXPECT_TRUE(element().updateIndex(count, count.getValue()));
    EXPECT_EQ(1u, element().getIndexes().at("count")->find(Var(4)).size());
    EXPECT_TRUE(element().removeFromIndex(count));
    EXPECT_TRUE(element().getIndexes().at("count")->find(Var(4)).empty());

    // The element has no attribute of this name and so no index to pass the value to. Both calls
    // report that with false and do not throw.
    const AttributeValue stranger(1, new Attribute("unknown", Integer, false), 9);
    EXPECT_FALSE(element().updateIndex(stranger, Var(1)));
    EXPECT_FALSE(element().removeFromIndex(stranger));
}

}  // namespace
