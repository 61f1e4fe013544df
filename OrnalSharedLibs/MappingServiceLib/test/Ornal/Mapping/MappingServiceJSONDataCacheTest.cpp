// The mapping-service data cache behind a real server on loopback, driven by
// python3's http.client: GET under the API version check and the endpoint
// rights, and DELETE of elements, batches and attributes with the consent of
// a scripted data handler.

#include "Ornal/Mapping/MappingServiceJSONDataCache.h"

#include "Logging/LogCaptureTestSupport.h"
#include "Ornal/DBData/DBDataTestSupport.h"
#include "Ornal/HttpRequestHandlerBase.h"
#include "Ornal/Util/MessageSync.h"
#include "Ornal/RequestHandlerTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Ornal::DBData::Endpoint;
using Ornal::Mapping::MappingServiceJSONDataCache;
using Ornal::Mapping::OperationResult;
using Poco::Dynamic::Var;

// Consents to every deletion unless told otherwise per element; records
// what it was told, in order.
class ScriptedDataHandler : public Ornal::Mapping::IServiceDataHandler {
public:
    // A new element's id is not known before the request, so creation has one answer for the whole
    // handler, createAnswer, instead of an entry in answers.
    OperationResult::Enum handleCreatedXObject(const std::string&, const std::string&,
                                               const Ornal::Data::XObjectBase& object,
                                               Ornal::Mapping::ProcessingData& data) override {
        calls.push_back("created " + object.getId().toString() + " " + describe(data));
        return createAnswer;
    }
    // The call is recorded before the answer is looked up, so a refused update still shows in
    // calls; the rollback test relies on that.
    OperationResult::Enum handleUpdateXObject(const std::string&, const std::string&,
                                              const Ornal::Data::XObjectBase& object,
                                              Ornal::Mapping::ProcessingData& data) override {
        calls.push_back("update " + object.getId().toString() + " " + describe(data));
        return answerFor(object);
    }
    OperationResult::Enum handleDeleteXObjectRequested(const std::string&, const std::string&,
                                                       const Ornal::Data::XObjectBase& object) override {
        calls.push_back("requested " + object.getId().toString());
        return answerFor(object);
    }
    // Returns nothing, so it cannot stop the deletion any more. In the tests it follows a request
    // answered with ObjectUpdated; after ErrorOnUpdate or ObjectProcessed no "deleted" entry
    // appears.
    void handleDeleteXObjectSuccessful(const std::string&, const std::string&,
                                       const Ornal::Data::XObjectBase& object) override {
        calls.push_back("deleted " + object.getId().toString());
    }
    OperationResult::Enum handleDeleteAttributesRequested(const std::string&, const std::string&,
                                                          const Ornal::Data::XObjectBase& object,
                                                          const std::vector<std::string>& names) override {
        calls.push_back("attributes requested " + object.getId().toString() + " " + join(names));
        return answerFor(object);
    }
    void handleDeleteAttributesSuccessful(const std::string&, const std::string&,
                                          const Ornal::Data::XObjectBase& object,
                                          const std::vector<std::string>& names) override {
        calls.push_back("attributes deleted " + object.getId().toString() + " " + join(names));
    }
    // The "clear" entries show how far a request got: one refused for its API version leaves none,
    // while a DELETE of an unknown element still leaves one.
    bool clearMapperCache(const std::string& service) override {
        calls.push_back("clear " + service);
        return true;
    }

    // Keyed by the element id as text. An id without an entry is answered with ObjectUpdated, so a
    // test lists just the elements that should behave differently.
    std::map<std::string, OperationResult::Enum> answers;
    // ObjectUpdated is the answer that confirms a creation with 201. ObjectCreated, despite its
    // name, makes the same POST end in 400.
    OperationResult::Enum createAnswer = OperationResult::ObjectUpdated;
    // Requests fill this from the server side, so read it after run() or runCalls() has returned.
    // It is never emptied within a test; expected lists therefore cover all requests sent so far.
    std::vector<std::string> calls;

private:
    // Uses find, since operator[] would insert a missing id and is not available in a const
    // method.
    OperationResult::Enum answerFor(const Ornal::Data::XObjectBase& object) const {
        const auto found = answers.find(object.getId().toString());
        return found == answers.end() ? OperationResult::ObjectUpdated : found->second;
    }
    // The changed attribute names and the posted object.
    static std::string describe(const Ornal::Mapping::ProcessingData& data) {
        std::vector<std::string> names;
        // Both parts of the data may be absent. Without attributes the text starts with the
        // separating blank, and without a posted object it ends with it.
        if (!data.pAttributes.isNull()) {
            for (const auto& entry : *data.pAttributes) {
                names.push_back(entry.first);
            }
        }
        std::ostringstream json;
        if (data.pJSONObject != nullptr) {
            data.pJSONObject->stringify(json);
        }
        // For a POST of {"color":"green"} this gives: color {"color":"green"}. The tests compare
        // that text literally, so the format here and their expected strings must change together.
        return join(names) + " " + json.str();
    }
    // The comma goes in front of each name once out has content: "color" and "size" become
    // "color", then "color,size", with no trailing comma.
    static std::string join(const std::vector<std::string>& names) {
        std::string out;
        for (const auto& name : names) {
            out += (out.empty() ? "" : ",") + name;
        }
        return out;
    }
};

// Passes requests from the server straight to the cache under test. The parsed URI and path
// segments are ignored because the cache works out the target from the request itself. The cache
// is held by reference, which is why these const methods can call its changing operations and why
// it must outlive the server.
class CacheHandler : public Ornal::HttpRequestHandlerBase {
public:
    CacheHandler(Ornal::Util::MessageSync& sync, MappingServiceJSONDataCache& cache)
        : HttpRequestHandlerBase(sync), m_cache(cache) {}
    HTTPStatus processGetRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                 const Poco::URI&, const PathSegments&) const override {
        return m_cache.queryCache(request, response);
    }
    // HEAD takes the same path as GET, so the same version check and endpoint rights apply to it.
    HTTPStatus processHeadRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                  const Poco::URI&, const PathSegments&) const override {
        return m_cache.queryCache(request, response);
    }
    HTTPStatus processPostRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                  const Poco::URI&, const PathSegments&) const override {
        return m_cache.updatePOSTCache(request, response);
    }
    HTTPStatus processDeleteRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                    const Poco::URI&, const PathSegments&) const override {
        return m_cache.updateDELETECache(request, response);
    }

private:
    MappingServiceJSONDataCache& m_cache;
};

// With a null attribute the right applies to the whole resource or element, otherwise to that one
// attribute. Mind the order of the flags: post comes last, after the attribute, so that most
// callers can leave it out.
Endpoint makeEndpoint(bool get, bool del, const Poco::SharedPtr<Ornal::DBData::Attribute>& attribute = nullptr,
                      bool post = false) {
    Endpoint endpoint;
    endpoint.setPost(post);
    endpoint.setGet(get);
    endpoint.setDelete(del);
    endpoint.setAttribute(attribute);
    return endpoint;
}

// Gives each test its own service "svc" with three resources: "things" with four red elements,
// "hidden" with one element and no read right, and "bare" with no endpoints. Requests go over HTTP
// through Python, while the expectations look at the cache, its indexes and the handler's record
// directly.
class MappingServiceJSONDataCacheTest : public ::testing::Test {
protected:
    // The order matters: the schema and its endpoints come first, then the cache built on them,
    // then the elements, and the server last, because a request may arrive as soon as it is
    // started.
    void SetUp() override {
        m_log = &ornal_test::LogCapture::install();
        m_schema = servicedb_test::makeSchema("svc", "things",
                                              {{"color", Ornal::DBData::String, false},
                                               {"size", Ornal::DBData::Integer, false}});
        // The socket was bound when the fixture was constructed, so its real port is already known
        // here.
        m_schema.service->setPort(m_socket.address().port());
        // The one version on offer. An Accept header naming v1.4.0, or none at all, is served;
        // v2.0.0 and v9.0.0 are answered with 404.
        m_schema.service->setVersions(std::vector<std::string>{"1.4.0"});
        m_schema.service->setSpec("{}");
        // Read and create, but no delete. Deleting single elements of "things" works nevertheless,
        // because that right comes from the element's endpoints below.
        m_schema.resource->setEndpoints({makeEndpoint(true, false, nullptr, true)});
        // Whole elements may go; of the attributes only "color" may be
        // deleted or changed.
        m_schema.element->setEndpoints(
            {makeEndpoint(false, true), makeEndpoint(false, true, m_schema.attribute("color"), true)});
        // The delete right sits on the resource while the element gets no endpoints, so a batch
        // DELETE on "hidden" is still refused with 403. Reading is refused with 403 too.
        addResource("hidden", {makeEndpoint(false, true)}, 5);
        // No endpoints at all is a different case from a withheld right: GET answers 404 here, not
        // 403.
        addResource("bare", {}, 6);
        m_services["svc"] = m_schema.service;
        // The cache gets a plain pointer to m_handler, which is declared before m_cache and so is
        // destroyed after it.
        m_cache.reset(new MappingServiceJSONDataCache(m_services, &m_handler));

        for (int i = 0; i < 4; ++i) {
            std::string uuid;
            ASSERT_TRUE(m_cache->insertXObject("svc", "things", uuid));
            // The qualified name calls the base class version directly, past any override or
            // overload in the derived cache. The tests use it the same way to see what is really
            // stored.
            Poco::SharedPtr<Ornal::DBData::XObject> copy = m_cache->JSONDataCache::selectXObject(uuid, 0);
            Poco::SharedPtr<Ornal::DBData::AttributeValue> color = copy->getValue("color");
            color->setValue(Var(std::string("red")), false);
            // The new value is handed to the cache by its id. Without this step the queries for
            // color=red would have nothing to match.
            ASSERT_TRUE(m_cache->updateCacheAttributeValueById(*color, true));
            // Kept in insertion order. The query test expects the elements to be visited in this
            // order.
            m_uuids.push_back(uuid);
        }
        std::string hidden;
        // This element gets no color. Its id is needed to show that a withheld right also covers a
        // single element, and that an id from another resource does not work under "things".
        ASSERT_TRUE(m_cache->insertXObject("svc", "hidden", hidden));
        m_hidden = hidden;

        m_sync.start();
        using Factory =
            ornal_test::PerRequestFactory<CacheHandler, Ornal::Util::MessageSync, MappingServiceJSONDataCache>;
        // The server takes ownership of the factory and the parameters. The factory makes a new
        // CacheHandler per request, all working on the same cache.
        m_server.reset(
            new Poco::Net::HTTPServer(new Factory(m_sync, *m_cache), m_socket, new Poco::Net::HTTPServerParams));
        m_server->start();
    }
    // Passing true also ends connections that are still open, so no request is left running when
    // the cache and the handler are destroyed.
    void TearDown() override { m_server->stopAll(true); }

    // Adds a resource whose element has the same name and the attributes of "things", but no
    // endpoints of its own: the endpoints given here belong to the resource. The element id has to
    // differ between resources, hence 5 and 6.
    void addResource(const std::string& name, const std::vector<Endpoint>& endpoints, long elementId) {
        Poco::SharedPtr<Ornal::DBData::Resource> resource(new Ornal::DBData::Resource(*m_schema.service));
        resource->setName(name);
        resource->generateId();
        resource->setEndpoints(endpoints);
        Poco::SharedPtr<Ornal::DBData::Element> element(new Ornal::DBData::Element(*resource));
        element->setName(name);
        element->setDBID(elementId);
        element->setAttributes(m_schema.element->getAttributes());
        resource->setElement(element);
        m_schema.service->addResource(resource);
    }

    // Each request on one connection; prints status and a short body.
    struct Call {
        std::string method;
        std::string path;
        std::string body;  // python expression, None for no body
    };
    // Shortcut for requests without a body. The word None is Python source, not text to send.
    std::string run(const std::vector<std::pair<std::string, std::string>>& requests,
                    const std::string& headers = "{}") {
        std::vector<Call> calls;
        for (const auto& request : requests) {
            calls.push_back({request.first, request.second, "None"});
        }
        return runCalls(calls, headers);
    }
    // Sends all requests one after another over a single connection and returns one printed line
    // per request. An answer with a "data" member is shortened to its length, as in "data 4";
    // other JSON objects show their message, or else their status; anything else is printed as
    // received. A Location header is appended if there is one. The headers are a Python dict
    // expression used for each request.
    std::string runCalls(const std::vector<Call>& requests, const std::string& headers = "{}") {
        std::string script =
            "import http.client, json\n"
            "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(m_socket.address().port()) +
            ", timeout=60)\n"
            "def ask(method, path, body=None):\n"
            "    c.request(method, path, body=body, headers=" + headers + ")\n"
            "    r = c.getresponse()\n"
            "    b = r.read().decode()\n"
            "    try:\n"
            "        o = json.loads(b)\n"
            "        b = o.get('message') or o.get('status') if isinstance(o, dict) else b\n"
            "        if isinstance(o, dict) and 'data' in o: b = 'data %d' % len(o['data'])\n"
            "    except ValueError:\n"
            "        pass\n"
            "    loc = r.getheader('Location')\n"
            "    print(r.status, b, *([loc] if loc else []))\n";
        for (const auto& request : requests) {
            // Method and path are placed between single quotes without escaping, so they must not
            // contain any. The body goes in as it is and has to bring its own quotes, as in '{}'.
            script += "ask('" + request.method + "', '" + request.path + "', " + request.body + ")\n";
        }
        return lumo_test::RunPython(script);
    }

    // Asks the cache without going through HTTP, so endpoint rights and the API version play no
    // part in the answer.
    bool stored(const std::string& uuid) { return !m_cache->JSONDataCache::selectXObject(uuid, -1).isNull(); }

    // Members are destroyed in reverse order: the server first, then the message queue, the cache
    // and the data handler, each before the things it refers to.
    ornal_test::LogCapture* m_log = nullptr;
    servicedb_test::Schema m_schema;
    Ornal::JSONDataCache::JSONDataCache::ServiceMap m_services;
    ScriptedDataHandler m_handler;
    std::unique_ptr<MappingServiceJSONDataCache> m_cache;
    std::vector<std::string> m_uuids;
    std::string m_hidden;
    Ornal::Util::MessageSync m_sync;
    // Port 0 lets the system choose a free port, so test runs side by side do not collide.
    Poco::Net::ServerSocket m_socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

TEST_F(MappingServiceJSONDataCacheTest, GetIsAnsweredUnderTheEndpointRightsOfTheResource) {
    const std::string output = run({{"GET", "/svc/things"},
                                    {"GET", "/svc/things/" + m_uuids[0]},
                                    {"GET", "/svc/hidden"},
                                    {"GET", "/svc/hidden/" + m_hidden},
                                    {"GET", "/svc/bare"},
                                    {"GET", "/svc/"},
                                    {"GET", "/svc/hidden/id"},
                                    {"GET", "/nothing/things"},
                                    {"GET", "/"}});
    // The service lists three resources, including the two that cannot be read. The reserved path
    // "id" also answers for "hidden", although reading its elements is refused.
    EXPECT_EQ(output,
              "200 data 4\n"
              "200 data 1\n"
              "403 access forbidden\n"
              // The element of a resource that may not be read is not read either.
              "403 access forbidden\n"
              "404 element not found\n"
              "200 data 3\n"
              "200 " + m_schema.service->getResource("hidden")->getUUID() + "\n"
              "404 element not found\n"
              "200 data 1\n");
    // One line for each of the two 403 answers; the 404 for "bare" is not logged as a denial.
    EXPECT_EQ(m_log->linesWith("queryCache access denied by endpoints").size(), 2u);
}

TEST_F(MappingServiceJSONDataCacheTest, ARefusedApiVersionIsNotFoundAndChangesNothing) {
    const std::string output = run({{"GET", "/svc/things"}, {"DELETE", "/svc/things/" + m_uuids[0]}},
                                   "{'Accept': 'application/vnd.ornal.v2.0.0+json'}");
    EXPECT_EQ(output, "404 Requested version not implemented\n404 Requested version not implemented\n");
    EXPECT_TRUE(stored(m_uuids[0]));
    // The version is checked before the data handler is involved at all: not even a "clear" entry
    // is left.
    EXPECT_TRUE(m_handler.calls.empty());
    EXPECT_EQ(run({{"GET", "/svc/things"}}, "{'Accept': 'application/vnd.ornal.v1.4.0+json'}"), "200 data 4\n");
}

TEST_F(MappingServiceJSONDataCacheTest, ElementDeletionAsksTheDataHandlerFirst) {
    // The three answers lead to three results: ErrorOnUpdate gives 400, ObjectProcessed gives 202,
    // and the default ObjectUpdated gives 200. The element leaves the cache in the last case
    // alone.
    m_handler.answers[m_uuids[1]] = OperationResult::ErrorOnUpdate;
    m_handler.answers[m_uuids[2]] = OperationResult::ObjectProcessed;
    // A well-formed id that was never inserted. Deleting it by path answers 200 without asking the
    // handler, whereas the same id in a batch counts as a failure with 404.
    const std::string unknown = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    const std::string output = run({{"DELETE", "/svc/things/" + m_uuids[0]},
                                    {"DELETE", "/svc/things/" + m_uuids[1]},
                                    {"DELETE", "/svc/things/" + m_uuids[2]},
                                    {"DELETE", "/svc/things/" + unknown}});
    EXPECT_EQ(output,
              "200 ok\n"
              "400 invalid request\n"
              "202 ok\n"
              "200 ok\n");
    EXPECT_FALSE(stored(m_uuids[0]));
    EXPECT_TRUE(stored(m_uuids[1]));
    EXPECT_TRUE(stored(m_uuids[2]));
    // Deletion must also clear the id mapping and the index, or later lookups would still lead to
    // the removed element.
    EXPECT_EQ(m_schema.element->getXObjectId(m_uuids[0]), -1);
    EXPECT_TRUE(m_schema.element->getIndexes().at("id")->find(Var(m_uuids[0])).empty());
    EXPECT_EQ(m_handler.calls, (std::vector<std::string>{"clear svc", "requested " + m_uuids[0], "deleted " + m_uuids[0],
                                                         "clear svc", "requested " + m_uuids[1], "clear svc",
                                                         "requested " + m_uuids[2], "clear svc"}));
}

TEST_F(MappingServiceJSONDataCacheTest, AttributeDeletionNeedsAnEndpointPerAttribute) {
    const std::string& uuid = m_uuids[0];
    // The second request is refused as a whole: "color" has a delete endpoint, but "size" has
    // none.
    const std::string output = run({{"DELETE", "/svc/things/" + uuid + "?$fields=uri"},
                                    {"DELETE", "/svc/things/" + uuid + "?$fields=color,size"},
                                    {"DELETE", "/svc/things/" + uuid + "?$fields=color"}});
    EXPECT_EQ(output,
              "400 invalid request\n"
              "403 access forbidden\n"
              "200 ok\n");
    Poco::SharedPtr<Ornal::DBData::XObject> after = m_cache->JSONDataCache::selectXObject(uuid, 0);
    // Deleting an attribute empties its value and keeps the element. The index follows: of the
    // four red elements three remain.
    EXPECT_TRUE(after->getValue("color")->getValue().isEmpty());
    EXPECT_TRUE(m_schema.element->getIndexes().at("color")->find(Var(std::string("red"))).size() == 3u);
    EXPECT_EQ(m_handler.calls.back(), "attributes deleted " + uuid + " color");
}

// Every id must go for the batch to answer success: a failed one is never
// hidden behind another that went through.
TEST_F(MappingServiceJSONDataCacheTest, BatchDeletionAnswersTheWorstFailureUnlessEveryIdSucceeded) {
    m_handler.answers[m_uuids[2]] = OperationResult::ObjectProcessed;
    const std::string unknown = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    // In the first batch the unknown id would give 404, the next 200 and the last 202; the answer
    // is 404. Without the unknown id, 202 outranks 200. The id list must also stand alone: another
    // parameter beside or instead of it gives 400.
    const std::string output =
        run({{"DELETE", "/svc/things?id=" + unknown + "," + m_uuids[0] + "," + m_uuids[2]},
             {"DELETE", "/svc/things?id=" + m_uuids[1] + "," + m_uuids[2]},
             {"DELETE", "/svc/things?id=" + unknown},
             {"DELETE", "/svc/things"},
             {"DELETE", "/svc/things?color=red"},
             {"DELETE", "/svc/things?id=" + m_uuids[3] + "&$q=x"},
             {"DELETE", "/svc/hidden?id=" + m_hidden}});
    EXPECT_EQ(output,
              "404 element not found\n"
              "202 ok\n"
              "404 element not found\n"
              "400 no element id specified\n"
              "400 invalid query parameter\n"
              "400 invalid query parameter\n"
              "403 access forbidden\n");
    // Gone although its batch answered 404: ids that went through are not put back when another
    // one fails.
    EXPECT_FALSE(stored(m_uuids[0]));
    EXPECT_FALSE(stored(m_uuids[1]));
    EXPECT_TRUE(stored(m_uuids[2]));
    EXPECT_TRUE(stored(m_uuids[3]));
}

TEST_F(MappingServiceJSONDataCacheTest, DeletionsOfWholeServicesRootAndReservedPathsAreRefused) {
    // Whole services and the root are forbidden with 403, the reserved names "spec" and "id" are
    // invalid targets with 400, and an unknown resource is 404.
    const std::string output = run({{"DELETE", "/svc/"},
                                    {"DELETE", "/"},
                                    {"DELETE", "/svc/spec"},
                                    {"DELETE", "/svc/things/id"},
                                    {"DELETE", "/id"},
                                    {"DELETE", "/svc/nothing/" + m_uuids[0]}});
    EXPECT_EQ(output,
              "403 access forbidden\n"
              "403 access forbidden\n"
              "400 invalid request\n"
              "400 invalid request\n"
              "400 invalid request\n"
              "404 element not found\n");
    for (const auto& uuid : m_uuids) {
        EXPECT_TRUE(stored(uuid));
    }
}

TEST_F(MappingServiceJSONDataCacheTest, PostCreatesAnElementWhenTheDataHandlerConfirmsIt) {
    const std::string output = runCalls(std::vector<Call>{{"POST", "/svc/things", "'{\"color\": \"blue\", \"size\": 3}'"}});
    std::vector<long> ids;
    ASSERT_TRUE(m_cache->selectXObjectIDsOfResource("svc", "things", ids));
    // The four elements from SetUp plus the new one, whose id is expected at the end of the list.
    ASSERT_EQ(ids.size(), 5u);
    Poco::SharedPtr<Ornal::DBData::XObject> created = m_cache->JSONDataCache::selectXObject(ids.back(), 0);
    const std::string uuid = created->getUUID();
    EXPECT_EQ(output, "201 ok /svc/things/" + uuid + "\n");
    EXPECT_EQ(created->getValue("color")->getValue().convert<std::string>(), "blue");
    // "size" can be set here because creation goes by the resource's POST right; changing it later
    // needs an endpoint for the attribute, which it lacks.
    EXPECT_EQ(created->getValue("size")->getValue().convert<long>(), 3);
    EXPECT_EQ(m_handler.calls, (std::vector<std::string>{"clear svc",
                                                         "created " + uuid + " color,size {\"color\":\"blue\",\"size\":3}"}));
}

// A new element that is not confirmed leaves nothing behind, and a body that
// is not one JSON object is the client's error.
TEST_F(MappingServiceJSONDataCacheTest, PostCreationThatFailsLeavesNoElementBehind) {
    // Affects the first request, whose body is valid: 400 comes from the handler's answer. The
    // other requests fail because of their body, their target or a missing right.
    m_handler.createAnswer = OperationResult::ObjectCreated;
    const std::string output = runCalls(std::vector<Call>{{"POST", "/svc/things", "'{\"color\": \"blue\"}'"},
                                                     {"POST", "/svc/things", "'{}'"},
                                                     {"POST", "/svc/things", "'{\"size\": \"big\"}'"},
                                                     {"POST", "/svc/things", "'[1]'"},
                                                     {"POST", "/svc/things", "'no json'"},
                                                     {"POST", "/svc/things", "None"},
                                                     {"POST", "/svc/things", "'{\"nosuch\": 1}'"},
                                                     {"POST", "/svc/bare", "'{\"color\": \"x\"}'"},
                                                     {"POST", "/", "'{}'"},
                                                     {"POST", "/svc/", "'{}'"},
                                                     {"POST", "/svc/things/spec", "'{}'"},
                                                     {"POST", "/svc/nothing", "'{}'"}});
    // An empty object stands out with 500, while a wrong type, an array, broken JSON, no body and
    // an unknown attribute are each 400.
    EXPECT_EQ(output,
              "400 invalid request\n"
              "500 internal processing error\n"
              "400 invalid request\n"
              "400 invalid request\n"
              "400 invalid request\n"
              "400 invalid request\n"
              "400 invalid request\n"
              "403 POST is not allowed on this resource\n"
              "403 access forbidden\n"
              "403 access forbidden\n"
              "400 invalid request\n"
              "404 element not found\n");
    std::vector<long> ids;
    ASSERT_TRUE(m_cache->selectXObjectIDsOfResource("svc", "things", ids));
    EXPECT_EQ(ids.size(), 4u);
    // The body itself never reaches the log, only its size and member names.
    EXPECT_TRUE(m_log->linesWith("no json").empty());
}

TEST_F(MappingServiceJSONDataCacheTest, PostChangesAnElementThroughTheDataHandlerOnly) {
    const std::string& uuid = m_uuids[0];
    // The second request fails because "size" has no endpoint, the third because the id belongs to
    // "hidden" and not to "things".
    const std::string output = runCalls(std::vector<Call>{{"POST", "/svc/things/" + uuid, "'{\"color\": \"green\"}'"},
                                                     {"POST", "/svc/things/" + uuid, "'{\"size\": 1}'"},
                                                     {"POST", "/svc/things/" + m_hidden, "'{\"color\": \"x\"}'"}},
                                   "{}");
    EXPECT_EQ(output, "200 ok\n403 access forbidden\n403 access forbidden\n");
    // The handler carries the change out; the cache keeps the old value.
    EXPECT_EQ(m_cache->JSONDataCache::selectXObject(uuid, 0)->getValue("color")->getValue().convert<std::string>(),
              "red");
    // The two refused requests add a single "clear" between them and no update, so the handler
    // never sees a change that the endpoints forbid.
    EXPECT_EQ(m_handler.calls,
              (std::vector<std::string>{"clear svc", "update " + uuid + " color {\"color\":\"green\"}", "clear svc"}));

    EXPECT_EQ(runCalls(std::vector<Call>{{"POST", "/svc/things/" + uuid, "'{\"color\": \"green\"}'"}},
                  "{'Accept': 'application/vnd.ornal.v9.0.0+json'}"),
              "404 Requested version not implemented\n");
}

// The handler refuses the second of three selected elements: the first two
// get their old values back, in order; the third is left alone.
TEST_F(MappingServiceJSONDataCacheTest, PostOnAQueryPutsOldValuesBackWhenAChangeIsRefused) {
    m_handler.answers[m_uuids[1]] = OperationResult::ErrorOnUpdate;
    const std::string output =
        runCalls(std::vector<Call>{{"POST", "/svc/things?color=red", "'{\"color\": \"green\"}'"}});
    EXPECT_EQ(output, "400 invalid request\n");
    // Changes run forward until the refusal at the second element. Then, after another "clear",
    // the old value "red" is sent for both elements already tried, the refused one included. All
    // four elements are red, yet the last two never appear.
    const std::vector<std::string> expected = {
        "clear svc",
        "update " + m_uuids[0] + " color {\"color\":\"green\"}",
        "update " + m_uuids[1] + " color {\"color\":\"green\"}",
        "clear svc",
        "update " + m_uuids[0] + " color {\"color\":\"red\"}",
        "update " + m_uuids[1] + " color {\"color\":\"red\"}",
    };
    EXPECT_EQ(m_handler.calls, expected);
    // The scripted refusal applies to the restoring update as well, so exactly this element is
    // reported; the first one is restored without a message.
    EXPECT_EQ(m_log->linesWith("Failed to apply backup to revert previous change for XObject " + m_uuids[1]).size(), 1u);

    // One ObjectProcessed among four elements turns the whole answer into 202. The query still
    // finds them because the handler does not write to the cache, so they are all still red.
    m_handler.answers.clear();
    m_handler.answers[m_uuids[2]] = OperationResult::ObjectProcessed;
    EXPECT_EQ(runCalls(std::vector<Call>{{"POST", "/svc/things?color=red", "'{\"color\": \"green\"}'"}}), "202 ok\n");
    EXPECT_EQ(runCalls(std::vector<Call>{{"POST", "/svc/things?color=blue", "'{\"color\": \"green\"}'"}}),
              "404 element not found\n");
}

TEST_F(MappingServiceJSONDataCacheTest, ObjectListsForTheOwningProgram) {
    MappingServiceJSONDataCache::XObjectList objects;
    // The status tells three cases apart: 3 when there are elements, 1 for a known resource
    // without any, 0 for an unknown resource.
    EXPECT_EQ(m_cache->getXObjectsListWithStatus("svc", "things", objects), 3);
    EXPECT_EQ(objects.size(), 4u);
    EXPECT_EQ(m_cache->getXObjectsListWithStatus("svc", "bare", objects), 1);
    EXPECT_EQ(m_cache->getXObjectsListWithStatus("svc", "nothing", objects), 0);
    EXPECT_FALSE(m_cache->getXObjectsWithAttributesOfValues("svc", "bare", objects));
    EXPECT_FALSE(m_cache->getXObjectsWithAttributesOfValues("svc", "nothing", objects));
    // A fresh list, so that the count below comes from this query alone.
    MappingServiceJSONDataCache::XObjectList red;
    EXPECT_TRUE(m_cache->getXObjectsWithAttributesOfValues("svc", "things", red, {{"color", Var(std::string("red"))}}));
    EXPECT_EQ(red.size(), 4u);
    EXPECT_EQ(MappingServiceJSONDataCache::getLocation("s", "r", "e"), "/s/r/e");
    // The object resolved by its database id comes without its attribute values: "color" is empty
    // here although the cache holds "red". An unknown id gives null.
    Poco::SharedPtr<Ornal::DBData::XObject> reference =
        m_cache->resolveObjectReferenceByDbId(m_schema.element->getXObjectId(m_uuids[0]));
    ASSERT_FALSE(reference.isNull());
    EXPECT_TRUE(reference->getValue("color")->getValue().isEmpty());
    EXPECT_TRUE(m_cache->resolveObjectReferenceByDbId(9999).isNull());
}

}  // namespace
