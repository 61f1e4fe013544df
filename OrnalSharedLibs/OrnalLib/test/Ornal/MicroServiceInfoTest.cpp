// Service descriptions: reading the registry's JSON (required members,
// port conversion, the optional lists), the id update, copies from other
// service objects, the JSON body of a registration and the "spec"
// text.

#include "Ornal/MicroServiceInfo.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::MicroServiceInfo;
using Texts = std::vector<std::string>;

const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// Must differ from kUuid: a URI built from one can then contradict an id taken from the other, and
// a second id update becomes visible.
const std::string kOtherUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Throws when the text is malformed or its top level is not an object. The specification test
// relies on that throw to detect invalid JSON.
Poco::JSON::Object::Ptr Json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Takes ownership of the raw pointer FromJson returns. A null result means that the description
// was rejected, so tests check it before they dereference it.
std::unique_ptr<MicroServiceInfo> Read(const std::string& text) {
    return std::unique_ptr<MicroServiceInfo>(MicroServiceInfo::FromJson(Json(text)));
}

// An indent of 0 makes Poco write no spaces or line breaks, and a plain JSON object keeps its
// members sorted by key, so the whole text can be compared literally.
std::string Compact(const Poco::JSON::Object::Ptr& json) {
    std::ostringstream out;
    json->stringify(out, 0);
    return out.str();
}

// Another kind of service object, as the registration helper gets them.
class OtherService : public Ornal::Data::GenericObject<Ornal::Data::ServiceBase> {
public:
    OtherService(const std::string& name, const Poco::UUID& id, const Poco::URI& uri)
        : GenericObject(name, id, uri, -1) {}
    // Builds the object with a null id and an empty URI, then takes both attributes out again.
    // They are then absent, not merely empty, which is the state the copy named bare is checked
    // for.
    OtherService() : GenericObject("bare", Poco::UUID::null(), Poco::URI(), -1, false) {
        m_container.removeValue(KEY_ID);
        m_container.removeValue(KEY_URI);
    }
    // The three lists have different lengths (two, none and one), so a copy that stored one of
    // them under another's name would fail the comparison.
    Texts getPrivileges() const override { return {"p1", "p2"}; }
    Texts getServiceCategories() const override { return {}; }
    Texts getVersions() const override { return {"1.0.0"}; }
    std::string getDescription() const override { return "other kind"; }
    int getPort() const override { return 29777; }
    const std::string& getSpecification() const override { return m_spec; }
    void updateServiceId(const Poco::UUID&) override {}
    std::vector<std::string> getResources() const override { return {}; }

private:
    // getSpecification() returns a reference, so the text has to live in a member and not in a
    // temporary. Nothing writes to it, so it stays empty.
    std::string m_spec;
};

class MicroServiceInfoTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }
    ornal_test::LogCapture* m_log = nullptr;
};

TEST_F(MicroServiceInfoTest, NameDescriptionAndPortAloneGiveADescriptionWithoutOptionalAttributes) {
    const auto info = Read(R"({"name": "tokenmanagement", "description": "tokens", "port": 29777})");
    ASSERT_TRUE(info);
    EXPECT_EQ("tokenmanagement", info->getName());
    EXPECT_EQ("tokens", info->getDescription());
    EXPECT_EQ(29777, info->getPort());
    EXPECT_EQ(Texts(), info->getVersions());
    EXPECT_FALSE(info->hasValue("id"));
    EXPECT_FALSE(info->hasValue("uri"));
    EXPECT_FALSE(info->hasValue("serviceCategories"));
    // Caught by hand because the text of the exception is checked as well as its type;
    // EXPECT_THROW sees only the type.
    try {
        info->getPrivileges();
        FAIL() << "privileges were set";
    } catch (const Poco::InvalidAccessException& e) {
        EXPECT_EQ("attribute privileges is not set", e.message());
    }
    EXPECT_THROW(info->getIdString(), Poco::InvalidAccessException);
    // The numeric id() is independent of the "id" attribute: it yields -1 here while getIdString()
    // throws.
    EXPECT_EQ(-1, info->id());
}

TEST_F(MicroServiceInfoTest, RequiredMembersAndThePortAreConvertedOrTheDescriptionIsRejected) {
    struct Case {
        const char* members;
        bool accepted;
        int port;
    };
    // Numeric text is converted ("80" becomes 80) and 0 to 65535 is accepted. 4294967296 is 2 to
    // the power 32, which a silent cut to 32 or 16 bits would turn into an acceptable port 0. The
    // last three rows have a good port: a malformed optional member, once present, rejects the
    // whole description instead of being ignored.
    const std::vector<Case> cases = {
        {R"("port": "80")", true, 80},
        {R"("port": 65535)", true, 65535},
        {R"("port": 0)", true, 0},
        {R"("port": -1)", false, 0},
        {R"("port": 4294967296)", false, 0},
        {R"("port": "eighty")", false, 0},
        {R"("port": null)", false, 0},
        {R"("port": 80, "id": "not-a-uuid")", false, 0},
        {R"("port": 80, "uri": "http://[::1")", false, 0},
        {R"("port": 80, "privileges": ["a", null])", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        m_log->clear();
        // The fragment is spliced in behind name and description, so it must consist of complete
        // members without a trailing comma. The first case reads {"name": "n", "description": "d",
        // "port": "80"}.
        const auto info = Read(std::string(R"({"name": "n", "description": "d", )") + c.members + "}");
        EXPECT_EQ(c.accepted, info != nullptr);
        // Branches on the actual result and not on c.accepted, so an unexpected rejection is
        // reported as a failure and not dereferenced.
        if (info) {
            EXPECT_EQ(c.port, info->getPort());
        } else {
            EXPECT_EQ(1u, m_log->linesWith("Error: Invalid JSON object for MicroServiceInfo - ").size());
        }
    }
    // Each text leaves out exactly one required member, so a rejection can be traced to that
    // member alone.
    EXPECT_TRUE(Read(R"({"description": "d", "port": 1})") == nullptr) << "without name";
    EXPECT_TRUE(Read(R"({"name": "n", "port": 1})") == nullptr) << "without description";
    EXPECT_TRUE(Read(R"({"name": "n", "description": "d"})") == nullptr) << "without port";
}

TEST_F(MicroServiceInfoTest, ListsAreSetFromNonEmptyArraysAndReadAsTextsWhenTheFirstIsAText) {
    struct Case {
        const char* privileges;
        bool set;
        Texts texts;
    };
    // The first element decides how a list reads. [1, 2] is stored, so the attribute counts as
    // set, yet it reads as no texts; ["a", 2] starts with a text, so the 2 is converted to "2". An
    // empty array, a bare text or an object leaves the attribute unset without rejecting the
    // description.
    const std::vector<Case> cases = {
        {R"([1, 2])", true, {}},
        {R"(["a", 2])", true, {"a", "2"}},
        {R"(["a", true, 1.5])", true, {"a", "true", "1.5"}},
        {R"([])", false, {}},
        {R"("a")", false, {}},
        {R"({"a": 1})", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.privileges);
        const std::string list = c.privileges;
        // The same list text goes into all three members, so they are held to one rule within a
        // single description.
        const auto info = Read(R"({"name": "n", "description": "d", "port": 1, "privileges": )" + list +
                               R"(, "serviceCategories": )" + list + R"(, "versions": )" + list + "}");
        ASSERT_TRUE(info);
        EXPECT_EQ(c.set, info->hasValue("privileges"));
        EXPECT_EQ(c.set, info->hasValue("serviceCategories"));
        // getPrivileges() throws while its attribute is unset, so the lists are read only where
        // they are expected to exist.
        if (c.set) {
            EXPECT_EQ(c.texts, info->getPrivileges());
            EXPECT_EQ(c.texts, info->getServiceCategories());
        }
        // Versions are always set: an empty list when they cannot be read.
        EXPECT_EQ(c.set ? c.texts : Texts(), info->getVersions());
    }
}

TEST_F(MicroServiceInfoTest, IdAndUriAreReadWhenPresent) {
    const auto info = Read(R"({"name": "n", "description": "d", "port": 1, "id": ")" + kUuid + R"(", "uri": "/)" +
                           kUuid + R"("})");
    ASSERT_TRUE(info);
    EXPECT_EQ(kUuid, info->getIdString());
    EXPECT_EQ("/" + kUuid, info->getUriString());
    // A null object gives a null result from the static form and false from the member form.
    // Unlike a missing member, it writes no error to the log.
    EXPECT_TRUE(MicroServiceInfo::FromJson(Poco::JSON::Object::Ptr()) == nullptr);
    EXPECT_FALSE(MicroServiceInfo(-1).fromJSON(Poco::JSON::Object::Ptr()));
    EXPECT_TRUE(m_log->linesWith("Error").empty()) << "a null object is no error";
}

TEST_F(MicroServiceInfoTest, UpdateServiceIdSetsIdAndTheUriOfTheId) {
    MicroServiceInfo info(Poco::UUID::null(), Poco::URI(), "n", 1, "d");
    info.updateServiceId(Poco::UUID(kOtherUuid));
    EXPECT_EQ(kOtherUuid, info.getIdString());
    EXPECT_EQ("/" + kOtherUuid, info.getUriString());
    // The second update shows that the URI is replaced along with the id and does not keep the
    // path of the first one.
    info.updateServiceId(Poco::UUID(kUuid));
    EXPECT_EQ("/" + kUuid, info.getUriString());
}

TEST_F(MicroServiceInfoTest, TheFiveArgumentFormHoldsAllEightAttributesAndChecksTheUri) {
    const MicroServiceInfo info(Poco::UUID::null(), Poco::URI(), "tokenmanagement", 29777, "tokens");
    // This constructor also sets the three lists, as empty arrays. That makes eight: description,
    // id, name, port, privileges, serviceCategories, uri and versions.
    EXPECT_EQ(8u, info.size());
    EXPECT_EQ(R"({"description":"tokens","id":"00000000-0000-0000-0000-000000000000","name":"tokenmanagement",)"
              R"("port":29777,"privileges":[],"serviceCategories":[],"uri":"","versions":[]})",
              Compact(info.toJSON(0)));
    // A URI whose path names another id is refused with a DataException, while the empty URI with
    // a null id above is accepted.
    EXPECT_THROW(MicroServiceInfo(Poco::UUID(kUuid), Poco::URI("/" + kOtherUuid), "n", 1, "d"), Poco::DataException);
    EXPECT_NO_THROW(MicroServiceInfo(Poco::UUID(kUuid), Poco::URI("/" + kUuid), "n", 1, "d"));
}

TEST_F(MicroServiceInfoTest, ACopyOfAnotherServiceObjectTakesEachListUnderItsOwnName) {
    const OtherService other("svc", Poco::UUID(kUuid), Poco::URI("/" + kUuid));
    const MicroServiceInfo info(other);
    EXPECT_EQ("svc", info.getName());
    EXPECT_EQ(kUuid, info.getIdString());
    EXPECT_EQ("/" + kUuid, info.getUriString());
    EXPECT_EQ(29777, info.getPort());
    EXPECT_EQ("other kind", info.getDescription());
    EXPECT_EQ(Texts({"p1", "p2"}), info.getPrivileges());
    EXPECT_EQ(Texts(), info.getServiceCategories());
    EXPECT_EQ(Texts({"1.0.0"}), info.getVersions());

    // Braces are needed: with parentheses this line would declare a function. The temporary is
    // gone after the statement, so the checks below read what the copy itself holds.
    const MicroServiceInfo bare{OtherService()};
    EXPECT_FALSE(bare.hasValue("id"));
    EXPECT_FALSE(bare.hasValue("uri"));
    EXPECT_EQ("bare", bare.getName());
}

TEST_F(MicroServiceInfoTest, CopiesAreIndependent) {
    MicroServiceInfo original(Poco::UUID::null(), Poco::URI(), "n", 1, "d");
    MicroServiceInfo copy(original);
    // Changes a text, a number and a list, so that sharing any of these between the copy and its
    // source would show in the original.
    copy.setDescription("changed");
    copy.setPort(2);
    copy.setVersions(MicroServiceInfo::TextArray(Texts{"2.0"}));
    EXPECT_EQ("d", original.getDescription());
    EXPECT_EQ(1, original.getPort());
    EXPECT_EQ(Texts(), original.getVersions());
    EXPECT_EQ(Texts{"2.0"}, copy.getVersionsAttribute().simplify());
}

TEST_F(MicroServiceInfoTest, TheSpecificationIsBuiltOnceAsOneLine) {
    MicroServiceInfo info(Poco::UUID::null(), Poco::URI(), "tokenmanagement", 1, "tokens");
    // Kept as a copy of the text. A reference could follow a later rebuild, and the comparison
    // after setDescription() would then compare the text with itself.
    const std::string first = info.getSpecification();
    EXPECT_EQ(R"({"name": "tokenmanagement","description": "tokens","resources": {}})", first);
    info.setDescription("other");
    // The text is fixed by the first call: the description is now "other", but the specification
    // still says "tokens".
    EXPECT_EQ(first, info.getSpecification());
    EXPECT_EQ("", MicroServiceInfo(Poco::UUID::null(), Poco::URI(), "n", 1, "").getDescription());
}

TEST_F(MicroServiceInfoTest, TheSpecificationIsValidJsonWhateverTheTextsHold) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"quo\"te", "back\\slash"},
        {"line\nbreak", "tab\tand\rreturn"},
        {"}, \"resources\": [", "\x01\x1f"},
        {"caf\xc3\xa9", "/slash/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const MicroServiceInfo info(Poco::UUID::null(), Poco::URI(), c.first, 1, c.second);
        Poco::JSON::Object::Ptr spec;
        // Asserted and not merely expected, because spec would stay null after a failed parse and
        // the next lines dereference it.
        ASSERT_NO_THROW(spec = Json(info.getSpecification())) << info.getSpecification();
        EXPECT_EQ(c.first, spec->getValue<std::string>("name"));
        EXPECT_EQ(c.second, spec->getValue<std::string>("description"));
        // Exactly name, description and resources. A name such as the third one, written without
        // escaping, could end its own string and bring in members of its own.
        EXPECT_EQ(3u, spec->size());
        EXPECT_TRUE(spec->isObject("resources"));
    }
}

}  // namespace
