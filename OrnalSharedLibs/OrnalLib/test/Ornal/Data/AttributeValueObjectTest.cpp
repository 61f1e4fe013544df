// Object values: the held object's JSON form by level, their order, deep
// copies through every path (copy, setValue, asGeneric, attribute copy and
// setValue) and arrays of objects.

#include "Ornal/Data/AttributeValueObject.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Ornal::Data;
using Text = AttributeValueStringable<std::string>;
using Object = GenericObject<XObjectBase>;

// Only a single digit fits: the last group holds eleven zeros, so n = 1 completes its twelve hex
// digits, while n = 10 would make thirteen and no longer be a UUID.
std::string uuidText(int n) {
    return "00000000-0000-0000-0000-00000000000" + std::to_string(n);
}

// The URI path ends in the same UUID text as the id because the object's constructor refuses a
// mismatch. The id -1 keeps copies out of the process-wide id registry. The "red" colour is the
// baseline that the copy tests change on one side and look for on the other.
Object makeObject(const std::string& name, int n) {
    Object object(name, Poco::UUID(uuidText(n)), Poco::URI("/s/r/" + uuidText(n)), -1);
    object.getAttributeContainer().setValue("color", Text("red"));
    return object;
}

std::string colorOf(const Object& object) {
    return object.getAttributeContainer().getValue<Text>("color").getValue();
}

TEST(AttributeValueObjectTest, AnObjectValueRendersTheHeldObjectAtTheSameLevel) {
    Object holder = makeObject("holder", 1);
    // With the child, the holder has five attributes: id, name, uri, color and child.
    holder.getAttributeContainer().setValue("child", AttributeValueXObject(makeObject("child", 2)));
    const AttributeValueXObject value(holder);
    EXPECT_TRUE(value.isXObjReference());
    EXPECT_FALSE(value.isArray());
    EXPECT_EQ(typeid(Object), value.type());
    EXPECT_EQ(5u, value.size());

    const auto level0 = value.toJSON(0).extract<Poco::SharedPtr<Poco::JSON::Object>>();
    EXPECT_EQ(5u, level0->size());
    // The nested child has four attributes of its own but shows three here, the same short form
    // that the holder itself takes at level -1 below.
    EXPECT_EQ(3u, level0->getObject("child")->size());
    const auto reference = value.toJSON(-1).extract<Poco::SharedPtr<Poco::JSON::Object>>();
    EXPECT_EQ(3u, reference->size());
    EXPECT_EQ(uuidText(1), reference->getValue<std::string>("id"));
}

TEST(AttributeValueObjectTest, ObjectValuesOrderByNameThenUuidAndOtherPairsGenerically) {
    const AttributeValueXObject a(makeObject("same", 1));
    const AttributeValueXObject b(makeObject("same", 2));
    const AttributeValueXObject c(makeObject("other", 3));
    EXPECT_EQ(-1, a.compare(b));
    EXPECT_EQ(1, b.compare(a));
    // The name decides before the UUID: "same" sorts after "other", although UUID 1 is lower than
    // UUID 3.
    EXPECT_EQ(1, a.compare(c));
    EXPECT_EQ(0, a.compare(AttributeValueXObject(makeObject("same", 1))));

    // The short array is a prefix of the long one, so no element differs and the length decides.
    const AttributeValueXObjectArray shortArray(std::vector<AttributeValueXObject>{a});
    const AttributeValueXObjectArray longArray(std::vector<AttributeValueXObject>{a, b});
    EXPECT_EQ(-1, shortArray.compare(longArray));
    // A data object has no text form: across classes the comparison throws a
    // Poco exception, which callers catch.
    EXPECT_THROW(a.compare(AttributeValueInteger(1L)), Poco::Exception);
}

TEST(AttributeValueObjectTest, EveryCopyOfAnObjectValueIsIndependentOfItsSource) {
    Object source = makeObject("source", 1);
    AttributeValueXObject value(source);
    // Changed after the value was built, so "red" below proves that the constructor took its own
    // copy.
    source.getAttributeContainer().setValue("color", Text("blue"));
    EXPECT_EQ("red", colorOf(value.getObject()));

    AttributeValueXObject copied(value);
    AttributeValueXObject assigned(makeObject("other", 2));
    EXPECT_TRUE(assigned.setValue(value));
    const Object generic = value.asGeneric().extract<Object>();
    // getObject() gives read access only, so the cast lets the test change the held object in
    // place. This must come after the three copies are taken, otherwise they would start out
    // green.
    const_cast<Object&>(value.getObject()).getAttributeContainer().setValue("color", Text("green"));
    EXPECT_EQ("red", colorOf(copied.getObject()));
    EXPECT_EQ("red", colorOf(assigned.getObject()));
    EXPECT_EQ("red", colorOf(generic));
    EXPECT_FALSE(assigned.setValue(Text("x")));

    // A null pointer makes an attribute without a value. That it refers to an object is known from
    // its type alone, while copying it throws.
    Attribute<AttributeValueXObject> attribute(1, "ref", std::unique_ptr<AttributeValueXObject>());
    EXPECT_TRUE(attribute.isXObjReference());
    // The lambda turns the outcome into a text, so one comparison checks both that copy() throws
    // and what it says. The unique_ptr takes over the raw pointer in case copy() does return.
    EXPECT_EQ("attribute ref is not set", [&] {
        try {
            std::unique_ptr<AttributeBase>(attribute.copy(2));
        } catch (const Poco::InvalidAccessException& e) {
            return e.message();
        }
        return std::string("no exception");
    }());
    Object given = makeObject("given", 3);
    // The first call meets an attribute without a value and the second, further down, one that
    // already has a value. Both must store a copy of the given object.
    attribute.setValue(given);
    given.getAttributeContainer().setValue("color", Text("blue"));
    EXPECT_EQ("red", colorOf(attribute.getValue()->getObject()));
    attribute.setValue(given);
    EXPECT_EQ("blue", colorOf(attribute.getValue()->getObject()));

    std::unique_ptr<AttributeBase> attributeCopy(attribute.copy(9));
    given.getAttributeContainer().setValue("color", Text("pink"));
    attribute.setValue(given);
    // The cast holds because the copy of an attribute keeps its value class. The copy still says
    // "blue" after the source attribute moved on to "pink".
    EXPECT_EQ("blue", colorOf(static_cast<const AttributeValueXObject*>(attributeCopy->getValueBase())->getObject()));
}

TEST(AttributeValueObjectTest, ArraysOfObjectsRenderEachObjectAndCopyEachElement) {
    AttributeValueXObjectArray array(
        std::vector<AttributeValueXObject>{AttributeValueXObject(makeObject("a", 1)), AttributeValueXObject(makeObject("b", 2))});
    EXPECT_TRUE(array.isArray());
    EXPECT_TRUE(array.isXObjReference());
    EXPECT_TRUE((Attribute<AttributeValueXObjectArray>(1, "refs", std::unique_ptr<AttributeValueXObjectArray>())
                     .isXObjReference()));

    const auto json = array.toJSON(-1).extract<Poco::SharedPtr<Poco::JSON::Array>>();
    ASSERT_EQ(2u, json->size());
    EXPECT_EQ(3u, json->getObject(0)->size());
    // At level 0 each element shows its colour too, which makes four members against the three of
    // level -1.
    EXPECT_EQ(4u, array.toJSON(0).extract<Poco::SharedPtr<Poco::JSON::Array>>()->getObject(1)->size());

    const auto generic = array.asGeneric().extract<std::vector<Poco::Dynamic::Var>>();
    ASSERT_EQ(2u, generic.size());
    // The generic elements are the plain objects, not the value wrappers around them.
    EXPECT_EQ(typeid(Object), generic[0].type());

    AttributeValueXObjectArray copy(array);
    // getValueArray() points at the array's own elements, so this changes the source array after
    // it was copied.
    const_cast<Object&>(static_cast<const AttributeValueXObject*>(array.getValueArray()[0])->getObject())
        .getAttributeContainer()
        .setValue("color", Text("blue"));
    EXPECT_EQ("red", colorOf(copy.getValue()[0].getObject()));
}

}  // namespace
