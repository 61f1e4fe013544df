// Attribute definitions, and the conversion and check of values by attribute
// type and constraint, as tables; number texts against Python's float.

#include "Ornal/DBData/DBDataTestSupport.h"

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/AttributeValue.h"
#include "Ornal/DBData/XObject.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using Poco::Dynamic::Var;
using servicedb_test::pythonLines;
using ::testing::HasSubstr;

// Drives Attribute through its definition, its conversions and its checks of values. convertValue
// and checkAttributeValueContent work in place on a Var, so the tests look at the type and content
// left behind as well as at the result. Two tables feed ConversionTest and CheckTest, one row per
// run, with small builders for JSON objects and constraints. Failures are judged by exception
// message and by the log lines captured from SetUp on. The last test exchanges number texts with a
// Python script and compares doubles in both directions.
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// Two names and a UUID as last segment: the form the tables accept as an object reference. The
// same path without the UUID is refused.
const std::string kElementPath = "/tokenmanagement/tokens/" + kUuid;

class AttributeTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }
    // True when at least one captured line contains the fragment. Clear the capture between steps,
    // or a line from an earlier step can satisfy a later check.
    bool logged(const std::string& fragment) const { return !m_log->linesWith(fragment).empty(); }
    ornal_test::LogCapture* m_log = nullptr;
};

Poco::JSON::Object::Ptr jsonObject(const std::string& key, const Var& value) {
    Poco::JSON::Object::Ptr object(new Poco::JSON::Object);
    object->set(key, value);
    return object;
}

// Definitions -----------------------------------------------------------------

TEST_F(AttributeTest, DefaultAttributesAreExactlyIdNameAndUri) {
    for (const char* name : {"id", "name", "uri"}) {
        EXPECT_TRUE(Attribute::isDefaultAttribute(name)) << name;
    }
    // Case and trailing space count, so "Id", "URI" and "name " are not default attributes.
    for (const char* name : {"Id", "uuid", "", "name ", "URI"}) {
        EXPECT_FALSE(Attribute::isDefaultAttribute(name)) << name;
    }
}

TEST_F(AttributeTest, EqualityIgnoresConstraintsAndDbIdsButNotTheArrayFlag) {
    Attribute a("token", String, false);
    Attribute b("token", String, false);
    b.setDBID(4);
    b.setConstraints(std::vector<Poco::SharedPtr<aConstraint>>{new ConstraintEnum});
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == Attribute("token", String, true));
    EXPECT_FALSE(a == Attribute("token", Integer, false));
    EXPECT_FALSE(a == Attribute("Token", String, false));
    const Attribute withElement("token", Poco::SharedPtr<Element>(), String, false);
    EXPECT_TRUE(a == withElement);
    // Without setDBID the id is -1.
    EXPECT_EQ(-1, withElement.getDBID());
    EXPECT_TRUE(withElement.getConstraints().empty());
}

TEST_F(AttributeTest, MovedConstraintListLeavesTheSourceEmpty) {
    Attribute attribute("a", String, false);
    Poco::SharedPtr<aConstraint> first(new ConstraintFormat);
    std::vector<Poco::SharedPtr<aConstraint>> list{first, new ConstraintEnum};
    attribute.setConstraints(std::move(list));
    EXPECT_TRUE(list.empty());  // NOLINT: the moved-from state is what is tested
    ASSERT_EQ(2u, attribute.getConstraints().size());
    // The same pointer comes back, so the constraint object is shared with the caller and not
    // cloned.
    EXPECT_EQ(first.get(), attribute.getConstraints().front().get());
    // The argument refers to the attribute's own list. A setter that cleared its list before
    // copying would end with none instead of two.
    attribute.setConstraints(attribute.getConstraints());
    EXPECT_EQ(2u, attribute.getConstraints().size()) << "assigning its own list changes nothing";
}

TEST_F(AttributeTest, AccessorsReplaceWhatTheyName) {
    Attribute attribute("a", String, false);
    attribute.setName("b");
    attribute.setType(IntegerUnsigned);
    attribute.setIsArray(true);
    EXPECT_EQ("b", attribute.getName());
    EXPECT_EQ(IntegerUnsigned, attribute.getType());
    EXPECT_TRUE(attribute.isArray());
}

// Conversions -----------------------------------------------------------------

struct Conversion {
    const char* label;
    AttributeType type;
    Var input;
    Var expected;         // when no error is expected
    std::string error;    // the exception message, when one is expected
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a row; without it
// the parameter would be shown as raw bytes.
void PrintTo(const Conversion& c, std::ostream* out) {
    *out << c.label;
}

// Joins the log-capturing fixture with the row as parameter, so every row runs as a test of its
// own with a new SetUp.
class ConversionTest : public AttributeTest, public ::testing::WithParamInterface<Conversion> {};

TEST_P(ConversionTest, ConvertsInPlaceOrThrowsLeavingTheValue) {
    const Conversion& c = GetParam();
    // The conversion overwrites its argument, so it gets a copy and c.input stays available for
    // the comparison at the end.
    Var value = c.input;
    if (c.error.empty()) {
        Attribute::convertValue(c.type, value);
        // A fatal check, since extract below throws when the Var holds another type.
        ASSERT_EQ(c.expected.type(), value.type());
        // URIs are compared as URIs, because converting one to text would throw.
        if (value.type() == typeid(Poco::URI)) {
            EXPECT_EQ(c.expected.extract<Poco::URI>(), value.extract<Poco::URI>());
        } else if (!value.isEmpty()) {
            // Comparing the text is enough here because the types were found equal above.
            EXPECT_EQ(c.expected.convert<std::string>(), value.convert<std::string>());
        }
        return;
    }
    // The handler takes the common base class because the rows expect different exception types: a
    // null uri fails with Poco's own message for empty values, not with an Attribute text.
    try {
        Attribute::convertValue(c.type, value);
        // toString throws on an empty Var, so that case is handled apart.
        FAIL() << "converted to " << (value.isEmpty() ? "" : value.toString());
    } catch (const Poco::Exception& e) {
        EXPECT_EQ(c.error, e.message());
    }
    EXPECT_EQ(c.input.type(), value.type()) << "a failed conversion keeps the value";
}

// Start of the exception texts in the rows and tests below; the type and the cause follow it.
const std::string kSet = "Attribute::setValue trying to set ";

// A row with an error text ignores its expected value. Text numbers are read from the front: "
// 42abc" gives 42, and "1,000.5" gives 1000.5 with the comma skipped, while "abc" has no digits
// and fails. Limits are exact: -9223372036854775808 fits a long, but 9223372036854775808 is one
// past the largest and fails. Characters and booleans count as integers, so 'a' becomes "97" as
// text and true becomes 1 as long; as text, though, true gives "true". A double is refused for
// integer types even when whole, as 5.0 shows.
INSTANTIATE_TEST_SUITE_P(
    EveryType, ConversionTest,
    ::testing::Values(
        Conversion{"empty stays empty", Integer, Var(), Var(), ""},
        Conversion{"text stays text", String, Var(std::string("abc")), Var(std::string("abc")), ""},
        Conversion{"true to text", String, Var(true), Var(std::string("true")), ""},
        Conversion{"false to text", String, Var(false), Var(std::string("false")), ""},
        Conversion{"negative long to text", String, Var(-7L), Var(std::string("-7")), ""},
        Conversion{"unsigned max to text", String, Var(std::numeric_limits<unsigned long>::max()),
                   Var(std::string("18446744073709551615")), ""},
        Conversion{"half to text", String, Var(0.5), Var(std::string("0.5")), ""},
        Conversion{"char is an integer kind", String, Var('a'), Var(std::string("97")), ""},
        Conversion{"URI has no text form", String, Var(Poco::URI(kElementPath)), Var(),
                   kSet + "string type with wrong value"},
        Conversion{"JSON object has no text form", String, Var(jsonObject("a", 1)), Var(),
                   kSet + "string type with wrong value"},
        Conversion{"text number with trailing letters", Integer, Var(std::string(" 42abc")), Var(42L), ""},
        Conversion{"signed text", Integer, Var(std::string("+17")), Var(17L), ""},
        Conversion{"smallest long text", Integer, Var(std::string("-9223372036854775808")),
                   Var(std::numeric_limits<long>::min()), ""},
        Conversion{"long overflow text", Integer, Var(std::string("9223372036854775808")), Var(),
                   kSet + "64bit integer type failed converting: parsing failed"},
        Conversion{"letters only", Integer, Var(std::string("abc")), Var(),
                   kSet + "64bit integer type failed converting: parsing failed"},
        Conversion{"double is never truncated", Integer, Var(5.0), Var(), kSet + "64bit integer type with wrong value"},
        Conversion{"boolean is an integer kind", Integer, Var(true), Var(1L), ""},
        Conversion{"int widens", Integer, Var(3), Var(3L), ""},
        Conversion{"unsigned above the long range", Integer, Var(std::numeric_limits<unsigned long>::max()), Var(),
                   kSet + "64bit integer type failed converting: invalid"},
        Conversion{"int to double", Number, Var(3), Var(3.0), ""},
        Conversion{"true to double", Number, Var(true), Var(1.0), ""},
        Conversion{"thousands separator", Number, Var(std::string("1,000.5")), Var(1000.5), ""},
        Conversion{"letters to double", Number, Var(std::string("x")), Var(),
                   kSet + "double type failed converting: parsing failed"},
        Conversion{"URI to double", Number, Var(Poco::URI(kElementPath)), Var(), kSet + "double type with wrong value"},
        Conversion{"double to boolean", Boolean, Var(1.0), Var(), kSet + "boolean type with wrong value"},
        Conversion{"non-zero integer to boolean", Boolean, Var(2), Var(true), ""},
        Conversion{"zero to boolean", Boolean, Var(0L), Var(false), ""},
        Conversion{"yes to boolean", Boolean, Var(std::string("yes")), Var(true), ""},
        Conversion{"maybe to boolean", Boolean, Var(std::string("maybe")), Var(), kSet + "boolean type with wrong value"},
        Conversion{"minus one to unsigned", IntegerUnsigned, Var(-1), Var(),
                   kSet + "64bit unsigned integer type failed converting: invalid"},
        Conversion{"unsigned thousands", IntegerUnsigned, Var(std::string("1,000")), Var(1000UL), ""},
        Conversion{"negative text to unsigned", IntegerUnsigned, Var(std::string("-1")), Var(),
                   kSet + "64bit unsigned integer type failed converting: parsing failed"},
        Conversion{"double to unsigned", IntegerUnsigned, Var(2.5), Var(),
                   kSet + "64bit unsigned integer type with wrong value"},
        Conversion{"element path text", ObjectRef, Var(kElementPath), Var(Poco::URI(kElementPath)), ""},
        Conversion{"element URI", ObjectRef, Var(Poco::URI(kElementPath)), Var(Poco::URI(kElementPath)), ""},
        Conversion{"JSON object with uri", ObjectRef, Var(jsonObject("uri", kElementPath)),
                   Var(Poco::URI(kElementPath)), ""},
        Conversion{"resource path", ObjectRef, Var(std::string("/tokenmanagement/tokens")), Var(),
                   kSet + "object reference type with invalid value"},
        Conversion{"resource URI", ObjectRef, Var(Poco::URI("/tokenmanagement/tokens")), Var(),
                   kSet + "object reference type with invalid value"},
        Conversion{"element segment that is no UUID", ObjectRef, Var(std::string("/svc/res/nouuid")), Var(),
                   kSet + "object reference type with invalid value"},
        Conversion{"unparsable URI", ObjectRef, Var(std::string("http://[::1")), Var(),
                   kSet + "object reference type with invalid value"},
        Conversion{"integer reference", ObjectRef, Var(5), Var(), kSet + "object reference type with unhandled value type"},
        Conversion{"JSON object without uri", ObjectRef, Var(jsonObject("id", kUuid)), Var(),
                   kSet + "object reference type without 'uri' attribute"},
        Conversion{"JSON object with null uri", ObjectRef, Var(jsonObject("uri", Var())), Var(),
                   "Can not convert empty value."},
        Conversion{"null JSON object", ObjectRef, Var(Poco::JSON::Object::Ptr()), Var(),
                   kSet + "object reference type without 'uri' attribute"},
        Conversion{"unknown type", static_cast<AttributeType>(6), Var(1), Var(), "unknown attribute type"}));

TEST_F(AttributeTest, NumericConversionFailuresLogTheCauseAndThrowTheShortText) {
    Var value(-1);
    EXPECT_THROW(Attribute::convertToIntegerUnsigned(value), Poco::RuntimeException);
    // The log carries the cause, here "Value too small.", while the exception for the same input
    // stops at "invalid", as the row for minus one shows.
    EXPECT_TRUE(logged("Error: " + kSet + "64bit unsigned integer type failed converting: invalid (Value too small.)"));
    m_log->clear();
    Var unknown(1);
    EXPECT_THROW(Attribute::convertValue(static_cast<AttributeType>(6), unknown), Poco::RuntimeException);
    // The number 6 appears in the log alone; the exception says just "unknown attribute type".
    EXPECT_TRUE(logged("Error: unknown attribute type 6"));
    m_log->clear();
    Var bad(std::string("http://[::1"));
    EXPECT_THROW(Attribute::convertToObjectRef(bad), Poco::RuntimeException);
    EXPECT_TRUE(logged("Error: Invalid URI value for object reference: "));
}

TEST_F(AttributeTest, StoredObjectReferenceGivesItsUriValue) {
    auto uriAttribute = Poco::SharedPtr<Attribute>(new Attribute("uri", String, false));
    // Starts with no attribute values, so the first conversion finds no uri.
    Poco::SharedPtr<XObject> object(new XObject(nullptr));
    // The Var shares the object by pointer. The uri value pushed into the object later is
    // therefore seen through the same reference, which has to survive both failed conversions
    // unchanged.
    Var reference(object);
    try {
        Attribute::convertToObjectRef(reference);
        FAIL();
    } catch (const Poco::RuntimeException& e) {
        EXPECT_EQ(kSet + "object reference type without 'uri' attribute", e.message());
    }
    EXPECT_TRUE(logged("Missing 'uri' attribute in object reference!"));

    // Present but without content: this fails differently from a missing uri, with
    // InvalidAccessException in place of RuntimeException.
    Poco::SharedPtr<AttributeValue> uri(new AttributeValue(1, uriAttribute, 1));
    object->getAttributeValues().push_back(uri);
    EXPECT_THROW(Attribute::convertToObjectRef(reference), Poco::InvalidAccessException) << "an empty uri value";
    uri->setValue(Var(kElementPath), false);
    // On success the Var no longer holds the object but the URI taken from its uri value.
    Attribute::convertToObjectRef(reference);
    EXPECT_EQ(Poco::URI(kElementPath), reference.extract<Poco::URI>());

    // Braces keep this from being parsed as a function declaration. A null pointer must end in an
    // exception and not be dereferenced.
    Var nullObject{Poco::SharedPtr<XObject>()};
    EXPECT_THROW(Attribute::convertToObjectRef(nullObject), Poco::RuntimeException);
}

// Checks ----------------------------------------------------------------------

Poco::SharedPtr<aConstraint> enumOf(std::set<std::string> values) {
    // Built as the concrete class, since the setter is called on it, and returned as the base
    // pointer that attributes and check rows take.
    Poco::SharedPtr<ConstraintEnum> constraint(new ConstraintEnum);
    constraint->setEnumValues(std::move(values));
    return constraint;
}

Poco::SharedPtr<aConstraint> formatOf(const std::string& pattern) {
    Poco::SharedPtr<ConstraintFormat> constraint(new ConstraintFormat);
    constraint->setFormat(pattern);
    return constraint;
}

// The resolution is a step: a value is rounded to it first and then held against the bounds, as
// the rows with step 10 show.
Poco::SharedPtr<aConstraint> rangeOf(Var minimum, Var maximum, Var resolution) {
    Poco::SharedPtr<ConstraintResolution> constraint(new ConstraintResolution);
    constraint->setMinimum(minimum);
    constraint->setMaximum(maximum);
    constraint->setResolution(resolution);
    return constraint;
}

// The text has three parts joined by dots. TokenManagement.tokens.token allows kElementPath, so
// case does not count in the first part, while tokenmanagement.users.user refuses it.
Poco::SharedPtr<aConstraint> oneOf(const std::string& classText) {
    Poco::SharedPtr<ConstraintOneOf> constraint(new ConstraintOneOf);
    constraint->setClasses(std::vector<std::string>{classText});
    return constraint;
}

// A constraint whose class does not match its kind: a program error.
struct MislabelledConstraint : aConstraint {
    // Sets the kind in the base without being the class that kind promises, so a check that goes
    // by the kind must notice and refuse, not read members that are not there.
    explicit MislabelledConstraint(ConstraintType type) : aConstraint(type) {}
};

struct Check {
    const char* label;
    AttributeType type;
    // Null means that the check runs without a constraint.
    Poco::SharedPtr<aConstraint> constraint;
    Var input;
    bool allowNull;
    // The result expected from the check. It is independent of the value afterwards, since a
    // refused value can still have been converted.
    bool accepted;
    Var after;        // the value afterwards (compared by text and type)
    // Left empty, it demands that the run logs nothing at all.
    std::string log;  // a fragment of the line logged, when one is expected
};

void PrintTo(const Check& c, std::ostream* out) {
    *out << c.label;
}

class CheckTest : public AttributeTest, public ::testing::WithParamInterface<Check> {};

TEST_P(CheckTest, ChecksAndConvertsOrRefusesWithItsLogLine) {
    const Check& c = GetParam();
    // A copy, as the check may replace the value with its converted or rounded form.
    Var value = c.input;
    // get() lends the raw pointer; the row keeps ownership during the call.
    EXPECT_EQ(c.accepted, Attribute::checkAttributeValueContent(c.type, value, c.constraint.get(), c.allowNull));
    ASSERT_EQ(c.after.type(), value.type());
    // An empty Var has no text to compare, and its type has already been checked.
    if (!value.isEmpty() && value.type() != typeid(Poco::JSON::Object::Ptr)) {
        EXPECT_EQ(c.after.toString(), value.toString());
    }
    if (!c.log.empty()) {
        EXPECT_TRUE(logged(c.log)) << "missing log line: " << c.log;
    } else {
        // front() is evaluated only when the expectation fails, which means that there is at least
        // one line.
        EXPECT_TRUE(m_log->lines().empty()) << m_log->lines().front().text;
    }
}

// Lower-case hexadecimal groups of 8, 4, 4, 4 and 12 digits, anchored at both ends; kUuid fits and
// "x" does not.
const std::string kUuidPattern = "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

// Conversion comes before the constraint, so a refused value may have changed type: int 96 is left
// as long 96. With step 10, "95" rounds up to 100 and passes the bound of 100, but 96 also rounds
// to 100 and fails against 99, keeping the unrounded 96 and logging nothing. 14 becomes 10, and
// 9.8 with step 0.5 becomes 10.0. A value that cannot be converted stays as given. References are
// checked but not rewritten, so an accepted path remains text. Boolean attributes skip the
// constraint: an enum of "x" does not stop "yes".
INSTANTIATE_TEST_SUITE_P(
    TypesAndConstraints, CheckTest,
    ::testing::Values(
        Check{"null allowed", String, nullptr, Var(), true, true, Var(), ""},
        Check{"null refused", String, nullptr, Var(), false, false, Var(), "Warning: Null value is not allowed."},
        Check{"text converted", Integer, nullptr, Var(std::string("17")), false, true, Var(17L), ""},
        Check{"bad text kept", Integer, nullptr, Var(std::string("abc")), false, false, Var(std::string("abc")),
              "Error: Attribute::checkAttributeValueContent: Failed to convert value - "},
        Check{"unknown type", static_cast<AttributeType>(9), nullptr, Var(1), false, false, Var(1),
              "Failed to convert value - "},
        Check{"enum refuses other case", String, enumOf({"a", "b"}), Var(std::string("A")), false, false,
              Var(std::string("A")), "Warning: checkAttributeStringValue: unknown enum value 'A'"},
        Check{"enum accepts", String, enumOf({"a", "b"}), Var(std::string("b")), false, true, Var(std::string("b")), ""},
        Check{"enum on a number's text", String, enumOf({"5"}), Var(5), false, true, Var(std::string("5")), ""},
        Check{"format accepts", String, formatOf(kUuidPattern), Var(kUuid), false, true, Var(kUuid), ""},
        Check{"format refuses", String, formatOf(kUuidPattern), Var(std::string("x")), false, false,
              Var(std::string("x")), "Warning: checkAttributeStringValue: 'x' doesn't match format " + kUuidPattern},
        Check{"range on a text", String, rangeOf(0, 1, Var()), Var(std::string("x")), false, false,
              Var(std::string("x")), "Error: Unsupported constraint type 3 for string attribute"},
        Check{"integer rounded into range", Integer, rangeOf(0, 100, 10), Var(std::string("95")), false, true, Var(100L),
              ""},
        Check{"integer out of range", Integer, rangeOf(0, 99, 10), Var(96), false, false, Var(96L), ""},
        Check{"unsigned rounded", IntegerUnsigned, rangeOf(0, 100, 10), Var(14), false, true, Var(10UL), ""},
        Check{"number rounded", Number, rangeOf(0, 10, 0.5), Var(9.8), false, true, Var(10.0), ""},
        Check{"enum on an integer", Integer, enumOf({"1"}), Var(1), false, false, Var(1L),
              "Error: Unsupported constraint type 1 for numeric attribute type"},
        Check{"integer on default bounds", Integer, Poco::SharedPtr<aConstraint>(new ConstraintResolution), Var(1),
              false, false, Var(1L), "Warning: Attribute check has failed: "},
        Check{"mislabelled resolution", Number, Poco::SharedPtr<aConstraint>(new MislabelledConstraint(ConstraintTypeResolution)),
              Var(1.5), false, false, Var(1.5), "Warning: Attribute check has failed: "},
        Check{"mislabelled enum", String, Poco::SharedPtr<aConstraint>(new MislabelledConstraint(ConstraintTypeEnum)),
              Var(std::string("a")), false, false, Var(std::string("a")), "constraint type does not match class"},
        Check{"boolean ignores its constraint", Boolean, enumOf({"x"}), Var(std::string("yes")), false, true, Var(true),
              ""},
        Check{"reference stays as given", ObjectRef, nullptr, Var(kElementPath), false, true, Var(kElementPath), ""},
        Check{"integer is no reference", ObjectRef, nullptr, Var(5), false, false, Var(5),
              "Warning: Attribute check has failed: "},
        Check{"resource path is no reference", ObjectRef, nullptr, Var(std::string("/tokenmanagement/tokens")), false,
              false, Var(std::string("/tokenmanagement/tokens")), "Warning: Attribute check has failed: "},
        Check{"reference allowed", ObjectRef, oneOf("TokenManagement.tokens.token"), Var(kElementPath), false, true,
              Var(kElementPath), ""},
        Check{"reference to another resource", ObjectRef, oneOf("tokenmanagement.users.user"), Var(kElementPath), false,
              false, Var(kElementPath), "Error: Object reference '" + kElementPath + "' is not allowed"},
        Check{"reference under an enum", ObjectRef, enumOf({"a"}), Var(kElementPath), false, false, Var(kElementPath),
              "Error: Unhandled constraint type for object references 1"},
        Check{"reference under a mislabelled one-of", ObjectRef,
              Poco::SharedPtr<aConstraint>(new MislabelledConstraint(ConstraintTypeOneOf)), Var(kElementPath), false,
              false, Var(kElementPath), "Error: Invalid constraint type for object references!"}));

TEST_F(AttributeTest, MemberCheckUsesTheFirstConstraintOnly) {
    Attribute attribute("state", String, false);
    // The value off is listed in the second constraint, yet it is refused below: the list is not a
    // set of alternatives.
    attribute.setConstraints(std::vector<Poco::SharedPtr<aConstraint>>{enumOf({"on"}), enumOf({"off"})});
    Var on(std::string("on"));
    Var off(std::string("off"));
    EXPECT_TRUE(attribute.checkAttributeValueContent(on, false));
    EXPECT_FALSE(attribute.checkAttributeValueContent(off, false));
    Var number(7);
    Attribute plain("n", Integer, false);
    EXPECT_TRUE(plain.checkAttributeValueContent(number, false));
    // Without constraints the member still converts in place: int 7 comes back as long.
    EXPECT_EQ(typeid(long), number.type());
}

// Python's float is the reference for number texts: every text this side
// writes reads back as the same double and is the shortest such text, and
// every shortest text Python writes reads here as the same double.
TEST_F(AttributeTest, NumberTextsRoundTripWithPythonsShortestRepr) {
    // A fixed seed gives the same bit patterns on each run, so a mismatch can be repeated.
    std::mt19937_64 random(20240613);
    // Edge cases: 5e-324 is the smallest positive double, 1.7976931348623157e308 the largest
    // finite one, -0.0 differs from 0.0 by its sign alone, and 1e16 and 1e-5 are where Python's
    // repr goes over to exponent form.
    std::vector<double> values{0.1, 1e16, 1e-5, 5e-324, 1.7976931348623157e308, -0.0, 100.0, 1e21, 123456789.125};
    for (int i = 0; i < 400; ++i) {
        // Random bits spread over the whole range of exponents, which a uniform distribution over
        // numbers would hardly reach.
        const std::uint64_t bits = random();
        double value;
        // Copies the bits into the double; reading them through a cast pointer would break the
        // aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        // Patterns with all exponent bits set are infinity or NaN and are dropped, so the list
        // holds at most 809 values and its length is not known beforehand.
        if (std::isfinite(value)) {
            values.push_back(value);
        }
        // Adds a number of everyday size in each round, even when the bit pattern was dropped.
        values.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(random));
    }
    std::string script = "from decimal import Decimal\nrows = [\n";
    for (double value : values) {
        Var text(value);
        Attribute::convertToString(text);
        char hex[64];
        // %a writes the double in hexadecimal without rounding, so Python and strtod both get back
        // the exact value. A decimal text here would make the test depend on the kind of
        // conversion it checks.
        std::snprintf(hex, sizeof hex, "%a", value);
        script += "('" + std::string(hex) + "', '" + text.extract<std::string>() + "'),\n";
    }
    // The first loop checks the texts written here: float must return the same double, and Decimal
    // compares them with repr by value, so 1e21 and 1e+21 agree while an extra digit does not.
    // After the number of failures, the second loop prints Python's own text of each value for the
    // way back.
    script += R"PY(]
bad = 0
for h, ours in rows:
    x = float.fromhex(h)
    if float(ours) != x or Decimal(ours) != Decimal(repr(x)):
        bad += 1
        print('mismatch', h, ours, repr(x))
print('bad', bad)
for h, _ in rows:
    print('repr', h, repr(float.fromhex(h)))
)PY";
    std::size_t checked = 0;
    for (const std::string& line : pythonLines(script)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        // The summary line passes with zero failures, and a mismatch line fails whatever it holds.
        // getline keeps the space after the word, hence " 0".
        if (kind == "mismatch" || kind == "bad") {
            std::string rest;
            std::getline(fields, rest);
            EXPECT_TRUE(kind == "bad" && rest == " 0") << line;
            continue;
        }
        std::string hex;
        std::string repr;
        fields >> hex >> repr;
        Var text(repr);
        Attribute::convertToNumber(text);
        // strtod reads the hexadecimal form, giving the reference without any decimal step.
        const double expected = std::strtod(hex.c_str(), nullptr);
        // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
        EXPECT_EQ(0, std::memcmp(&expected, &text.extract<double>(), sizeof expected)) << repr;
        ++checked;
    }
    // Catches a script that printed too little: with no output the loop above would compare
    // nothing and raise no failure.
    EXPECT_EQ(values.size(), checked);
}

}  // namespace
