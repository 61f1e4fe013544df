// Stored values and objects turned into generic attributes and objects:
// the value class by type and name, arrays, object references resolved or
// not, whole objects and their consistency checks.

#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/DBData/OrnalDataConverter.h"

#include "Ornal/Data/AttributeValueObject.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/String.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>

namespace {

using namespace Ornal::DBData;
using namespace servicedb_test;
using Poco::Dynamic::Var;
using Generic = Ornal::Data::GenericObject<Ornal::Data::XObjectBase>;
using ::testing::HasSubstr;

// Feeds stored values, built in memory, to OrnalDataConverter and checks the attributes and
// generic objects that come back. The value tests go through stored() and convert(), so content of
// the wrong type reaches the converter; the object tests start from a schema and makeObject() and
// end in createXObjectGeneric(). Two ways of failing are kept apart: a single value that does not
// fit its type gives a null attribute, while a bad array element, a reference read directly or a
// whole object that cannot be converted throws.
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kPath = "/tokenmanagement/tokens/" + kUuid;

class OrnalDataConverterTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }

    // A stored value of a new definition, holding content unchecked.
    static AttributeValue stored(const std::string& name, AttributeType type, bool isArray, const Var& content) {
        AttributeValue value(1, new Attribute(name, type, isArray), 1);
        // The false lets in content that does not fit the type, such as the text "4x" for an
        // Integer, so that the converter itself has to deal with it.
        value.setValue(content, false);
        return value;
    }
    // Takes ownership of the raw pointer that createAttribute returns; null passes through as the
    // sign that no attribute was made. KindTest relies on the default owner 7 when it checks
    // getOwnerId().
    static std::unique_ptr<Ornal::Data::AttributeBase> convert(const AttributeValue& value, long owner = 7) {
        return std::unique_ptr<Ornal::Data::AttributeBase>(OrnalDataConverter::createAttribute(owner, value));
    }
    // Wraps the elements in the shared ListPtr that the converter expects for an array. The held
    // type matters: a JSON array with a good element is refused further down.
    static Var list(std::initializer_list<Var> values) {
        return Var(AttributeValue::ListPtr(new AttributeValue::List(values)));
    }

    // Not owned: the address of the capture that install() returned by reference, null until SetUp
    // has run.
    ornal_test::LogCapture* m_log = nullptr;
};

// One table row: what is stored, and the C++ type the attribute must report through type(). A
// typeid result lives until the program ends, so keeping its address is fine.
struct Kind {
    const char* label;
    AttributeType type;
    std::string name;
    Var content;
    const std::type_info* heldType;  // null: no attribute
};

// GoogleTest finds this overload through the namespace of Kind and prints the label for a row
// instead of its raw bytes.
void PrintTo(const Kind& k, std::ostream* out) {
    *out << k.label;
}

// Uses WithParamInterface rather than TestWithParam, which would bring in a second ::testing::Test
// base next to the one from the fixture.
class KindTest : public OrnalDataConverterTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(KindTest, PicksTheValueClassByTypeAndName) {
    const Kind& k = GetParam();
    const auto attribute = convert(stored(k.name, k.type, false, k.content));
    // A row without a type ends here, because there is no attribute to ask for its name or owner.
    if (k.heldType == nullptr) {
        EXPECT_EQ(nullptr, attribute);
        return;
    }
    ASSERT_NE(nullptr, attribute);
    // Compares the type_info objects and not their addresses, since the language does not promise
    // a single type_info object for each type.
    EXPECT_EQ(*k.heldType, attribute->type());
    EXPECT_EQ(k.name, attribute->getName());
    EXPECT_EQ(7, attribute->getOwnerId());
    EXPECT_FALSE(attribute->isArray());
}

// For String the name decides: "id" gives a Poco::UUID, "uri" a Poco::URI and "token" a
// std::string, so the number 5 becomes text under "token" but gives nothing under "id". Numbers
// are converted when the content fits: the text "42" and the double 2.0 both become a long, while
// "4x", NaN and an unsigned -1 give no attribute. The last row casts 7 to AttributeType to show
// that an unknown type gives null and does not throw.
INSTANTIATE_TEST_SUITE_P(
    EveryType, KindTest,
    ::testing::Values(Kind{"id text", String, "id", Var(kUuid), &typeid(Poco::UUID)},
                      Kind{"id number", String, "id", Var(5), nullptr},
                      Kind{"id no UUID", String, "id", Var(std::string("x")), nullptr},
                      Kind{"uri text", String, "uri", Var(kPath), &typeid(Poco::URI)},
                      Kind{"other text", String, "token", Var(std::string("abc")), &typeid(std::string)},
                      Kind{"number as text", String, "token", Var(5), &typeid(std::string)},
                      Kind{"integer text", Integer, "count", Var(std::string("42")), &typeid(long)},
                      Kind{"integer bad text", Integer, "count", Var(std::string("4x")), nullptr},
                      Kind{"number", Number, "ratio", Var(0.5), &typeid(double)},
                      Kind{"boolean", Boolean, "flag", Var(true), &typeid(bool)},
                      Kind{"unsigned", IntegerUnsigned, "size", Var(5UL), &typeid(unsigned long)},
                      Kind{"unsigned out of range", IntegerUnsigned, "size", Var(-1), nullptr},
                      Kind{"NaN is no integer", Integer, "count", Var(std::nan("")), nullptr},
                      Kind{"NaN is no unsigned integer", IntegerUnsigned, "size", Var(std::nan("")), nullptr},
                      Kind{"double to integer", Integer, "count", Var(2.0), &typeid(long)},
                      Kind{"reference text", ObjectRef, "ref", Var(kPath), &typeid(Generic)},
                      Kind{"unresolvable reference", ObjectRef, "ref", Var(std::string("/a/b")), nullptr},
                      Kind{"empty", Integer, "count", Var(), nullptr},
                      Kind{"unknown type", static_cast<AttributeType>(7), "x", Var(1), nullptr}));

TEST_F(OrnalDataConverterTest, ArraysConvertEveryElementOrThrow) {
    // The elements are converted one by one, so the number 1 and the text "2" may stand in the
    // same Integer array.
    const auto ints = convert(stored("counts", Integer, true, list({1, std::string("2")})));
    ASSERT_NE(nullptr, ints);
    EXPECT_TRUE(ints->isArray());
    const auto* array = dynamic_cast<const Ornal::Data::AttributeValueArrayBase*>(ints->getValueBase());
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(2u, array->size());

    // An empty list is still a value and gives an array attribute of size 0. A null list pointer,
    // at the end of this test, gives no attribute at all.
    const auto none = convert(stored("counts", Integer, true, list({})));
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(0u, dynamic_cast<const Ornal::Data::AttributeValueArrayBase*>(none->getValueBase())->size());

    try {
        // The good first element does not save the array: the empty second one makes the whole
        // conversion throw, so a shortened array is never returned here.
        convert(stored("counts", Integer, true, list({1, Var()})));
        FAIL();
    } catch (const Poco::InvalidAccessException& e) {
        EXPECT_EQ("Can not convert empty value.", e.message());
    }
    try {
        // The same empty element fails with another message under the name "id", which shows that
        // the name picks the element conversion in arrays too.
        convert(stored("id", String, true, list({Var()})));
        FAIL();
    } catch (const Poco::InvalidAccessException& e) {
        EXPECT_EQ("Can not extract empty value.", e.message()) << "UUID attributes named id";
    }
    // As a single value the number 5 named "id" gives null in KindTest; as an array element it
    // throws.
    EXPECT_THROW(convert(stored("id", String, true, list({5}))), Poco::BadCastException);
    Poco::JSON::Array::Ptr json(new Poco::JSON::Array);
    json->add(1);
    // The element 1 would convert, but the content holds a JSON array where a ListPtr is needed,
    // so the cast fails before any element counts.
    EXPECT_THROW(convert(stored("counts", Integer, true, Var(json))), Poco::BadCastException);
    EXPECT_EQ(nullptr, convert(stored("counts", Integer, true, Var(AttributeValue::ListPtr()))));
}

TEST_F(OrnalDataConverterTest, UnresolvedReferenceHoldsOnlyItsKeysAndNoId) {
    const Generic fromText = OrnalDataConverter::extractValue<Generic>(Var(kPath));
    // A path carries no DB id, so the unresolved object keeps -1. Its UUID is a separate matter
    // and is read from the last path segment.
    EXPECT_EQ(-1, fromText.id());
    // The three are id, name and uri. The name is held even though a plain path has none, as empty
    // text.
    EXPECT_EQ(3u, fromText.size());
    EXPECT_EQ("", fromText.getName());
    EXPECT_EQ(Poco::UUID(kUuid), fromText.getId());
    EXPECT_EQ(kPath, fromText.getUri().toString());

    Poco::JSON::Object::Ptr json(new Poco::JSON::Object);
    // Only uri and name are set here; the size of 3 below shows that the id is still added.
    json->set("uri", kPath);
    json->set("name", "my token");
    const Generic fromJson = OrnalDataConverter::extractValue<Generic>(Var(json));
    EXPECT_EQ("my token", fromJson.getName());
    EXPECT_EQ(3u, fromJson.size());
}

// Calls extractValue directly, because createAttribute answers a single bad reference with null,
// as the "/a/b" row of KindTest shows, and the kind of error could not be checked.
TEST_F(OrnalDataConverterTest, BadReferencesThrow) {
    try {
        OrnalDataConverter::extractValue<Generic>(Var());
        FAIL();
    } catch (const Poco::InvalidArgumentException& e) {
        EXPECT_EQ("Unable to create XObject from empty object reference", e.message());
    }
    try {
        // This Var is not empty: it holds an object pointer that is null. It therefore gets past
        // the check for empty content and fails with an exception of its own.
        OrnalDataConverter::extractValue<Generic>(Var(Poco::SharedPtr<XObject>()));
        FAIL();
    } catch (const Poco::NullPointerException& e) {
        EXPECT_EQ("Invalid value for object reference", e.message());
    }
    // EXPECT_THROW also accepts derived types, so this line holds for any of Poco's runtime
    // exceptions, BadCastException among them.
    EXPECT_THROW(OrnalDataConverter::extractValue<Generic>(Var(5)), Poco::RuntimeException);
    EXPECT_THROW(OrnalDataConverter::extractValue<Generic>(Var(std::string("/cdn/res/file"))), Poco::SyntaxException)
        << "an element segment that is no UUID";
}

class WholeObjectTest : public OrnalDataConverterTest {
protected:
    // The last field of each entry is the array flag, so tags is the only array. The attributes
    // id, name and uri come on top of these three.
    Schema m_schema = makeSchema("svc", "things",
                                 {{"count", Integer, false}, {"tags", String, true}, {"ref", ObjectRef, false}});
};

TEST_F(WholeObjectTest, ConvertsEveryValuedAttributeWithTheDbIdAsId) {
    auto object = makeObject(m_schema, 12);
    ASSERT_TRUE(setValue(*object, "name", Var(std::string("n"))));
    ASSERT_TRUE(setValue(*object, "count", Var(3)));
    ASSERT_TRUE(setValue(*object, "tags", Var(AttributeValue::List{Var(std::string("a"))})));
    const Generic generic = OrnalDataConverter::createXObjectGeneric(*object);
    // Two ids are in play: the DB id 12 becomes id(), while the UUID is what getId() returns.
    EXPECT_EQ(12, generic.id());
    EXPECT_EQ("n", generic.getName());
    EXPECT_EQ(object->getId().get(), generic.getId());
    EXPECT_EQ(m_schema.pathOf(object->getUUID()), generic.getUri().toString());
    EXPECT_EQ(5u, generic.size()) << "id, name, uri, count and tags; the empty reference is left out";
    EXPECT_FALSE(generic.hasValue("ref"));
}

TEST_F(WholeObjectTest, ResolvedReferenceBecomesTheFullObjectWithItsDbId) {
    auto target = makeObject(m_schema, 30);
    ASSERT_TRUE(setValue(*target, "count", Var(9)));
    auto object = makeObject(m_schema, 31);
    // The Var holds the object pointer itself, which is what makes the reference resolved. A path
    // in its place would give an object with id -1 and just its three keys.
    ASSERT_TRUE(setValue(*object, "ref", Var(target), false));
    const Generic generic = OrnalDataConverter::createXObjectGeneric(*object);
    const auto* reference = dynamic_cast<const Ornal::Data::AttributeValueXObject*>(generic.getValue("ref"));
    ASSERT_NE(nullptr, reference);
    EXPECT_EQ(30, reference->getObject().id());
    EXPECT_TRUE(reference->getObject().hasValue("count"));
}

TEST_F(WholeObjectTest, UriMustHoldTheCanonicalIdText) {
    auto upper = makeObject(m_schema, 1);
    // The path names the same UUID, but in upper case. The check compares text and not UUID
    // values, so this counts as a mismatch.
    ASSERT_TRUE(setValue(*upper, "uri", Var(m_schema.pathOf(Poco::toUpper(upper->getUUID()))), false));
    try {
        OrnalDataConverter::createXObjectGeneric(*upper);
        FAIL();
    } catch (const Poco::DataException& e) {
        EXPECT_EQ("Invalid XObject - URI and UUID mismatch", e.message());
    }
    auto noUri = makeObject(m_schema, 2);
    // removeValue empties the slot and leaves it in place, so this is an object whose uri has no
    // content.
    noUri->removeValue("uri");
    EXPECT_THROW(OrnalDataConverter::createXObjectGeneric(*noUri), Poco::DataException);
    // A new object has neither a UUID nor values. Poco derives SyntaxException from DataException,
    // so a handler for DataException catches this case as well.
    XObject noUuid(m_schema.element);
    EXPECT_THROW(OrnalDataConverter::createXObjectGeneric(noUuid), Poco::SyntaxException);
}

TEST_F(WholeObjectTest, AttributeThatCannotBeConvertedFailsTheObject) {
    auto object = makeObject(m_schema, 3);
    // Stored unchecked, so that a text sits in an array attribute and the error shows up only
    // during conversion.
    ASSERT_TRUE(setValue(*object, "tags", Var(std::string("not a list")), false));
    try {
        OrnalDataConverter::createXObjectGeneric(*object);
        FAIL();
    } catch (const Poco::DataException& e) {
        EXPECT_EQ("Failed to convert XObject attribute tags", e.message());
    }
    // The failure must be logged once. The searched text goes on with a colon after the attribute
    // name, where the exception message ends.
    EXPECT_EQ(1u, m_log->linesWith("Error: Failed to convert XObject attribute tags: ").size());

    auto unknown = makeObject(m_schema, 4);
    Poco::SharedPtr<AttributeValue> odd(new AttributeValue(4, new Attribute("odd", static_cast<AttributeType>(7), false), 9));
    odd->setValue(Var(1), false);
    // Put into the list by hand, as the schema has no such attribute. An unknown type gives a null
    // attribute, and for a value with content the object then fails; only an empty value, like ref
    // in the first test of this fixture, is left out quietly.
    unknown->getAttributeValues().push_back(odd);
    try {
        OrnalDataConverter::createXObjectGeneric(*unknown);
        FAIL();
    } catch (const Poco::DataException& e) {
        EXPECT_EQ("Failed to convert XObject attribute odd", e.message());
    }
}

}  // namespace
