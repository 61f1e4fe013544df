// The attribute container: a name keeps the class of its first value, typed
// reads and writes, merging and adopting attributes, the initial check of a
// given map, deep copies and the JSON rendering by level and by fields.

#include "Ornal/Data/AttributeContainer.h"
#include "Ornal/Data/AttributeValueObject.h"
#include "Ornal/Data/GenericObject.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace Ornal::Data;
using Text = AttributeValueStringable<std::string>;
using Uri = AttributeValueStringable<Poco::URI>;
using Uuid = AttributeValueStringable<Poco::UUID>;

// Exercises AttributeContainer from single values up to nested objects. Values enter by
// setValue(), by merging or adopting an attribute, or through a map given to the constructor, and
// the tests follow what becomes of their class, owner id and identity. Pointers fetched earlier
// are compared with those held later, to tell an in-place change from a copy. The last tests
// render the container as JSON, where the key attributes and the depth of nesting matter.
std::string stringify(const Poco::SharedPtr<Poco::JSON::Object>& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// Returns the message so that a test can compare its exact wording. Exceptions of other types pass
// through and fail the test, and a call that does not throw gives a text that matches no expected
// message.
template <class Call>
std::string invalidAccessText(Call call) {
    try {
        call();
    } catch (const Poco::InvalidAccessException& e) {
        return e.message();
    }
    return "no exception";
}

// Sets the three attributes that the reference form is made of, each with the class that the
// rendering reads it as.
void addKeys(AttributeContainer& container, const std::string& uuid, const std::string& name) {
    container.setValue(XObjectBase::KEY_ID, Uuid(Poco::UUID(uuid)));
    container.setValue(XObjectBase::KEY_NAME, Text(name));
    container.setValue(XObjectBase::KEY_URI, Uri(Poco::URI("/s/r/" + uuid)));
}

class AttributeContainerTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }
    // Not owned. SetUp() assigns it before each test body runs.
    ornal_test::LogCapture* m_log = nullptr;
};

TEST_F(AttributeContainerTest, ANameKeepsTheClassOfItsFirstValue) {
    AttributeContainer container(3);
    container.setValue("port", AttributeValueInteger(80L));
    // The refused write must leave the old value in place, which the read of 80 confirms. Reading
    // with the wrong class gives the same message as writing with it.
    EXPECT_EQ("Invalid type for attribute port in AttributeContainer",
              invalidAccessText([&] { container.setValue("port", Text("eighty")); }));
    EXPECT_EQ(80L, container.getValue<AttributeValueInteger>("port").getValue());
    EXPECT_EQ("Invalid type for attribute port in AttributeContainer",
              invalidAccessText([&] { container.getValue<Text>("port"); }));

    // A write to a held name changes the shared attribute in place.
    const Poco::SharedPtr<AttributeBase> shared = container.getAttribute("port");
    // The pointer was fetched before this write, so it sees 8080 only because the attribute object
    // is kept and its value exchanged. Holders of such a pointer therefore see later writes.
    container.setValue("port", AttributeValueInteger(8080L));
    EXPECT_EQ(0, shared->getValueBase()->compare(AttributeValueInteger(8080L)));
    EXPECT_EQ(3, shared->getOwnerId());

    container.setValue("versions", AttributeValueArray<Text>(std::vector<std::string>{"1.0"}));
    const AttributeValueArray<Text> copied(std::vector<std::string>{"1.0", "2.0"});
    // Writing an array replaces the whole list and does not append: {"1.0"} becomes {"1.0",
    // "2.0"}, not three entries.
    container.setValue("versions", copied);
    EXPECT_EQ((std::vector<std::string>{"1.0", "2.0"}),
              container.getValue<AttributeValueArray<Text>>("versions").simplify());
}

TEST_F(AttributeContainerTest, AbsentNamesAreNotSetForTypedReadsAndNullForUntypedOnes) {
    AttributeContainer container(1);
    EXPECT_EQ("Attribute x is not set", invalidAccessText([&] { container.getValue<Text>("x"); }));
    EXPECT_EQ(nullptr, container.getValue("x"));
    EXPECT_TRUE(container.getAttribute("x").isNull());

    AttributeContainer::AttributeMap map;
    // This attribute is present under its name but has no value. It reads exactly like an absent
    // name: null for the untyped read, "is not set" for the typed one.
    map["unset"] = Poco::SharedPtr<AttributeBase>(new Attribute<Text>(1, "unset", std::unique_ptr<Text>()));
    AttributeContainer withUnset(1, std::move(map));
    EXPECT_EQ(nullptr, withUnset.getValue("unset"));
    EXPECT_EQ("Attribute unset is not set", invalidAccessText([&] { withUnset.getValue<Text>("unset"); }));
    // Emptying the pointer through the iterator goes round the constructor, which would have
    // dropped such an entry. A null entry is an error and is not treated as a missing value.
    withUnset.begin()->second = Poco::SharedPtr<AttributeBase>();
    EXPECT_THROW(withUnset.getValue("unset"), Poco::NullPointerException);
}

TEST_F(AttributeContainerTest, MergingAnAttributeRemovesReplacesOrRefusesByItsValueAndType) {
    AttributeContainer container(4);
    container.setValue("color", Text("red"));

    // Removing a name that is not held also succeeds and adds no entry, so true does not mean that
    // something was removed.
    EXPECT_TRUE(container.setAttribute(Attribute<Text>(4, "x", std::unique_ptr<Text>())));
    EXPECT_FALSE(container.contains("x"));
    EXPECT_TRUE(container.setAttribute(Attribute<Text>(4, "color", std::unique_ptr<Text>())));
    EXPECT_FALSE(container.contains("color")) << "an attribute without value removes its name";

    container.setValue("color", Text("red"));
    m_log->clear();
    // A conflict of classes is reported by false and one log line here, whereas setValue() throws
    // for it.
    EXPECT_FALSE(container.setAttribute(Attribute<AttributeValueInteger>(4, "color", AttributeValueInteger(1L))));
    EXPECT_EQ(1u, m_log->linesWith("Error: AttributeContainer::setAttribute - type conflict for attribute color").size());
    EXPECT_EQ("red", container.getValue<Text>("color").getValue());

    const Poco::SharedPtr<AttributeBase> stored = container.getAttribute("color");
    // The owner id 99 of the argument is not taken over: only the value moves into the stored
    // attribute, which stays with owner 4.
    EXPECT_TRUE(container.setAttribute(Attribute<Text>(99, "color", Text("blue"))));
    EXPECT_EQ(stored.get(), container.getAttribute("color").get()) << "the stored attribute takes the value";
    EXPECT_EQ("blue", container.getValue<Text>("color").getValue());
    EXPECT_EQ(4, stored->getOwnerId());

    EXPECT_TRUE(container.setAttribute(Attribute<Text>(99, "shape", Text("round"))));
    EXPECT_EQ(4, container.getAttribute("shape")->getOwnerId()) << "a new name stores a copy for the owner";
}

TEST_F(AttributeContainerTest, AdoptingStoresTheAttributeItselfOnlyWhenItFitsAndEmptiesTheCallersPointer) {
    AttributeContainer container(5);
    Poco::SharedPtr<AttributeBase> own(new Attribute<Text>(5, "a", Text("1")));
    // The address is noted before the move, as the caller's pointer is empty afterwards. Name,
    // class and owner id 5 all fit, so this very object is stored.
    AttributeBase* raw = own.get();
    EXPECT_TRUE(container.setAttribute(std::move(own)));
    EXPECT_TRUE(own.isNull());
    EXPECT_EQ(raw, container.getAttribute("a").get());

    // Owner id 6 does not match the container's 5, so a copy with the right owner is stored. The
    // caller's pointer is emptied all the same.
    Poco::SharedPtr<AttributeBase> foreign(new Attribute<Text>(6, "b", Text("2")));
    raw = foreign.get();
    EXPECT_TRUE(container.setAttribute(std::move(foreign)));
    EXPECT_TRUE(foreign.isNull());
    EXPECT_NE(raw, container.getAttribute("b").get());
    EXPECT_EQ(5, container.getAttribute("b")->getOwnerId());

    // The name "a" already holds text, so the integer is refused. The caller keeps the attribute
    // and can still use it after the failed move.
    Poco::SharedPtr<AttributeBase> conflicting(new Attribute<AttributeValueInteger>(5, "a", AttributeValueInteger(1L)));
    EXPECT_FALSE(container.setAttribute(std::move(conflicting)));
    EXPECT_FALSE(conflicting.isNull()) << "a refused attribute stays with the caller";

    // An empty pointer is answered with false and does not throw.
    Poco::SharedPtr<AttributeBase> empty;
    EXPECT_FALSE(container.setAttribute(std::move(empty)));
}

TEST_F(AttributeContainerTest, AGivenMapLosesItsEmptyEntriesAndItsForeignAttributesAreCopiedForTheOwner) {
    AttributeContainer::AttributeMap map;
    map["a"] = Poco::SharedPtr<AttributeBase>();
    map["b"] = Poco::SharedPtr<AttributeBase>();
    Poco::SharedPtr<AttributeBase> foreign(new Attribute<Text>(77, "c", Text("x")));
    // The local pointer keeps the foreign attribute alive after the map is moved away, so the
    // address compared below still belongs to it.
    map["c"] = foreign;
    m_log->clear();
    const AttributeContainer container(8, std::move(map));
    // Two empty entries next to each other are both dropped, which checks that erasing while
    // walking the map skips none.
    EXPECT_EQ(1u, container.size());
    EXPECT_NE(foreign.get(), container.getAttribute("c").get());
    EXPECT_EQ(8, container.getAttribute("c")->getOwnerId());
    EXPECT_EQ(1u, m_log->linesWith("Warning: AttributeContainer is initialized with Attribute 'c' of an unrelated "
                                   "XObject. Attribute is copied and fixed")
                      .size());
    // The warning for "c" is the only line, so dropping empty entries is silent.
    EXPECT_EQ(1u, m_log->lines().size());
}

TEST_F(AttributeContainerTest, DeepCopiesCanChangeWithoutTouchingTheSource) {
    AttributeContainer source(2);
    source.setValue("list", AttributeValueArray<Text>(std::vector<std::string>{"a"}));
    source.setValue("n", AttributeValueInteger(1L));
    AttributeContainer copy = AttributeContainer::deepCopy(source);
    EXPECT_EQ(2, copy.parent());
    copy.setValue("n", AttributeValueInteger(2L));
    // This changes the value object itself and does not go through the container. The source would
    // show "z" if the copy shared its values, so the values must be cloned along with the
    // attributes.
    copy.getAttribute("list")->getValueBase()->setValue(AttributeValueArray<Text>(std::vector<std::string>{"z"}));
    EXPECT_EQ(1L, source.getValue<AttributeValueInteger>("n").getValue());
    EXPECT_EQ(std::vector<std::string>{"a"}, source.getValue<AttributeValueArray<Text>>("list").simplify());

    AttributeContainer::AttributeMap withEmpty;
    withEmpty["e"] = Poco::SharedPtr<AttributeBase>();
    // Copying does not clean up as the constructor does: an empty entry throws, and an attribute
    // without a value throws with a message of its own.
    EXPECT_THROW(AttributeContainer::deepCopy(1, withEmpty), Poco::NullPointerException);
    AttributeContainer::AttributeMap withUnset;
    withUnset["u"] = Poco::SharedPtr<AttributeBase>(new Attribute<Text>(1, "u", std::unique_ptr<Text>()));
    EXPECT_EQ("attribute u is not set", invalidAccessText([&] { AttributeContainer::deepCopy(1, withUnset); }));
}

TEST_F(AttributeContainerTest, RenderingByLevelShowsTheReferenceFormBelowZeroAndExpandsOneLevelPerStep) {
    const std::string outerId = "00000000-0000-0000-0000-000000000001";
    const std::string middleId = "00000000-0000-0000-0000-000000000002";
    const std::string innerId = "00000000-0000-0000-0000-000000000003";
    // The objects nest as outer, middle, inner, and the attribute "deep" on the innermost one
    // shows whether rendering goes a level too far.
    GenericObject<XObjectBase> inner("inner", Poco::UUID(innerId), Poco::URI("/s/r/" + innerId), -1);
    inner.getAttributeContainer().setValue("deep", AttributeValueInteger(3L));
    GenericObject<XObjectBase> middle("middle", Poco::UUID(middleId), Poco::URI("/s/r/" + middleId), -1);
    middle.getAttributeContainer().setValue("child", AttributeValueXObject(inner));
    AttributeContainer outer(-1);
    addKeys(outer, outerId, "outer");
    outer.setValue("child", AttributeValueXObject(middle));
    for (int i = 0; i < 10; ++i) {
        outer.setValue("extra" + std::to_string(i), AttributeValueInteger(static_cast<long>(i)));
    }
    // An attribute without a value adds no entry, so the count stays at 14: three keys, the child
    // and ten extras.
    outer.setAttribute(Attribute<Text>(-1, "unset", std::unique_ptr<Text>()));

    // Below level 0 only id, name and uri are written, and the child and the extras are left out.
    EXPECT_EQ(R"({"id":")" + outerId + R"(","name":"outer","uri":"/s/r/)" + outerId + R"("})",
              stringify(outer.toJSON(-1)));
    const auto level0 = outer.toJSON(0);
    EXPECT_EQ(14u, level0->size());
    EXPECT_EQ(3u, level0->getObject("child")->size()) << "nested objects in reference form";
    // Level 1 is used up by the middle object, which shows its three keys and its child. The inner
    // object is then back in reference form with three members, without "deep".
    const auto level1 = outer.toJSON(1);
    const auto middleJson = level1->getObject("child");
    EXPECT_EQ(4u, middleJson->size());
    EXPECT_EQ(3u, middleJson->getObject("child")->size());
    EXPECT_FALSE(middleJson->getObject("child")->has("deep"));

    // Naming a field expands that child by one step, to four members. An empty list of fields
    // renders just as level 0 does.
    const auto byFields = outer.toJSON(std::vector<std::string>{"child"});
    EXPECT_EQ(4u, byFields->getObject("child")->size());
    const auto noFields = outer.toJSON(std::vector<std::string>{});
    EXPECT_EQ(14u, noFields->size());
    EXPECT_EQ(3u, noFields->getObject("child")->size());
}

TEST_F(AttributeContainerTest, TheReferenceFormNeedsTheKeyAttributesAndEmptyEntriesAreAProgrammingError) {
    AttributeContainer container(1);
    // The id is held as text and not as a UUID, and name and uri are absent. The reference form
    // throws in that case and does not write a partial reference.
    container.setValue(XObjectBase::KEY_ID, Text("not a uuid value"));
    EXPECT_THROW(container.toJSON(-1), Poco::InvalidAccessException);

    AttributeContainer::AttributeMap map;
    map["a"] = Poco::SharedPtr<AttributeBase>(new Attribute<Text>(1, "a", Text("x")));
    AttributeContainer broken(1, std::move(map));
    // The entry has to be valid at construction and emptied afterwards, because the constructor
    // removes empty entries. Both ways of rendering must then throw and not skip it.
    broken.begin()->second = Poco::SharedPtr<AttributeBase>();
    EXPECT_THROW(broken.toJSON(0), Poco::BugcheckException);
    EXPECT_THROW(broken.toJSON(std::vector<std::string>{}), Poco::BugcheckException);
}

}  // namespace
