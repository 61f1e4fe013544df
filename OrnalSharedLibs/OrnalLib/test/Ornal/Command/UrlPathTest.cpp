// URL paths: every shape of the grammar with its characteristic and names,
// the API prefix, keywords, element ids, query parameters, levels and the
// key order.

#include "Ornal/Command/UrlPath.h"

#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Ornal::Command::UrlPath;

// Parses path texts into UrlPath objects and checks the resulting characteristic, names, query
// parameters and ordering. The characteristic says which kind of thing a path names, and the
// validity, the keyword test and the level are derived from it. Levels run from -1 for an invalid
// path to 3 for an element, and the order of paths compares them before any names. The tests use
// this UUID where a path needs a well-formed element id.
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UrlPathTest, EveryShapeOfPathGetsItsCharacteristicAndNames) {
    struct Case {
        std::string path;
        UrlPath::Characteristic characteristic;
        std::string service;
        std::string resource;
        std::string element;
    };
    // The API prefix is removed only with its closing slash, so /api/v1 is an ordinary service and
    // resource. Keywords are case-sensitive and may carry one dollar sign, also encoded as %24.
    // Element ids must be UUIDs except under cdn. An invalid path may keep the names read before
    // the fault: /S/R$ still has its service, while four segments leave all names empty.
    const std::vector<Case> cases = {
        {"/", UrlPath::ROOT, "", "", ""},
        {"", UrlPath::ROOT, "", "", ""},
        {"/api/v1/", UrlPath::ROOT, "", "", ""},
        {"/api/v1", UrlPath::RESOURCE, "api", "v1", ""},
        {"/api/v1/S/R", UrlPath::RESOURCE, "S", "R", ""},
        {"/id", UrlPath::ROOT_ID, "", "", ""},
        {"/$id", UrlPath::ROOT_ID, "", "", ""},
        {"/ID", UrlPath::SERVICE, "ID", "", ""},
        {"/tokenmanagement", UrlPath::SERVICE, "tokenmanagement", "", ""},
        {"/S/id", UrlPath::SERVICE_ID, "S", "", ""},
        {"/S/$id", UrlPath::SERVICE_ID, "S", "", ""},
        {"/S/spec", UrlPath::SERVICE_SPEC, "S", "spec", ""},
        {"/S/$spec", UrlPath::SERVICE_SPEC, "S", "$spec", ""},
        {"/S/accessrights", UrlPath::RESOURCE, "S", "accessrights", ""},
        {"/S/$accessrights", UrlPath::RESOURCE, "S", "$accessrights", ""},
        {"/S/R", UrlPath::RESOURCE, "S", "R", ""},
        {"/S//R", UrlPath::RESOURCE, "S", "R", ""},
        {"/S.a-b~c_d/R", UrlPath::RESOURCE, "S.a-b~c_d", "R", ""},
        {"/S/R/id", UrlPath::RESOURCE_ID, "S", "R", ""},
        {"/S/R/$spec", UrlPath::RESOURCE_SPEC, "S", "R", ""},
        {"/S/R/" + kUuid, UrlPath::ELEMENT, "S", "R", kUuid},
        {"/S/R/notauuid", UrlPath::INVALID, "S", "R", "notauuid"},
        {"/cdn/R/notauuid", UrlPath::ELEMENT, "cdn", "R", "notauuid"},
        {"/S/R/E/F", UrlPath::INVALID, "", "", ""},
        {"/S%20x", UrlPath::INVALID, "", "", ""},
        {"/S$/R", UrlPath::INVALID, "", "", ""},
        {"/S/R$", UrlPath::INVALID, "S", "", ""},
        {"/S/R%20x/" + kUuid, UrlPath::INVALID, "", "", ""},
        {"/S/R/a$b", UrlPath::INVALID, "S", "R", ""},
        {"/%24id", UrlPath::ROOT_ID, "", "", ""},
        {"/S/$$id", UrlPath::INVALID, "S", "", ""},
        {"/S/R/%C3%A4", UrlPath::INVALID, "S", "R", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const UrlPath path(c.path);
        EXPECT_EQ(c.characteristic, path.getCharacteristic());
        EXPECT_EQ(c.characteristic != UrlPath::INVALID, path.isValid());
        EXPECT_EQ(c.service, path.getService());
        EXPECT_EQ(c.resource, path.getResource());
        EXPECT_EQ(c.element, path.getElement());
    }
}

TEST(UrlPathTest, StrippingTheApiPrefixIsLoggedAtDebugLevel) {
    auto& log = ornal_test::LogCapture::install();
    // The message is written at debug level, so the level is raised for this one parse and then
    // set back. The log is cleared after the change, so only lines from the parse are counted.
    Logging::Log::SetLogLevel(Poco::Message::PRIO_DEBUG, "test");
    log.clear();
    const UrlPath path("/api/v1/S/R");
    Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");
    EXPECT_EQ(1u, log.linesWith("Debug: removed API part of URI").size());
}

TEST(UrlPathTest, QueryParametersAreDecodedAndKeepTheirOrderPerName) {
    // The query is split before it is decoded, so %26y becomes the value &y and does not start
    // another parameter. Names are decoded too, which turns %24q into $q, and b without an equals
    // sign gets an empty value.
    const UrlPath path("/S/R?a=1&b&a=2&%24q=50%25&x=%26y");
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), path.getQueryParameters("a"));
    EXPECT_EQ(std::vector<std::string>{""}, path.getQueryParameters("b"));
    EXPECT_EQ(std::vector<std::string>{"50%"}, path.getQueryParameters("$q"));
    EXPECT_EQ(std::vector<std::string>{"&y"}, path.getQueryParameters("x"));
    EXPECT_TRUE(path.hasQueryParameter("b"));
    EXPECT_FALSE(path.hasQueryParameter("c"));
    EXPECT_TRUE(path.getQueryParameters("c").empty());
    const auto all = path.getQueryParameters();
    // The full list keeps the order of the URI across names, with b between the two values of a.
    ASSERT_EQ(5u, all.size());
    EXPECT_EQ("b", all[1].first);
    EXPECT_EQ("a", all[2].first);

    EXPECT_THROW(UrlPath("/S/R?a=%zz"), Poco::SyntaxException);
}

TEST(UrlPathTest, ReservedKeywordsAndLevelsFollowTheCharacteristic) {
    const std::vector<unsigned> reserved = {2, 4, 5, 6, 8, 9};
    const std::vector<unsigned> plain = {0, 1, 3, 7, UrlPath::ELEMENT, 10};
    for (unsigned value : reserved) {
        EXPECT_TRUE(UrlPath::isReservedKeyword(static_cast<UrlPath::Characteristic>(value))) << value;
    }
    for (unsigned value : plain) {
        EXPECT_FALSE(UrlPath::isReservedKeyword(static_cast<UrlPath::Characteristic>(value))) << value;
    }
    // The index is the numeric value of the characteristic, so a change to the numbering of the
    // enumeration has to be carried over here and to the two lists above.
    const int levels[] = {-1, 0, 0, 1, 1, 1, 1, 2, 2, 2};
    for (unsigned value = 0; value < 10; ++value) {
        EXPECT_EQ(levels[value], UrlPath::getCharacteristicLevel(static_cast<UrlPath::Characteristic>(value)));
    }
    EXPECT_EQ(3, UrlPath::getCharacteristicLevel(UrlPath::ELEMENT));

    // The value 10 is left out of the loop and tested here, because it names no characteristic: it
    // gives the level of an invalid path and also logs an error.
    auto& log = ornal_test::LogCapture::install();
    EXPECT_EQ(-1, UrlPath::getCharacteristicLevel(static_cast<UrlPath::Characteristic>(10)));
    EXPECT_EQ(1u, log.linesWith("Error: Invalid characteristics found. 10").size());
    // The result is the level of the second argument minus that of the first: 3 - 1 = 2 for
    // service and element, and 0 - 3 = -3 for element and root.
    EXPECT_EQ(2, UrlPath::compareCharacteristic(UrlPath::SERVICE, UrlPath::ELEMENT));
    EXPECT_EQ(-3, UrlPath::compareCharacteristic(UrlPath::ELEMENT, UrlPath::ROOT));
    EXPECT_TRUE(UrlPath("/S/id").isReservedKeyword());
    EXPECT_FALSE(UrlPath("/S").isReservedKeyword());
}

TEST(UrlPathTest, EqualityIgnoresTheQueryAndTheOrderRanksLevelsFirst) {
    EXPECT_EQ(UrlPath("/S?$q=1"), UrlPath("/S"));
    // These two paths are unequal here but equivalent under the order tested below, so equality
    // and order must not be used interchangeably.
    EXPECT_NE(UrlPath("/S"), UrlPath("/S/id"));
    EXPECT_LT(UrlPath("/zzz"), UrlPath("/a/b")) << "a service orders before every resource";
    EXPECT_LT(UrlPath("/S/R/x/y"), UrlPath("/")) << "an invalid path orders before every valid one";
    EXPECT_LT(UrlPath("/b/a"), UrlPath("/a/b")) << "at one level the resource decides before the service";
    // A service and its id keyword fall on one key.
    EXPECT_FALSE(UrlPath("/S") < UrlPath("/S/id"));
    EXPECT_FALSE(UrlPath("/S/id") < UrlPath("/S"));

    const UrlPath path("/Token/Res/" + kUuid);
    // The comparisons ignore case but cover the whole name: token matches Token, tokens does not.
    EXPECT_TRUE(path.isServiceEqual("token"));
    EXPECT_TRUE(path.isResourceEqual("RES"));
    EXPECT_TRUE(path.isElementEqual("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    EXPECT_FALSE(path.isServiceEqual("tokens"));

    // The copy is invalidated and not the original. Only the characteristic changes, and the names
    // stay readable, for example for an error message.
    UrlPath invalidated(path);
    invalidated.setCharacteristicInvalid();
    EXPECT_FALSE(invalidated.isValid());
    EXPECT_EQ("Token", invalidated.getService());
    EXPECT_FALSE(UrlPath().isValid());
}

}  // namespace
