// The token service's data cache: the lookups by attribute value, the
// service-side writes that bypass the data handler, and the logged GET entry.

#include "sarvind/ketral/SVNDOrnalCache.h"

#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDxObjectKeys.h"

#include "../DataCacheTestSupport.h"

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/HttpResponse.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using Ornal::Mapping::OperationResult;
using ketral::SVNDOrnalCache;

// A GET as the HTTP server hands it over, addressed to the services' port.
class GetRequest : public Poco::Net::HTTPServerRequest {
public:
    // Method and URI are set here because queryCache takes the request as already parsed. The one
    // address in mServer answers for both ends of the connection.
    explicit GetRequest(const std::string& uri) : mServer("::1", 29777) {
        setMethod("GET");
        setURI(uri);
    }
    // mBody is never filled, so a reader of the body meets the end of the stream at once, as with
    // a GET that carries none.
    std::istream& stream() override { return mBody; }
    const Poco::Net::SocketAddress& clientAddress() const override { return mServer; }
    const Poco::Net::SocketAddress& serverAddress() const override { return mServer; }
    // There is no parameter or response object behind this request to return a reference to. Code
    // that came to ask for one would end the test with an exception.
    const Poco::Net::HTTPServerParams& serverParams() const override { throw Poco::NotImplementedException(); }
    Poco::Net::HTTPServerResponse& response() const override { throw Poco::NotImplementedException(); }
    bool secure() const override { return false; }

private:
    std::istringstream mBody;
    Poco::Net::SocketAddress mServer;
};

// Counts what the cache asks of the data handler: the service's own writes
// must not reach it.
class CountingDataHandler : public Ornal::Mapping::IServiceDataHandler {
public:
    using Result = OperationResult::Enum;
    Result handleCreatedXObject(const std::string&, const std::string&, const Ornal::Data::XObjectBase&,
                                Ornal::Mapping::ProcessingData&) override {
        ++calls;
        return OperationResult::ObjectUnchanged;
    }
    Result handleUpdateXObject(const std::string&, const std::string&, const Ornal::Data::XObjectBase&,
                               Ornal::Mapping::ProcessingData&) override {
        ++calls;
        return OperationResult::ObjectUnchanged;
    }
    Result handleDeleteXObjectRequested(const std::string&, const std::string&,
                                        const Ornal::Data::XObjectBase&) override {
        ++calls;
        return OperationResult::ObjectUpdated;
    }
    void handleDeleteXObjectSuccessful(const std::string&, const std::string&,
                                       const Ornal::Data::XObjectBase&) override {
        ++calls;
    }
    Result handleDeleteAttributesRequested(const std::string&, const std::string&, const Ornal::Data::XObjectBase&,
                                           const std::vector<std::string>&) override {
        ++calls;
        return OperationResult::ObjectUpdated;
    }
    void handleDeleteAttributesSuccessful(const std::string&, const std::string&, const Ornal::Data::XObjectBase&,
                                          const std::vector<std::string>&) override {
        ++calls;
    }
    // One total for the six callbacks: a test can tell that the handler was reached, not by which
    // call. A plain int is enough while the cache is used from the test's own thread.
    int calls = 0;
};

class SVNDOrnalCacheTest : public sarvind_test::DataCacheTest {
protected:
    // A new "accessTokens" element named by the OID; its UUID text.
    std::string AddToken(const std::string& oid, const std::string& token) {
        // The object starts without an element. insertXObject ties it to the one it creates, which
        // is why the same object then serves for the update and for reading the UUID.
        Ornal::DBData::XObject object(nullptr);
        // EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function that
        // returns a value. After a failure here the helper still runs on and returns whatever UUID
        // the object has.
        EXPECT_EQ(mCache->insertXObject(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, object),
                  OperationResult::ObjectCreated);
        Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
        json->set(SVNDxObjectKeys::KEY_NAME, oid);
        json->set(SVNDxObjectKeys::KEY_TOKEN, token);
        EXPECT_EQ(mCache->updateCacheXObjectWithJSON(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, object, json),
                  OperationResult::ObjectUpdated);
        return object.getUUID();
    }
};

TEST_F(SVNDOrnalCacheTest, InsertedElementGetsItsIdAndUriAndIsFoundByEitherAttribute) {
    const std::string uuid = AddToken("oid.a", "");
    const Poco::JSON::Object::Ptr byName = Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.a");
    // Stops the test on a failed lookup, before members are read from a null object.
    ASSERT_FALSE(byName.isNull());
    EXPECT_EQ(Text(byName, "id"), uuid);
    EXPECT_EQ(Text(byName, "uri"), "/tokenmanagement/accessTokens/" + uuid);
    const Poco::JSON::Object::Ptr byId = Element(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "id", uuid);
    ASSERT_FALSE(byId.isNull());
    EXPECT_EQ(Text(byId, "name"), "oid.a");
}

TEST_F(SVNDOrnalCacheTest, FailedLookupsSayWhyOnlyWhereTheDefinitionIsMissing) {
    AddToken("oid.a", "");
    struct Case {
        std::string service;
        std::string resource;
        std::string attribute;
        std::string value;
        std::string logged;  // "" for no line
    };
    // The first two cases have valid definitions and merely no match, so they stay silent. In the
    // second, "oid.a" does exist, but under the access tokens, so a lookup that ignored the
    // resource would find it. The last three each get one name wrong: the resource, the service or
    // the attribute.
    const std::vector<Case> cases = {
        {SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "name", "oid.unknown", ""},
        {SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS, "name", "oid.a", ""},
        {SERVICE_TOKENMANAGEMENT, "nothing", "name", "oid.a",
         "SVNDOrnalCache: Element not found for resource /tokenmanagement/nothing"},
        {"noservice", RESOURCE_ACCESS_TOKENS, "name", "oid.a",
         "SVNDOrnalCache: Element not found for resource /noservice/accessTokens"},
        {SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, "colour", "oid.a",
         "SVNDOrnalCache: attribute name not known: colour"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service + "/" + c.resource + " " + c.attribute + "=" + c.value);
        // Without this, lines from AddToken or the case before would count against the silent
        // cases and could satisfy a logged one.
        ClearLog();
        // -1 is the id for "not found". Both lookups run before the log is read, so a silent case
        // shows that neither wrote a line, while a logged case does not tell which of them did.
        EXPECT_EQ(mCache->GetXobjectId(c.service, c.resource, {c.attribute, c.value}), -1);
        Ornal::DBData::XObject object(nullptr);
        EXPECT_FALSE(mCache->GetXobject(c.service, c.resource, {c.attribute, c.value}, object));
        if (c.logged.empty()) {
            EXPECT_EQ(CountContaining("SVNDOrnalCache:"), 0);
        } else {
            EXPECT_TRUE(Logged(LogLevel::kDebug, c.logged));
        }
    }
}

TEST_F(SVNDOrnalCacheTest, TwoElementsWithOneValueYieldTheFirstIndexed) {
    const std::string first = AddToken("oid.twice", "");
    AddToken("oid.twice", "");
    const long id = mCache->GetXobjectId(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, {"name", "oid.twice"});
    // Ruled out first, so that the comparison of ids below cannot rest on the "not found" value.
    ASSERT_NE(id, -1);
    Ornal::DBData::XObject object(nullptr);
    ASSERT_TRUE(mCache->GetXobject(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, {"name", "oid.twice"}, object));
    // The two lookups must choose the same element, and the UUID then ties that choice to the one
    // added first.
    EXPECT_EQ(object.getDBID(), id);
    EXPECT_EQ(object.getUUID(), first);
}

TEST_F(SVNDOrnalCacheTest, ServiceWritesReportChangesAndNeverAskTheDataHandler) {
    CountingDataHandler handler;
    // A cache of its own over the fixture's definitions, because the counting handler has to be
    // passed in at construction. The handler is declared before the cache and so outlives it.
    SVNDOrnalCache cache(&handler, mCollection.getServices());
    Ornal::DBData::XObject object(nullptr);
    ASSERT_EQ(cache.insertXObject(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, object),
              OperationResult::ObjectCreated);
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    json->set("name", "oid.w");
    json->set("token", "t1");
    EXPECT_EQ(cache.updateCacheXObjectWithJSON(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, object, json),
              OperationResult::ObjectUpdated);
    // The same JSON again: both values already match, so the write must report no change.
    EXPECT_EQ(cache.updateCacheXObjectWithJSON(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, object, json),
              OperationResult::ObjectUnchanged);
    // Members the JSON does not name keep their values.
    Poco::JSON::Object::Ptr tokenOnly = new Poco::JSON::Object();
    tokenOnly->set("token", "t2");
    EXPECT_EQ(cache.updateCacheXObjectWithJSON(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, object, tokenOnly),
              OperationResult::ObjectUpdated);
    Ornal::DBData::XObject read(nullptr);
    // Finding the element by "oid.w" after an update that named only the token shows that the name
    // was kept and still leads to it.
    ASSERT_TRUE(cache.GetXobject(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, {"name", "oid.w"}, read));
    EXPECT_EQ(read.getValue("token")->getValue().convert<std::string>(), "t2");

    ASSERT_TRUE(cache.deleteXObject(object.getUUID()));
    // The first removal took the element away, so a second one with the same UUID has nothing to
    // delete.
    EXPECT_FALSE(cache.deleteXObject(object.getUUID()));
    // The object still refers to the deleted element. Writing through it must fail and not bring
    // the element back.
    EXPECT_EQ(cache.updateCacheXObjectWithJSON(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, object, json),
              OperationResult::ErrorOnUpdate);
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(SVNDOrnalCacheTest, ListingsTellAnEmptyResourceFromAnUnknownOne) {
    SVNDOrnalCache::XObjectList objects;
    // The status, not the list, tells the cases apart: 1 for a known resource without elements, 0
    // for an unknown one. The list alone would be empty for both.
    EXPECT_EQ(mCache->GetAllXobjectsWithStatus(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, objects), 1);
    EXPECT_EQ(mCache->GetAllXobjectsWithStatus(SERVICE_TOKENMANAGEMENT, "nothing", objects), 0);
    AddToken("oid.1", "");
    AddToken("oid.2", "");
    EXPECT_EQ(mCache->GetAllXobjectsWithStatus(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, objects), 3);
    EXPECT_EQ(objects.size(), 2U);
    // Emptied so that the next size is the work of GetAllXobjects alone. With the two entries left
    // in, a call that added nothing would pass too.
    objects.clear();
    EXPECT_TRUE(mCache->GetAllXobjects(SERVICE_TOKENMANAGEMENT, RESOURCE_ACCESS_TOKENS, objects));
    EXPECT_EQ(objects.size(), 2U);
    // The two tokens went to the access tokens, so the user tokens of the same service must still
    // count none.
    EXPECT_EQ(Count(SERVICE_TOKENMANAGEMENT, RESOURCE_USER_TOKENS), 0U);
}

TEST_F(SVNDOrnalCacheTest, GetIsLoggedAndAnsweredFromTheCacheUnderTheResourceRights) {
    Ornal::DBData::XObject object(nullptr);
    ASSERT_EQ(mCache->insertXObject(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA, object),
              OperationResult::ObjectCreated);
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    // Written through the constant but read back below as the literal "ssoid", which also pins the
    // spelling a client sees.
    json->set(SVNDxObjectKeys::KEY_SSOID_LOWERCASE, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    ASSERT_EQ(mCache->updateCacheXObjectWithJSON(SERVICE_REFRESH_TOKEN_MANAGEMENT, RESOURCE_REFRESH_TOKEN_METADATA,
                                                 object, json),
              OperationResult::ObjectUpdated);
    {
        GetRequest server("/RefreshTokenManagement/refreshTokenMetadata");
        Ornal::Command::HttpRequest request(server);
        Ornal::Command::HttpResponse response;
        // ASSERT, because the body read below is only worth examining after a 200.
        ASSERT_EQ(mCache->queryCache(request, response), Poco::Net::HTTPResponse::HTTP_OK);
        EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDOrnalCache: queryCache requested"));
        const Poco::SharedPtr<Poco::JSON::Object> answer = response.getJson();
        EXPECT_EQ(answer->getArray("data")->getObject(0)->getValue<std::string>("ssoid"),
                  "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    }
    // The token resources are read through their own handler only.
    AddToken("oid.g", "secret");
    // The first GET logged the very line checked below, and left in place it would satisfy that
    // check by itself.
    ClearLog();
    GetRequest server("/tokenmanagement/accessTokens");
    Ornal::Command::HttpRequest request(server);
    Ornal::Command::HttpResponse response;
    // An element was just added, so the 403 comes from the rights of the resource and not from an
    // empty list.
    EXPECT_EQ(mCache->queryCache(request, response), Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
    // A refused request is logged on entry just like an answered one.
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDOrnalCache: queryCache requested"));
}

}  // namespace
}  // namespace sarvind
