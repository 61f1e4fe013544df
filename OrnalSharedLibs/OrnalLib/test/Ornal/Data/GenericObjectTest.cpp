// Generic data objects: construction and the URI check, element paths, the
// order and equality of objects, the process-wide id registry, deep copies
// and services.

#include "Ornal/Data/GenericObject.h"

#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Ornal::Data;
using Text = AttributeValueStringable<std::string>;
using Object = GenericObject<XObjectBase>;

// The two UUIDs differ only in the last digit of the first group, 0 against 1, so kUuid sorts
// before kOtherUuid.
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kOtherUuid = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// Reads the id registry, which only objects may touch.
struct Registry : XObjectBase {
    // Takes the registry's own mutex, as the set of ids is shared by the whole process. The count
    // can exceed one, since each copy of an object adds an entry. Because the registry outlasts a
    // single test, the tests use ids of their own.
    static std::size_t count(long id) {
        std::lock_guard<std::mutex> lock(m_mtxKnownIds);
        return m_knownIds.count(id);
    }
    static bool empty() {
        std::lock_guard<std::mutex> lock(m_mtxKnownIds);
        return m_knownIds.empty();
    }
};

class GenericObjectTest : public ::testing::Test {
protected:
    // Runs before each test. The fixture only keeps a pointer to the capture and does not delete
    // it. Tests that count log lines call clear() first, so that earlier output is not counted.
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }
    ornal_test::LogCapture* m_log = nullptr;
};

TEST_F(GenericObjectTest, TheUriPathMustHoldTheCanonicalUuidText) {
    const Object built("n", Poco::UUID(kUuid), Poco::URI("/svc/res/" + kUuid), 1);
    EXPECT_EQ("n", built.getName());
    EXPECT_EQ(Poco::UUID(kUuid), built.getId());
    EXPECT_EQ("/svc/res/" + kUuid, built.getUri().toString());
    // A bare object already has three attributes: id, name and uri.
    EXPECT_EQ(3u, built.size());

    try {
        Object wrong("n", Poco::UUID(kUuid), Poco::URI("/svc/res/other"), 2);
        FAIL() << "built with a mismatching URI";
    } catch (const Poco::DataException& e) {
        EXPECT_EQ("Invalid XObject - URI and UUID mismatch", e.message());
    }
    EXPECT_EQ(0u, Registry::count(2)) << "the partly built object released its id";
    // This is the same UUID in upper case. The check compares texts with the canonical lower-case
    // form, so it is still a mismatch.
    EXPECT_THROW(Object("n", Poco::UUID(kUuid), Poco::URI("/svc/res/6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), 3),
                 Poco::DataException);

    // An empty URI skips the check, which lets the other tests build objects without a path.
    const Object withoutUri("n", Poco::UUID(kUuid), Poco::URI(), 4);
    EXPECT_TRUE(withoutUri.getUri().empty());
}

TEST_F(GenericObjectTest, ElementPathsNeedExactlyThreeSegments) {
    struct Case {
        const char* uri;
        bool accepted;
    };
    // Empty segments do not count, so leading, trailing and doubled slashes make no difference:
    // "/svc//res/id" still gives svc, res and id. Two or four real segments are refused.
    const Case cases[] = {{"/svc/res/id", true}, {"svc/res/id/", true}, {"/svc//res/id", true},
                          {"/svc/res", false},   {"/a/b/c/d", false},   {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        // The element starts with names other than the expected ones, so a refused path can be
        // shown to leave them as they were. The id segment is handed out as plain text here,
        // without being parsed as a UUID.
        ElementGeneric element("s0", "r0", "n", Poco::UUID(kUuid), -1);
        std::string uuidText;
        m_log->clear();
        if (c.accepted) {
            element.initialize(Poco::URI(c.uri), &uuidText);
            EXPECT_EQ("svc", element.getServiceName());
            EXPECT_EQ("res", element.getResourceName());
            EXPECT_EQ("id", uuidText);
        } else {
            EXPECT_THROW(element.initialize(Poco::URI(c.uri), &uuidText), Poco::InvalidArgumentException);
            EXPECT_EQ("s0", element.getServiceName());
            EXPECT_EQ(1u, m_log->linesWith("Error: Failed to get Element infos from invalid path - needs to be in "
                                           "format: <service>/<resource>/<uuid>")
                              .size());
        }
    }
}

TEST_F(GenericObjectTest, ElementsAreBuiltFromNamesOrFromAUriWhosePathAloneIsKept) {
    const ElementGeneric fromText("svc", "res", "n", kUuid, 1);
    EXPECT_EQ("/svc/res/" + kUuid, fromText.getUri().toString());
    EXPECT_EQ("svc", fromText.getServiceName());
    EXPECT_EQ("res", fromText.getResourceName());
    EXPECT_THROW(ElementGeneric("svc", "res", "n", std::string("no-uuid"), 2), Poco::SyntaxException);

    // Host, port, query and fragment are dropped. Only the path is stored, and the service,
    // resource and UUID are taken from it.
    const ElementGeneric fromUri(Poco::URI("http://host:8/svc/res/" + kUuid + "?q=1#f"), "n", 3);
    EXPECT_EQ("/svc/res/" + kUuid, fromUri.getUri().toString());
    EXPECT_EQ(Poco::UUID(kUuid), fromUri.getId());
    EXPECT_EQ("res", fromUri.getResourceName());
    // The path has its three segments, so the failure comes from parsing "nouuid" as a UUID, hence
    // a different exception than for a malformed path.
    EXPECT_THROW(ElementGeneric(Poco::URI("/svc/res/nouuid"), "n", 4), Poco::SyntaxException);

    const Object generic("g", Poco::UUID(kUuid), Poco::URI("/a/b/" + kUuid), 5);
    const ElementGeneric fromGeneric(generic);
    EXPECT_EQ("a", fromGeneric.getServiceName());
    EXPECT_EQ(5, fromGeneric.id());
    // Different attribute pointers show that the element copied the attributes instead of sharing
    // them with the source.
    EXPECT_NE(generic.getAttribute("name").get(), fromGeneric.getAttribute("name").get());
    // The cast selects the constructor for the base class. Passing the object directly would pick
    // the one for its own type, which is tested above.
    const ElementGeneric fromBase(static_cast<const XObjectBase&>(generic));
    EXPECT_EQ("b", fromBase.getResourceName());
    const ElementGeneric fromElement(static_cast<const ElementBase&>(fromText));
    EXPECT_EQ("svc", fromElement.getServiceName());
    EXPECT_EQ(1, fromElement.id());

    Object movable("m", Poco::UUID(kUuid), Poco::URI("/c/d/" + kUuid), 6);
    const ElementGeneric moved(std::move(movable));
    EXPECT_EQ("c", moved.getServiceName());
    EXPECT_EQ(6, moved.id());
    // Moving hands the id over: the source falls back to -1 and no longer stands for id 6.
    EXPECT_EQ(-1, movable.id());
}

TEST_F(GenericObjectTest, EqualityLooksAtTheUuidAndTheOrderAtTheNameFirst) {
    const Object a("a", Poco::UUID(kOtherUuid), Poco::URI(), -1);
    const Object b("b", Poco::UUID(kOtherUuid), Poco::URI(), -1);
    const Object a2("a", Poco::UUID(kUuid), Poco::URI(), -1);
    // Equality ignores the name, so a and b are equal and yet a < b holds. Code that sorts objects
    // must not take "neither is less" as the same thing as ==.
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a2 < a) << "equal names order by UUID";
    EXPECT_TRUE(a > a2);
    EXPECT_FALSE(a < a);
}

TEST_F(GenericObjectTest, EveryCopyRegistersTheIdAndAnyHolderReleasesAllEntries) {
    ASSERT_EQ(0u, Registry::count(7));
    {
        const Object original("o", Poco::UUID(kUuid), Poco::URI(), 7);
        EXPECT_EQ(0u, Registry::count(7)) << "construction registers nothing";
        // On the heap, so that this one copy can be destroyed while the original and the second
        // copy are still alive.
        auto* first = new Object(original);
        const Object second(original);
        // Two copies make two entries; the original itself added none.
        EXPECT_EQ(2u, Registry::count(7));
        m_log->clear();
        // An id that is already registered is not refused: the object keeps 7 and only a notice is
        // logged.
        const Object another("x", Poco::UUID(kUuid), Poco::URI(), 7);
        EXPECT_EQ(7, another.id());
        EXPECT_EQ(1u, m_log->linesWith("Notice: Duplicate XObject ID").size());
        delete first;
        // Destroying one holder removes both entries at once, although other objects with id 7
        // still exist. A count of zero therefore does not prove that an id is out of use.
        EXPECT_EQ(0u, Registry::count(7));
    }
    // The id -1 stands for no id, so even copying such an object registers nothing.
    const Object noId("n", Poco::UUID(kUuid), Poco::URI(), -1);
    const Object copied(noId);
    EXPECT_EQ(0u, Registry::count(-1));
}

TEST_F(GenericObjectTest, NextIdsSkipRegisteredOnesAndAreNotRegistered) {
    // Entries left behind by another test would shift the ids chosen below, so the test starts
    // only from an empty registry.
    ASSERT_TRUE(Registry::empty());
    const long first = XObjectBase::selectNextId();
    // Asking twice gives the same id, because choosing one does not reserve it.
    EXPECT_EQ(first, XObjectBase::selectNextId());
    {
        const Object holder("h", Poco::UUID(kUuid), Poco::URI(), first);
        // Building the holder registers nothing; it is this copy that puts the id into the
        // registry and makes the next choice skip to first + 1.
        const Object copy(holder);
        EXPECT_EQ(first + 1, XObjectBase::selectNextId());
    }
}

TEST_F(GenericObjectTest, OnlyTheThreeKeyNamesAreObjectAttributes) {
    for (const char* name : {"id", "name", "uri"}) {
        EXPECT_TRUE(XObjectBase::isXObjectAttribute(name)) << name;
    }
    // The match is exact: case, trailing blanks and longer names all count as different.
    for (const char* name : {"Id", "uri ", "", "names"}) {
        EXPECT_FALSE(XObjectBase::isXObjectAttribute(name)) << name;
    }
}

TEST_F(GenericObjectTest, CopiesAreDeepAndAssignmentsReplaceEverything) {
    Object original("o", Poco::UUID(kUuid), Poco::URI(), 11);
    original.getAttributeContainer().setValue("color", Text("red"));
    Object copy(original);
    copy.getAttributeContainer().setValue("color", Text("blue"));
    EXPECT_EQ("red", original.getAttributeContainer().getValue<Text>("color").getValue());

    Object target("t", Poco::UUID(kOtherUuid), Poco::URI(), 12);
    target = original;
    EXPECT_EQ(11, target.id());
    EXPECT_EQ("red", target.getAttributeContainer().getValue<Text>("color").getValue());
    EXPECT_NE(original.getAttribute("color").get(), target.getAttribute("color").get());
    // The container's owner id follows the assignment too. If it stayed at 12, the attributes
    // would belong to another id than their object.
    EXPECT_EQ(11, target.getAttributeContainer().parent());
}

// The smallest concrete service: it fills in the abstract methods with empty answers, and only the
// port matters to the test below.
class Description : public GenericObject<ServiceBase> {
public:
    Description() : GenericObject<ServiceBase>("svc", Poco::UUID(kUuid), Poco::URI(), -1) {}
    std::vector<std::string> getPrivileges() const override { return {}; }
    std::vector<std::string> getServiceCategories() const override { return {}; }
    std::vector<std::string> getVersions() const override { return {}; }
    std::string getDescription() const override { return {}; }
    int getPort() const override { return 80; }
    const std::string& getSpecification() const override { return m_spec; }
    void updateServiceId(const Poco::UUID&) override {}
    std::vector<std::string> getResources() const override { return {}; }

private:
    // getSpecification() returns a reference, so the text needs a member that lives as long as the
    // service.
    std::string m_spec;
};

TEST_F(GenericObjectTest, AServiceListsItsOwnPortAsAllItsPorts) {
    const Description service;
    EXPECT_EQ(std::vector<int>{80}, service.getAllPorts());
    EXPECT_EQ("port", ServiceBase::KEY_PORT);
    EXPECT_EQ("serviceCategories", ServiceBase::KEY_SERVICE_CATEGORIES);
}

}  // namespace
