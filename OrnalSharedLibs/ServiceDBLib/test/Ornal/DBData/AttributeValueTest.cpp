// Stored attribute values: checked and unchecked sets, arrays kept in one
// shared list, appending, and the comparison of values by attribute type.

#include "Ornal/DBData/AttributeValue.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using Ornal::Util::CompareResult;
using Poco::Dynamic::Var;
using List = AttributeValue::List;
using ListPtr = AttributeValue::ListPtr;

const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Common base for the value tests. The log capture goes in before each test body, and count()
// gives the number of captured lines holding a fragment, so a test can require a message exactly
// once rather than merely somewhere.
class AttributeValueTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }
    std::size_t count(const std::string& fragment) const { return m_log->linesWith(fragment).size(); }

    // Each call builds a distinct Attribute. The equality test relies on that to tell a shared
    // definition from a separate one with the same content.
    static Poco::SharedPtr<Attribute> definition(const std::string& name, AttributeType type, bool isArray = false) {
        return new Attribute(name, type, isArray);
    }
    // Returns a copy of the list, so the result is a snapshot that later changes to the stored
    // list do not reach. It also checks the storage form: extract throws a BadCastException if the
    // value holds anything but a ListPtr.
    static List listOf(const Var& value) { return *value.extract<ListPtr>(); }
    static Var parse(const std::string& json) { return Poco::JSON::Parser().parse(json); }

    ornal_test::LogCapture* m_log = nullptr;
};

TEST_F(AttributeValueTest, NeedsADefinition) {
    try {
        AttributeValue value(1, nullptr, 1);
        FAIL();
    } catch (const Poco::NullPointerException& e) {
        EXPECT_EQ("unset Attribute in AttributeValue", e.message());
    }
    EXPECT_EQ(1u, count("Error: AttributeValue needs a Attribute!"));
}

TEST_F(AttributeValueTest, KnowsItsDefinitionOwnerAndId) {
    AttributeValue value(5, definition("count", Integer, true), 9);
    EXPECT_EQ("count", value.getName());
    EXPECT_EQ(Integer, value.getType());
    EXPECT_TRUE(value.isArray());
    EXPECT_EQ(5, value.getParent());
    EXPECT_EQ(9, value.getDBID());
    EXPECT_TRUE(value.getValue().isEmpty());
}

// Conversion happens on the way in: the text "17" ends up as the long 17. A text that does not
// convert is reported by a false return and one log line, and the earlier 17 survives.
TEST_F(AttributeValueTest, SingleValuesAreStoredConvertedOrLeftAsTheyWere) {
    AttributeValue value(1, definition("count", Integer), 1);
    EXPECT_TRUE(value.setValue(Var(std::string("17"))));
    EXPECT_EQ(typeid(long), value.getValue().type());
    EXPECT_EQ(17, value.getValue().extract<long>());

    EXPECT_FALSE(value.setValue(Var(std::string("abc"))));
    EXPECT_EQ(17, value.getValue().extract<long>());
    EXPECT_EQ(1u, count("Error: Failed to set invalid value for attribute count (1)"));

    EXPECT_TRUE(value.setValue(Var())) << "an empty value is always accepted";
    EXPECT_TRUE(value.getValue().isEmpty());
}

// Unlike integers, references are not converted to one common type: a path given as text is still
// a std::string afterwards. A plain number is refused and the stored path stays.
TEST_F(AttributeValueTest, ObjectReferencesAreStoredInTheFormTheyCameIn) {
    AttributeValue value(1, definition("ref", ObjectRef), 1);
    const std::string path = "/tokenmanagement/tokens/" + kUuid;
    EXPECT_TRUE(value.setValue(Var(path)));
    EXPECT_EQ(typeid(std::string), value.getValue().type());
    EXPECT_FALSE(value.setValue(Var(5)));
    EXPECT_EQ(path, value.getValue().extract<std::string>());
}

// The second argument picks one of three behaviours for the same bad text: left out, the set
// returns false; true makes it throw; false skips both the check and the conversion.
TEST_F(AttributeValueTest, CheckedSetThrowsWhereThePlainOneFails) {
    AttributeValue value(1, definition("count", Integer), 1);
    try {
        value.setValue(Var(std::string("x")), true);
        FAIL();
    } catch (const Poco::RuntimeException& e) {
        EXPECT_EQ("AttributeValue::setValue: operation failed.", e.message());
    }
    // After this call the type of the content no longer fits the Integer definition, so code
    // reading a value that was set unchecked cannot assume the attribute's type.
    value.setValue(Var(std::string("x")), false);
    EXPECT_EQ("x", value.getValue().extract<std::string>()) << "unchecked sets store anything";
}

// A null inside an array is no failure. [1, null, "3"] succeeds with one warning and is stored as
// the two longs 1 and 3, so positions in the stored list can differ from those in the input.
TEST_F(AttributeValueTest, ArraysDropNullsAndConvertTheRest) {
    AttributeValue value(1, definition("counts", Integer, true), 1);
    EXPECT_TRUE(value.setValue(parse(R"([1, null, "3"])")));
    const List stored = listOf(value.getValue());
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ(1, stored[0].extract<long>());
    EXPECT_EQ(3, stored[1].extract<long>());
    EXPECT_EQ(1u, count("Warning: Array must not contain null values!"));
}

TEST_F(AttributeValueTest, ArraysAcceptEveryListForm) {
    Poco::JSON::Array plain;
    plain.add(4);
    // The four forms are a shared pointer to a JSON array, a JSON array by value, a shared list
    // and a list by value. Whichever comes in, listOf can read the result, so the stored form is a
    // ListPtr with its elements converted to long.
    const std::vector<Var> sources{Var(Poco::JSON::Array::Ptr(new Poco::JSON::Array(plain))), Var(plain),
                                   Var(ListPtr(new List{Var(4)})), Var(List{Var(4)})};
    for (const Var& source : sources) {
        // A fresh value for each form, so that a list stored by an earlier round cannot satisfy
        // the check.
        AttributeValue value(1, definition("counts", Integer, true), 1);
        ASSERT_TRUE(value.setValue(source)) << source.type().name();
        EXPECT_EQ(4, listOf(value.getValue()).at(0).extract<long>());
    }
}

// An array is taken whole or not at all. In [1, "x"] the first element would convert, yet the
// failure of the second leaves 7 and 8 in place rather than a partly replaced list.
TEST_F(AttributeValueTest, FailedArrayLeavesTheStoredList) {
    AttributeValue value(1, definition("counts", Integer, true), 1);
    ASSERT_TRUE(value.setValue(parse("[7, 8]")));
    EXPECT_FALSE(value.setValue(parse(R"([1, "x"])")));
    EXPECT_EQ(2u, listOf(value.getValue()).size());
    EXPECT_EQ(7, listOf(value.getValue())[0].extract<long>());

    // The failed set above has logged its own line for this attribute. Without the clear, the
    // second count below would include it and not be one.
    m_log->clear();
    EXPECT_FALSE(value.setValue(Var(5)));
    EXPECT_EQ(1u, count("Error: Trying to set value with invalid type for array attribute"));
    EXPECT_EQ(1u, count("Error: Failed to set invalid value for attribute counts (1)"));
    // A null array pointer counts as a program error and throws, even in the form of setValue that
    // reports bad data by returning false.
    EXPECT_THROW(value.setValue(Var(Poco::JSON::Array::Ptr())), Poco::NullPointerException);
}

// Every holder of an array value sees its list change: the list object stays.
TEST_F(AttributeValueTest, ArraySetChangesTheSharedListInPlace) {
    AttributeValue value(1, definition("counts", Integer, true), 1);
    ASSERT_TRUE(value.setValue(parse("[1]")));
    // Copying the Var copies the shared pointer, not the list behind it. The later set therefore
    // shows through this copy, which then has two elements; whoever needs the old content must
    // copy the list itself.
    const Var earlierCopy = value.getValue();
    ASSERT_TRUE(value.setValue(parse("[2, 3]")));
    EXPECT_EQ(earlierCopy.extract<ListPtr>().get(), value.getValue().extract<ListPtr>().get());
    EXPECT_EQ(2u, listOf(earlierCopy).size());
}

// Checked sets and appends work on the list already stored, so they need a ListPtr there. A text
// stored unchecked makes them throw a BadCastException, a null list pointer a
// NullPointerException; neither is turned into a false return.
TEST_F(AttributeValueTest, ArrayContentStoredUncheckedIsAProgramErrorForALaterSet) {
    AttributeValue value(1, definition("counts", Integer, true), 1);
    value.setValue(Var(std::string("not a list")), false);
    EXPECT_THROW(value.setValue(parse("[1]")), Poco::BadCastException);
    EXPECT_THROW(value.appendArrayValue(Var(1), true), Poco::BadCastException);
    value.setValue(Var(ListPtr()), false);
    EXPECT_THROW(value.appendArrayValue(Var(1), true), Poco::NullPointerException);
}

// The list grows from empty to [5], since the text "5" is converted. The text "x" and the checked
// null are refused and leave the size at one. With the check off, the null is stored as an empty
// second element, which a whole-array set would have dropped.
TEST_F(AttributeValueTest, AppendConvertsAndTakesBackARefusedElement) {
    AttributeValue value(1, definition("counts", Integer, true), 1);
    EXPECT_TRUE(value.appendArrayValue(Var(std::string("5")), true));
    EXPECT_EQ(5, listOf(value.getValue()).at(0).extract<long>());
    EXPECT_FALSE(value.appendArrayValue(Var(std::string("x")), true));
    EXPECT_EQ(1u, listOf(value.getValue()).size());
    EXPECT_FALSE(value.appendArrayValue(Var(), true));
    EXPECT_EQ(1u, count("Warning: Null value is not allowed."));
    EXPECT_TRUE(value.appendArrayValue(Var(), false));
    EXPECT_EQ(2u, listOf(value.getValue()).size());
    EXPECT_TRUE(listOf(value.getValue())[1].isEmpty());
}

// A refused append is not entirely without effect. The value was empty before and holds a list
// without elements afterwards, so isEmpty() on it no longer tells whether something was stored.
TEST_F(AttributeValueTest, RefusedAppendToAnEmptyValueLeavesAnEmptyList) {
    AttributeValue value(1, definition("counts", Integer, true), 1);
    EXPECT_FALSE(value.appendArrayValue(Var(), true));
    ASSERT_EQ(typeid(ListPtr), value.getValue().type());
    EXPECT_TRUE(listOf(value.getValue()).empty());
}

TEST_F(AttributeValueTest, AppendNeedsAnArrayAttribute) {
    AttributeValue value(1, definition("count", Integer), 1);
    EXPECT_FALSE(value.appendArrayValue(Var(1), true));
    EXPECT_EQ(1u, count("Error: Trying to append value to non-array value 1."));
}

// One row of the comparison table. The expected result describes a relative to b, so Less means
// that a sorts first.
struct Comparison {
    const char* label;
    AttributeType type;
    Var a;
    Var b;
    CompareResult expected;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Comparison. Without it a failing row would be shown as raw bytes instead of its label.
void PrintTo(const Comparison& c, std::ostream* out) {
    *out << c.label;
}

class ComparisonTest : public AttributeValueTest, public ::testing::WithParamInterface<Comparison> {};

// The comparison is static and takes the attribute type as an argument, so a row needs no
// AttributeValue or definition.
TEST_P(ComparisonTest, OrdersByTheAttributeTypesComparisonType) {
    const Comparison& c = GetParam();
    EXPECT_EQ(c.expected, AttributeValue::compareValues(c.type, c.a, c.b));
}

// Wraps the elements as a ListPtr, the form in which array values are stored. Elements may mix
// types, as the row comparing [1, 2] with [1L, "2"] does.
Var list(std::initializer_list<Var> values) {
    return Var(ListPtr(new List(values)));
}

// The type decides how a pair is compared: 10 is greater than 9 as Integer, but less as String,
// because "1" sorts before "9". Empty values and null lists come after filled ones. References
// compare by path, so host, port and query do not count. The unsigned row uses the top 64-bit
// value, which would read as -1 if taken as signed. Since NaN equals every number, Equal is not
// transitive for doubles.
INSTANTIATE_TEST_SUITE_P(
    EveryType, ComparisonTest,
    ::testing::Values(
        Comparison{"empty after a value", Integer, Var(), Var(5), Ornal::Util::Greater},
        Comparison{"value before empty", Integer, Var(5), Var(), Ornal::Util::Less},
        Comparison{"two empties", Integer, Var(), Var(), Ornal::Util::Equal},
        Comparison{"numeric not textual", Integer, Var(10L), Var(9L), Ornal::Util::Greater},
        Comparison{"text converted for integers", Integer, Var(10L), Var(std::string("9")), Ornal::Util::Greater},
        Comparison{"texts byte-wise", String, Var(std::string("B")), Var(std::string("a")), Ornal::Util::Less},
        Comparison{"prefix first", String, Var(std::string("ab")), Var(std::string("abc")), Ornal::Util::Less},
        Comparison{"number converted to text", String, Var(10), Var(std::string("9")), Ornal::Util::Less},
        Comparison{"doubles", Number, Var(0.5), Var(0.25), Ornal::Util::Greater},
        Comparison{"NaN equals anything", Number, Var(std::nan("")), Var(1.0), Ornal::Util::Equal},
        Comparison{"false before true", Boolean, Var(false), Var(true), Ornal::Util::Less},
        Comparison{"unsigned", IntegerUnsigned, Var(18446744073709551615UL), Var(1UL), Ornal::Util::Greater},
        Comparison{"paths only", ObjectRef, Var(Poco::URI("http://a/s/r/" + kUuid)),
                   Var(Poco::URI("http://b:8/s/r/" + kUuid + "?q")), Ornal::Util::Equal},
        Comparison{"reference texts", ObjectRef, Var(std::string("/s/r/" + kUuid)),
                   Var(Poco::URI("/t/r/" + kUuid)), Ornal::Util::Less},
        Comparison{"arrays of different length", Integer, list({1, 2}), list({1, 2, 3}), Ornal::Util::Incomparable},
        Comparison{"arrays by first difference", Integer, list({1, 3}), list({1, 2}), Ornal::Util::Greater},
        Comparison{"equal arrays", Integer, list({1, 2}), list({1L, std::string("2")}), Ornal::Util::Equal},
        Comparison{"two empty lists", Integer, list({}), list({}), Ornal::Util::Equal},
        Comparison{"null list after", Integer, Var(ListPtr()), list({1}), Ornal::Util::Greater},
        Comparison{"single against array", Integer, Var(1), list({1}), Ornal::Util::Incomparable},
        Comparison{"unknown type", static_cast<AttributeType>(6), Var(1), Var(1), Ornal::Util::Incomparable}));

// Puts the array on the left, the reverse of the table's row, and pins the warning that goes with
// the result.
TEST_F(AttributeValueTest, SingleAgainstArrayWarns) {
    EXPECT_EQ(Ornal::Util::Incomparable, AttributeValue::compareValues(Integer, list({1}), Var(1)));
    EXPECT_EQ(1u, count("Warning: DBData::AttributeValue: Can not compare single value with array of values"));
}

// A text that cannot become an integer makes the comparison throw instead of yielding
// Incomparable, so callers passing unconverted input must expect an exception. The text "9" does
// convert, and the stored 10 is greater.
TEST_F(AttributeValueTest, ComparisonThatNeedsAnImpossibleConversionThrowsAndChangesNothing) {
    AttributeValue value(1, definition("count", Integer), 1);
    ASSERT_TRUE(value.setValue(Var(10)));
    EXPECT_EQ(Ornal::Util::Greater, value.compareValue(Var(std::string("9"))));
    EXPECT_THROW(value.compareValue(Var(std::string("abc"))), Poco::RuntimeException);
    EXPECT_EQ(10, value.getValue().extract<long>());
}

// The four values have different owners, so the owner takes no part in equality. a and c are equal
// although their definitions are separate objects; d differs from a merely in the attribute's
// name.
TEST_F(AttributeValueTest, EqualityNeedsEqualDefinitionsAndValues) {
    const auto shared = definition("count", Integer);
    AttributeValue a(1, shared, 1);
    AttributeValue b(2, shared, 1);
    AttributeValue c(3, definition("count", Integer), 1);
    AttributeValue d(4, definition("other", Integer), 1);
    a.setValue(Var(3));
    // Stored unchecked, this stays the text "3". It still equals the long 3 in a, because equality
    // converts by attribute type as the ordering does.
    b.setValue(Var(std::string("3")), false);
    c.setValue(Var(3));
    d.setValue(Var(3));
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == c);
    EXPECT_FALSE(a == d);
    c.setValue(Var(4));
    EXPECT_FALSE(a == c);
}

}  // namespace
