// Access rights: GET on global endpoints, writes and attribute removals
// checked name by name, element deletion, and what each refusal reports.

#include "Ornal/DBData/Endpoint.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using Names = std::vector<std::string>;

// An empty attribute name leaves the endpoint without an attribute, which makes it global.
// post("") and removal("") below rely on this.
Endpoint endpoint(const std::string& attribute, bool get, bool post, bool remove, bool required = false) {
    Endpoint e;
    e.setGet(get);
    e.setPost(post);
    e.setDelete(remove);
    e.setRequired(required);
    if (!attribute.empty()) {
        e.setAttribute(new Attribute(attribute, String, false));
    }
    return e;
}

Endpoint post(const std::string& attribute, bool required = false) {
    return endpoint(attribute, false, true, false, required);
}

Endpoint removal(const std::string& attribute) {
    return endpoint(attribute, false, false, true);
}

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }
    std::size_t count(const std::string& fragment) const { return m_log->linesWith(fragment).size(); }
    ornal_test::LogCapture* m_log = nullptr;
};

TEST_F(EndpointTest, NewEndpointIsGlobalAndAllowsNothing) {
    const Endpoint e;
    EXPECT_TRUE(e.isGlobal());
    EXPECT_FALSE(e.isGet() || e.isPost() || e.isDelete() || e.isRequired());
    Endpoint bound = endpoint("a", true, false, false);
    EXPECT_FALSE(bound.isGlobal());
    const Endpoint copy = bound;
    // Both endpoints point to one Attribute object, so a change to the definition through one copy
    // would show in the other.
    EXPECT_EQ(bound.getAttribute().get(), copy.getAttribute().get()) << "copies share the definition";
}

TEST_F(EndpointTest, EmptyListRefusesEverythingSilently) {
    // Both flags start as true, so the test fails if the check returns early without resetting
    // them.
    bool missing = true;
    bool forbidden = true;
    EXPECT_FALSE(Endpoint::checkGetAllowed({}));
    EXPECT_FALSE(Endpoint::checkPostAllowed({}, Names{"a"}, missing, forbidden));
    EXPECT_FALSE(missing);
    EXPECT_FALSE(forbidden);
    EXPECT_FALSE(Endpoint::checkDeleteAllowed({}, Names{}));
    EXPECT_TRUE(m_log->lines().empty());
}

TEST_F(EndpointTest, GetNeedsAGlobalGetEndpoint) {
    // A GET right on a single attribute is not enough to read the element. The second endpoint,
    // which has no attribute, makes the difference.
    std::vector<Endpoint> endpoints{endpoint("a", true, false, false)};
    EXPECT_FALSE(Endpoint::checkGetAllowed(endpoints));
    endpoints.push_back(endpoint("", true, false, false));
    EXPECT_TRUE(Endpoint::checkGetAllowed(endpoints));
}

// One row of the table below. An empty log text means that no line at all may be logged, any other
// text that exactly one line contains it.
struct Write {
    const char* label;
    std::vector<Endpoint> endpoints;
    Names names;
    bool allowed;
    bool missing;
    bool forbidden;
    std::string log;
};

class WriteTest : public EndpointTest, public ::testing::WithParamInterface<Write> {};

TEST_P(WriteTest, IsAllowedOrRefusedWithItsFlagAndWarning) {
    const Write& w = GetParam();
    bool missing = true;
    bool forbidden = true;
    EXPECT_EQ(w.allowed, Endpoint::checkPostAllowed(w.endpoints, w.names, missing, forbidden));
    EXPECT_EQ(w.missing, missing);
    EXPECT_EQ(w.forbidden, forbidden);
    if (w.log.empty()) {
        EXPECT_TRUE(m_log->lines().empty());
    } else {
        EXPECT_EQ(1u, count(w.log));
    }
}

const std::string kMissingA = "Warning: Write operation denied! Missing attribute a";
const std::string kForbidden = "Warning: Write operation denied! Request contains updates for forbidden attributes";

// A missing required attribute is reported before a forbidden one, and only one flag is set. With
// a required and b optional, writing only b sets missing, while writing a and c sets forbidden
// because c has no endpoint. A global POST endpoint admits names without an endpoint of their own,
// such as x, but does not lift the demand for a required attribute. A write without names is
// refused as forbidden when nothing is required.
INSTANTIATE_TEST_SUITE_P(
    Writes, WriteTest,
    ::testing::Values(
        Write{"required present", {post("a", true), post("b")}, {"a"}, true, false, false, ""},
        Write{"required absent", {post("a", true), post("b")}, {"b"}, false, true, false, kMissingA},
        Write{"both", {post("a", true), post("b")}, {"a", "b"}, true, false, false, ""},
        Write{"one without endpoint", {post("a", true), post("b")}, {"a", "c"}, false, false, true, kForbidden},
        Write{"nothing written", {post("a", true), post("b")}, {}, false, true, false, kMissingA},
        Write{"nothing written, nothing required", {post("a")}, {}, false, false, true, kForbidden},
        Write{"global reached", {post("a"), post("")}, {"x"}, true, false, false, ""},
        Write{"required before global", {post("a", true), post("")}, {"x"}, false, true, false, kMissingA},
        Write{"GET only", {endpoint("", true, false, false), endpoint("a", true, false, false)}, {"a"}, false, false,
              true, kForbidden},
        // The same endpoint twice must not stand in for an attribute that has none.
        Write{"repeated endpoint", {post("a"), post("a")}, {"a", "secret"}, false, false, true, kForbidden},
        Write{"repeated endpoint, covered names", {post("a"), post("a")}, {"a"}, true, false, false, ""},
        Write{"endpoint without POST", {post("a"), removal("b")}, {"a", "b"}, false, false, true, kForbidden}));

TEST_F(EndpointTest, BodyIsCheckedByItsMemberNamesWhateverTheirValues) {
    const std::vector<Endpoint> endpoints{post("a", true), post("b")};
    bool missing = false;
    bool forbidden = false;
    // The member a is null and still counts as present, so the required attribute is satisfied.
    // Only the names of the members decide.
    const auto body = Poco::JSON::Parser().parse(R"({"a": null, "b": [1, 2]})").extract<Poco::JSON::Object::Ptr>();
    EXPECT_TRUE(Endpoint::checkPostAllowed(endpoints, *body, missing, forbidden));
    const auto extra = Poco::JSON::Parser().parse(R"({"a": 1, "c": 2})").extract<Poco::JSON::Object::Ptr>();
    // The required a is there, so the refusal comes from c alone, which has no endpoint.
    EXPECT_FALSE(Endpoint::checkPostAllowed(endpoints, *extra, missing, forbidden));
    EXPECT_TRUE(forbidden);
}

TEST_F(EndpointTest, ElementDeletionNeedsAGlobalDeleteEndpoint) {
    // An empty name list asks for the deletion of the element itself. The right to remove
    // attribute a does not extend to that.
    EXPECT_FALSE(Endpoint::checkDeleteAllowed({removal("a")}, Names{}));
    EXPECT_EQ(1u, count("Warning: Delete operation denied! Element deletion is not allowed"));
    // Being global is not enough either, since this endpoint allows GET and POST but not DELETE.
    EXPECT_FALSE(Endpoint::checkDeleteAllowed({endpoint("", true, true, false)}, Names{}));
    EXPECT_TRUE(Endpoint::checkDeleteAllowed({removal("a"), removal("")}, Names{}));
}

TEST_F(EndpointTest, AttributeRemovalNeedsADeleteEndpointForEveryName) {
    const std::vector<Endpoint> endpoints{removal("a"), removal("b")};
    EXPECT_TRUE(Endpoint::checkDeleteAllowed(endpoints, Names{"a"}));
    EXPECT_TRUE(Endpoint::checkDeleteAllowed(endpoints, Names{"a", "b"}));
    // The capture keeps adding lines, so this has to be checked before the first refusal below,
    // and the count of one before the next refusals.
    EXPECT_TRUE(m_log->lines().empty());
    // One name without a DELETE endpoint refuses the whole request, although a alone could be
    // removed.
    EXPECT_FALSE(Endpoint::checkDeleteAllowed(endpoints, Names{"a", "c"}));
    EXPECT_EQ(1u, count("Warning: Delete operation denied! Request tries to remove attributes that must not be deleted"));
    // This differs from writing, where a global endpoint covers names that have none of their own.
    EXPECT_FALSE(Endpoint::checkDeleteAllowed({removal("")}, Names{"a"})) << "a global endpoint names no attribute";
    // Counting matches would find two endpoints for two names and let secret through, so each name
    // has to be looked up by itself.
    EXPECT_FALSE(Endpoint::checkDeleteAllowed({removal("a"), removal("a")}, Names{"a", "secret"}))
        << "a repeated endpoint must not stand in for another attribute";
    EXPECT_TRUE(Endpoint::checkDeleteAllowed({removal("a"), removal("a")}, Names{"a"}));
    EXPECT_FALSE(Endpoint::checkDeleteAllowed({post("a")}, Names{"a"}));
}

TEST_F(EndpointTest, ContainsSearchesAnyContainer) {
    const Names names{"a", "b"};
    // Elements are compared as they are, so upper and lower case differ.
    EXPECT_TRUE(Ornal::contains(names, std::string("b")));
    EXPECT_FALSE(Ornal::contains(names, std::string("B")));
}

}  // namespace
