// Stored objects: lookups by attribute name, emptying, swapping, and copies
// that share values (copy constructor) or are independent of their source
// (deep copyFrom), array lists included.

#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/DBData/XObject.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Ornal::DBData;
using namespace servicedb_test;
using Poco::Dynamic::Var;
using ListPtr = AttributeValue::ListPtr;

// Checks how a stored object finds, empties, swaps and copies its attribute values. SetUp builds
// an object with DB id 5, count 3 and the tags "a" and "b", which most tests then copy or change.
// The copy constructor shares the value objects, copyFrom with true gives the target values and
// array lists of its own, and copyFrom with false brings the slots without content. Because array
// lists sit behind a shared pointer, the deep copy is tested by changing them on both sides.
class XObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ornal_test::LogCapture::install();
        m_object = makeObject(m_schema, 5);
        // A failed ASSERT in SetUp keeps GoogleTest from running the test body, so the tests can
        // count on both values being there.
        ASSERT_TRUE(setValue(*m_object, "count", Var(3)));
        ASSERT_TRUE(setValue(*m_object, "tags", Poco::JSON::Parser().parse(R"(["a", "b"])")));
    }
    // Works only for a name that is present and holds a list: other content makes extract() throw,
    // and so does using the null pointer that getValue returns for an unknown name.
    static std::size_t listSize(const XObject& object, const std::string& name) {
        return object.getValue(name)->getValue().extract<ListPtr>()->size();
    }

    Schema m_schema = makeSchema("svc", "things", {{"count", Integer, false}, {"tags", String, true}});
    Poco::SharedPtr<XObject> m_object;
};

TEST_F(XObjectTest, NewObjectHasNoValues) {
    const XObject object(m_schema.element);
    EXPECT_EQ(-1, object.getDBID());
    // Knowing its element does not give an object any slots, so even a name that the schema
    // defines is not found yet.
    EXPECT_TRUE(object.getAttributeValues().empty());
    EXPECT_EQ(m_schema.element.get(), object.getElement().get());
    EXPECT_TRUE(object.getValue("count").isNull());
}

TEST_F(XObjectTest, GetValueFindsTheFirstOfANameSkippingEmptyEntries) {
    XObject object(nullptr);
    const auto attribute = m_schema.attribute("count");
    Poco::SharedPtr<AttributeValue> first(new AttributeValue(1, attribute, 1));
    Poco::SharedPtr<AttributeValue> second(new AttributeValue(1, attribute, 2));
    // The null entry comes first, so the lookup has to step over it before it can read a name.
    // Both real values share one attribute, and only the pointer tells which was found.
    object.getAttributeValues() = {nullptr, first, second};
    EXPECT_EQ(first.get(), object.getValue("count").get());
    EXPECT_TRUE(object.getValue("Count").isNull());
}

TEST_F(XObjectTest, RemoveValueEmptiesEveryValueOfTheNameAndKeepsTheEntries) {
    const std::size_t before = m_object->getAttributeValues().size();
    m_object->removeValue("count");
    // The values are emptied and not erased, so getValue still finds the slot afterwards.
    EXPECT_EQ(before, m_object->getAttributeValues().size());
    ASSERT_FALSE(m_object->getValue("count").isNull());
    EXPECT_TRUE(m_object->getValue("count")->getValue().isEmpty());
}

TEST_F(XObjectTest, CopyConstructorSharesTheValues) {
    XObject copy(*m_object);
    // Written through the copy and seen in the original, because both hold the same value objects.
    // Use copyFrom with true where the copy must be independent.
    ASSERT_TRUE(setValue(copy, "count", Var(9)));
    EXPECT_EQ(9, m_object->getValue("count")->getValue().extract<long>());
}

TEST_F(XObjectTest, DeepCopyIsIndependentOfItsSourceArraysIncluded) {
    XObject copy(nullptr);
    copy.copyFrom(*m_object, true);
    EXPECT_EQ(5, copy.getDBID());
    EXPECT_EQ(m_object->getUUID(), copy.getUUID());
    // Even a deep copy shares the element; only the values are duplicated.
    EXPECT_EQ(m_schema.element.get(), copy.getElement().get());
    ASSERT_EQ(m_object->getAttributeValues().size(), copy.getAttributeValues().size());
    EXPECT_EQ(2u, listSize(copy, "tags"));

    ASSERT_TRUE(setValue(copy, "count", Var(9)));
    EXPECT_EQ(3, m_object->getValue("count")->getValue().extract<long>());

    // An array set changes its list in place; the copy's list must be its own.
    ASSERT_TRUE(setValue(copy, "tags", Poco::JSON::Parser().parse(R"(["x"])")));
    ASSERT_TRUE(copy.getValue("tags")->appendArrayValue(Var(std::string("y")), true));
    // The copy now holds "x" and "y", also two entries, so the size alone proves little. The next
    // line checks that the first entry of the source is still "a".
    EXPECT_EQ(2u, listSize(*m_object, "tags"));
    EXPECT_EQ("a", m_object->getValue("tags")->getValue().extract<ListPtr>()->front().extract<std::string>());
    // The other direction: the source grows to three entries while the copy has to stay at two.
    ASSERT_TRUE(setValue(*m_object, "tags", Poco::JSON::Parser().parse(R"(["p", "q", "r"])")));
    EXPECT_EQ(2u, listSize(copy, "tags"));
}

TEST_F(XObjectTest, ShallowCopyHasTheSlotsWithoutContent) {
    XObject copy(nullptr);
    copy.copyFrom(*m_object, false);
    ASSERT_EQ(m_object->getAttributeValues().size(), copy.getAttributeValues().size());
    for (std::size_t i = 0; i < copy.getAttributeValues().size(); ++i) {
        const auto& value = *copy.getAttributeValues()[i];
        EXPECT_TRUE(value.getValue().isEmpty());
        // An empty slot keeps its own DB id and its parent's, so it can still be matched to the
        // value it stands for.
        EXPECT_EQ(m_object->getAttributeValues()[i]->getDBID(), value.getDBID());
        EXPECT_EQ(5, value.getParent());
    }
}

TEST_F(XObjectTest, CopyTakesTheOthersDbIdOverItsOwn) {
    XObject target(nullptr);
    // A second setDBID call would be ignored once an id is set, so copyFrom has to replace the 8
    // in another way.
    target.setDBID(8);
    XObject source(nullptr);
    source.setDBID(5);
    target.copyFrom(source, true);
    EXPECT_EQ(5, target.getDBID());
}

TEST_F(XObjectTest, CopyOntoItselfKeepsItsValues) {
    const std::size_t values = m_object->getAttributeValues().size();
    // Source and target are one object here. A copy that cleared the target's list before reading
    // the source would lose every value.
    m_object->copyFrom(*m_object, true);
    EXPECT_EQ(values, m_object->getAttributeValues().size());
    EXPECT_EQ(3, m_object->getValue("count")->getValue().extract<long>());
}

TEST_F(XObjectTest, SwapExchangesEverything) {
    XObject other(nullptr);
    other.setDBID(77);
    other.setName("other");
    // Taken as a text before the swap, since m_object has the other UUID afterwards.
    const std::string uuid = m_object->getUUID();
    other.swap(*m_object);
    EXPECT_EQ(5, other.getDBID());
    EXPECT_EQ(uuid, other.getUUID());
    EXPECT_EQ(m_schema.element.get(), other.getElement().get());
    EXPECT_EQ(3, other.getValue("count")->getValue().extract<long>());
    // The DB ids change places although both were already set: the rule that the first id stays
    // applies to setDBID and not to swap.
    EXPECT_EQ(77, m_object->getDBID());
    EXPECT_EQ("other", m_object->getName());
    // The other object had no values and no element, so that is what m_object is left with.
    EXPECT_TRUE(m_object->getAttributeValues().empty());
    EXPECT_TRUE(m_object->getElement().isNull());
}

}  // namespace
