// Attribute constraints: one-of class texts and the path test, the range and
// resolution test for the three numeric types, and format patterns compiled
// once yet answering exactly as a fresh compile does.

#include "Ornal/DBData/Constraint.h"

#include "Ornal/Command/UrlPath.h"

#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using ::testing::HasSubstr;

// Written in lower-case hex so that it also fits the first pattern of the format test.
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

class ConstraintTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }
    ornal_test::LogCapture* m_log = nullptr;
};

// The kind follows from the class alone, without any setter call. A constraint that has not been
// given a database id reports -1.
TEST_F(ConstraintTest, KindsAreFixedByClass) {
    EXPECT_EQ(ConstraintTypeOneOf, ConstraintOneOf().getType());
    EXPECT_EQ(ConstraintTypeEnum, ConstraintEnum().getType());
    EXPECT_EQ(ConstraintTypeFormat, ConstraintFormat().getType());
    EXPECT_EQ(ConstraintTypeResolution, ConstraintResolution().getType());
    EXPECT_EQ(-1, ConstraintFormat().getDBID());
}

// The text is split at the dots into service, resource and element, and the parts are lowered in
// case. An empty part still counts: "a..c" is accepted as three parts with an empty resource.
TEST_F(ConstraintTest, OneOfClassTextsBecomeLowerCaseReferences) {
    ConstraintOneOf oneOf;
    oneOf.setClasses(std::vector<std::string>{"a.b.c", "SVC.Res.Elem", "a..c"});
    const auto allowed = oneOf.getAllowedReferences();
    ASSERT_EQ(3u, allowed.size());
    EXPECT_EQ("a", allowed[0].service);
    EXPECT_EQ("b", allowed[0].resource);
    EXPECT_EQ("c", allowed[0].element);
    EXPECT_EQ("svc", allowed[1].service);
    EXPECT_EQ("res", allowed[1].resource);
    EXPECT_EQ("elem", allowed[1].element);
    EXPECT_EQ("", allowed[2].resource);
    EXPECT_EQ("SVC.Res.Elem", oneOf.getClasses()[1]) << "class texts are kept unchanged";
}

// The texts split into two, four and one parts. Each is refused with an exception, not skipped.
TEST_F(ConstraintTest, OneOfClassTextsNeedExactlyThreeParts) {
    for (const char* text : {"a.b", "a.b.c.d", "abc"}) {
        SCOPED_TRACE(text);
        ConstraintOneOf oneOf;
        // The good text stands first, so one reference has been built when the second text throws.
        // A failed setClasses is therefore not all-or-nothing.
        const std::vector<std::string> classes{"x.y.z", text};
        try {
            oneOf.setClasses(classes);
            FAIL() << "accepted";
        } catch (const Poco::BugcheckException& e) {
            EXPECT_THAT(e.message(), HasSubstr("Invalid OneOf value"));
        }
        EXPECT_EQ(1u, oneOf.getAllowedReferences().size()) << "references before the bad text stay";
    }
}

// The path's service and resource are compared without regard to case. The class's element, here
// "token", has no counterpart in the path and does not affect the answer. The last two cases
// change one part each, so both parts must match.
TEST_F(ConstraintTest, OneOfAcceptsPathsOfAnAllowedServiceAndResourceInAnyCase) {
    ConstraintOneOf oneOf;
    oneOf.setClasses(std::vector<std::string>{"tokenmanagement.tokens.token"});
    struct Case {
        std::string path;
        bool accepted;
    };
    const std::vector<Case> cases{{"/tokenmanagement/tokens/" + kUuid, true},
                                  {"/TokenManagement/TOKENS/" + kUuid, true},
                                  {"/tokenmanagement/users/" + kUuid, false},
                                  {"/other/tokens/" + kUuid, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.accepted, oneOf.checkUrlPath(Ornal::Command::UrlPath(Poco::URI(c.path))));
    }
}

TEST_F(ConstraintTest, DoubleValuesAreRoundedToTheResolutionThenRangeChecked) {
    ConstraintResolution resolution;
    resolution.setMinimum(0);
    resolution.setMaximum(10);
    resolution.setResolution(0.5);
    struct Case {
        double in;
        double out;
        bool accepted;
    };
    const std::vector<Case> cases{{9.8, 10.0, true}, {10.3, 10.5, false}, {1.3, 1.5, true},  {1.2, 1.0, true},
                                  {0.25, 0.5, true}, {-0.25, -0.5, false}, {-0.2, -0.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        double value = c.in;
        EXPECT_EQ(c.accepted, resolution.checkValue(value));
        // checkValue writes the rounded number back through its reference even when it returns
        // false, so a caller wanting the original input must keep a copy. The comparison treats
        // 0.0 and -0.0 as equal.
        EXPECT_DOUBLE_EQ(c.out, value);
    }
}

// With steps of 10, 15 becomes 20 and -15 becomes -20, so the sign does not change the direction
// of a half. 105 is refused as 110, again with the rounded number written back.
TEST_F(ConstraintTest, LongValuesRoundHalvesAwayFromZeroKeepingTheirSign) {
    ConstraintResolution resolution;
    resolution.setMinimum(-100);
    resolution.setMaximum(100);
    resolution.setResolution(10);
    struct Case {
        long in;
        long out;
        bool accepted;
    };
    const std::vector<Case> cases{{14, 10, true}, {15, 20, true}, {-15, -20, true}, {95, 100, true}, {-96, -100, true},
                                  {105, 110, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        long value = c.in;
        EXPECT_EQ(c.accepted, resolution.checkValue(value));
        EXPECT_EQ(c.out, value);
    }
    // 96 lies inside the new range, but its rounded form 100 does not, and the rounded form
    // decides.
    resolution.setMaximum(99);
    long value = 96;
    EXPECT_FALSE(resolution.checkValue(value));
    EXPECT_EQ(100, value);
}

// For integers a step of 1, 0 or below means no rounding, and the range test still applies. This
// differs from doubles, where a resolution of 0.0 throws.
TEST_F(ConstraintTest, ResolutionsOfOneOrLessLeaveIntegersUnchanged) {
    for (long step : {1L, 0L, -5L}) {
        ConstraintResolution resolution;
        resolution.setMinimum(0);
        resolution.setMaximum(100);
        resolution.setResolution(step);
        long signedValue = 17;
        EXPECT_TRUE(resolution.checkValue(signedValue));
        EXPECT_EQ(17, signedValue);
    }
    ConstraintResolution unsignedResolution;
    unsignedResolution.setMinimum(0);
    unsignedResolution.setMaximum(100);
    unsignedResolution.setResolution(1);
    unsigned long value = 17;
    EXPECT_TRUE(unsignedResolution.checkValue(value));
    EXPECT_EQ(17u, value);
}

// The same halves rule in the unsigned overload: 95 goes up to 100, which is still within the
// inclusive maximum, and 14 goes down to 10.
TEST_F(ConstraintTest, UnsignedValuesRoundLikeLongs) {
    ConstraintResolution resolution;
    resolution.setMinimum(0);
    resolution.setMaximum(100);
    resolution.setResolution(10);
    unsigned long value = 95;
    EXPECT_TRUE(resolution.checkValue(value));
    EXPECT_EQ(100u, value);
    value = 14;
    EXPECT_TRUE(resolution.checkValue(value));
    EXPECT_EQ(10u, value);
}

// Rounding up near the top of the type must not wrap around to a small
// number that the bounds then accept.
TEST_F(ConstraintTest, RoundingBeyondTheTypesRangeIsRefusedNotWrapped) {
    ConstraintResolution resolution;
    resolution.setMinimum(0);
    resolution.setMaximum(100);
    resolution.setResolution(10);
    // The top 64-bit value ends in 615 and would round up to a number ending in 620, which does
    // not fit. Wrapped around it would be 4, well inside 0 to 100. The check refuses it and,
    // unlike an ordinary range failure, leaves the value as it was.
    unsigned long top = std::numeric_limits<unsigned long>::max();
    EXPECT_FALSE(resolution.checkValue(top));
    EXPECT_EQ(std::numeric_limits<unsigned long>::max(), top);

    // The bounds span the whole type, so a refusal here can come from the overflow test and not
    // from the range test. The maximum ends in 807 and would need 810; the minimum ends in 808 and
    // would need 810 on the negative side.
    ConstraintResolution signedResolution;
    signedResolution.setMinimum(std::numeric_limits<long>::min());
    signedResolution.setMaximum(std::numeric_limits<long>::max());
    signedResolution.setResolution(10);
    long high = std::numeric_limits<long>::max();
    EXPECT_FALSE(signedResolution.checkValue(high));
    EXPECT_EQ(std::numeric_limits<long>::max(), high);
    long low = std::numeric_limits<long>::min();
    EXPECT_FALSE(signedResolution.checkValue(low));
    long lowest = std::numeric_limits<long>::min() + 9;  // ...799 rounds to ...800, still a long
    EXPECT_TRUE(signedResolution.checkValue(lowest));
    EXPECT_EQ(std::numeric_limits<long>::min() + 8, lowest);
}

// The default bounds are usable for doubles but do not convert to the integer types. An integer
// check therefore throws until a minimum and a maximum have been set, rather than returning false.
TEST_F(ConstraintTest, FreshConstraintRefusesIntegersByRangeErrorAndAcceptsEveryFiniteDouble) {
    const ConstraintResolution fresh;
    long signedValue = 5;
    EXPECT_THROW(fresh.checkValue(signedValue), Poco::RangeException);
    unsigned long unsignedValue = 5;
    EXPECT_THROW(fresh.checkValue(unsignedValue), Poco::RangeException);
    for (double x : {0.0, -1e308, 1e308, 3.14159, std::numeric_limits<double>::denorm_min()}) {
        double value = x;
        EXPECT_TRUE(fresh.checkValue(value));
        // Exact equality is intended: the default resolution must not alter a number, not even
        // turn the smallest denormal into zero.
        EXPECT_EQ(x, value);
    }
    double nan = std::nan("");
    EXPECT_TRUE(fresh.checkValue(nan)) << "neither bound comparison holds for a NaN";
}

// An empty bound does not mean unbounded; converting it for the comparison throws. A zero
// resolution for doubles is likewise reported as a program error instead of being divided by.
TEST_F(ConstraintTest, EmptyBoundsAndBadResolutionsThrow) {
    ConstraintResolution noMinimum;
    noMinimum.setMinimum(Poco::Dynamic::Var());
    double value = 1;
    try {
        noMinimum.checkValue(value);
        FAIL();
    } catch (const Poco::InvalidAccessException& e) {
        EXPECT_EQ("Can not convert empty value.", e.message());
    }
    ConstraintResolution zero;
    zero.setResolution(0.0);
    EXPECT_THROW(zero.checkValue(value), Poco::BugcheckException);
}

TEST_F(ConstraintTest, OutOfRangeIsLoggedAtDebugLevelOnly) {
    ConstraintResolution resolution;
    resolution.setMinimum(0);
    resolution.setMaximum(10);
    long value = 11;
    EXPECT_FALSE(resolution.checkValue(value));
    EXPECT_TRUE(m_log->linesWith("not between").empty()) << "debug is off by default";
    Logging::Log::SetLogLevel(Poco::Message::PRIO_DEBUG, "test");
    m_log->clear();
    EXPECT_FALSE(resolution.checkValue(value));
    // The level is put back before the ASSERT, because a failing ASSERT leaves the function at
    // once and would keep debug logging on for later tests.
    Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");
    ASSERT_EQ(1u, m_log->linesWith("Value 11 not between 0 and 10.").size());
}

// The expression is compiled once, yet every answer equals that of the
// static one-shot match the pattern check is defined by.
TEST_F(ConstraintTest, FormatAnswersExactlyAsAFreshCompileWould) {
    // Some pairs tell a whole-text match from a search. For "ab" the pattern "a|ab" takes its
    // first alternative and covers one character of two, and "b" is found in "xb" but not at the
    // start; neither counts as a match.
    const std::vector<std::string> patterns{
        "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", "[a-z]+", "a|ab", "", ".*", "b", "x?",
        "(?i)abc"};
    const std::vector<std::string> texts{kUuid, "abc", "ABC", "", "ab", "b", "xb", "a", "x", "6BA7B810"};
    for (const std::string& pattern : patterns) {
        // One object serves all ten texts, so whatever it keeps after the first check is used for
        // the others and must not carry over an earlier answer.
        ConstraintFormat format;
        format.setFormat(pattern);
        for (const std::string& text : texts) {
            SCOPED_TRACE("pattern '" + pattern + "' text '" + text + "'");
            EXPECT_EQ(Poco::RegularExpression::match(text, pattern, 0), format.matches(text));
        }
    }
}

// Setting a bad pattern succeeds; the error appears when a text is checked. The expected message
// is taken from Poco itself, so the test does not depend on the wording of its regular expression
// library.
TEST_F(ConstraintTest, FormatThatDoesNotCompileFailsEveryCheckWithTheCompilersMessage) {
    ConstraintFormat format;
    format.setFormat("(unclosed");
    std::string expected;
    try {
        Poco::RegularExpression::match("x", "(unclosed", 0);
    } catch (const Poco::RegularExpressionException& e) {
        expected = e.displayText();
    }
    ASSERT_FALSE(expected.empty());
    // The second round shows that a failed compile is not remembered as a finished one: the same
    // exception comes again.
    for (int i = 0; i < 2; ++i) {
        try {
            format.matches("x");
            FAIL();
        } catch (const Poco::RegularExpressionException& e) {
            EXPECT_EQ(expected, e.displayText());
        }
    }
    format.setFormat(std::string("x"));
    EXPECT_TRUE(format.matches("x")) << "a new format compiles anew";
    const char* text = "y";
    format.setFormat(text);
    EXPECT_EQ("y", format.getFormat());
}

// The const set has to be copied, while the second call hands its set over. Each call replaces the
// former values instead of adding to them, and the repeated "a" collapses because the container is
// a set.
TEST_F(ConstraintTest, EnumSettersCopyOrMove) {
    ConstraintEnum enumeration;
    const std::set<std::string> values{"b", "a", "a"};
    enumeration.setEnumValues(values);
    EXPECT_EQ((std::set<std::string>{"a", "b"}), enumeration.getEnumValues());
    std::set<std::string> moved{"c"};
    enumeration.setEnumValues(std::move(moved));
    EXPECT_EQ((std::set<std::string>{"c"}), enumeration.getEnumValues());
}

}  // namespace
