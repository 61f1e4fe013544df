// GET answered from the data cache over a real server on loopback: every
// search criterion, sorting and paging on a set of thirty elements, compared
// with a reference written in Python from the same data; element, service
// and reserved paths; and a bad offset that must not spoil later answers.

#include "Ornal/JSONDataCache/JSONDataCache.h"

#include "Logging/LogCaptureTestSupport.h"
#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/RequestBase.h"
#include "Ornal/DBData/DBDataTestSupport.h"
#include "Ornal/HttpRequestHandlerBase.h"
#include "Ornal/Util/MessageSync.h"
#include "Ornal/RequestHandlerTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::DBData::AttributeValue;
using Ornal::DBData::XObject;
using Ornal::JSONDataCache::JSONDataCache;
using Poco::Dynamic::Var;

// GET and HEAD read the cache; nothing else is served here.
class ReadHandler : public Ornal::HttpRequestHandlerBase {
public:
    // Keeps a reference to the cache and does not own it, so the cache has to outlive every
    // handler the server creates.
    ReadHandler(Ornal::Util::MessageSync& sync, JSONDataCache& cache, unsigned short port)
        : HttpRequestHandlerBase(sync), m_cache(cache), m_port(port) {}
    // Passes the port on because the cache answers for a service only on that service's own port.
    // The URI and path segments go unused; the cache reads the path from the request itself.
    HTTPStatus processGetRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                 const Poco::URI&, const PathSegments&) const override {
        return m_cache.queryCache(request, response, m_port);
    }
    HTTPStatus processHeadRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                  const Poco::URI&, const PathSegments&) const override {
        return m_cache.queryCache(request, response, m_port);
    }
    HTTPStatus processPostRequest(const Ornal::Command::HttpRequest&, Ornal::Command::HttpResponse&, const Poco::URI&,
                                  const PathSegments&) const override {
        return Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED;
    }
    HTTPStatus processDeleteRequest(const Ornal::Command::HttpRequest&, Ornal::Command::HttpResponse&,
                                    const Poco::URI&, const PathSegments&) const override {
        return Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED;
    }

private:
    JSONDataCache& m_cache;
    unsigned short m_port;
};

// Index i takes color i % 6 and model i % 3, so a color always comes with the same model: red and
// rose are sedans, blue and ruby estates, green and teal coupes. Each color occurs five times
// among thirty elements. Changing a list shifts the counts the tests expect.
const char* const kColors[] = {"red", "blue", "green", "rose", "ruby", "teal"};
const char* const kModels[] = {"sedan", "estate", "coupe"};

// Holds the same thirty elements twice, in the cache behind a running server and as JSON text for
// the Python reference. A change to the data has to reach both, or the comparison loses its
// meaning.
class JSONDataCacheQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = &ornal_test::LogCapture::install();
        m_schema = servicedb_test::makeSchema("svc", "vehicles",
                                              {{"color", Ornal::DBData::String, false},
                                               {"speed", Ornal::DBData::Integer, false},
                                               {"model", Ornal::DBData::String, false}});
        // The socket is already bound when the fixture is constructed, so the real port is known
        // here. Without it the service would not match the handler's port and its resources would
        // be answered with 404.
        m_schema.service->setPort(m_socket.address().port());
        m_schema.service->setSpec("{\"spec\":true}");
        m_services["svc"] = m_schema.service;
        m_cache.reset(new JSONDataCache(m_services));

        // Thirty elements; every speed occurs once, so sorting by it is total.
        Poco::JSON::Array reference;
        for (int i = 0; i < 30; ++i) {
            std::string uuid;
            ASSERT_TRUE(m_cache->insertXObject("svc", "vehicles", uuid));
            Poco::SharedPtr<XObject> copy = m_cache->selectXObject(uuid, 0);
            const std::string color = kColors[i % 6];
            // 7 and 30 have no common factor, so i * 7 % 30 runs through 0 to 29 without
            // repeating: i = 1 gives 70, i = 5 gives 50.
            const long speed = ((i * 7) % 30) * 10;
            const std::string model = kModels[i % 3];
            set(*copy, "color", Var(color));
            set(*copy, "speed", Var(speed));
            set(*copy, "model", Var(model));
            set(*copy, "name", Var("car-" + std::to_string(i)));
            Poco::JSON::Object::Ptr row(new Poco::JSON::Object);
            // The row needs the id and uri the cache really uses, because free text matches any
            // member: "$q=4%" finds speed 40 but also an id that happens to start with 4.
            row->set("id", uuid);
            row->set("name", "car-" + std::to_string(i));
            row->set("uri", m_schema.pathOf(uuid));
            row->set("color", color);
            row->set("speed", speed);
            row->set("model", model);
            reference.add(row);
            m_uuids.push_back(uuid);
        }
        std::ostringstream text;
        reference.stringify(text);
        m_referenceJson = text.str();

        m_sync.start();
        m_port = m_socket.address().port();
        using Factory =
            ornal_test::PerRequestFactory<ReadHandler, Ornal::Util::MessageSync, JSONDataCache, unsigned short>;
        // The server takes ownership of the factory and the parameters, so neither is deleted
        // here. The cache and the sync object are only referred to.
        m_server.reset(new Poco::Net::HTTPServer(new Factory(m_sync, *m_cache, m_port),
                                                 m_socket, new Poco::Net::HTTPServerParams));
        m_server->start();
    }
    // Breaks off open connections too, so that no request is still being handled when the members
    // the handlers refer to go away.
    void TearDown() override { m_server->stopAll(true); }

    void set(XObject& copy, const std::string& name, const Var& value) {
        // The value goes into the element's slot first, because the cache update is handed the
        // slot and takes the new value from it.
        Poco::SharedPtr<AttributeValue> slot = copy.getValue(name);
        slot->setValue(value, false);
        ASSERT_TRUE(m_cache->updateCacheAttributeValueById(*slot, true)) << name;
    }

    // Puts PORT and ROWS in front of the script, which can use both without defining them. The raw
    // literal leaves the escapes in the JSON for json.loads to read.
    std::string python(const std::string& script) {
        return lumo_test::RunPython("import http.client, json, re\nPORT = " +
                                    std::to_string(m_socket.address().port()) + "\nROWS = json.loads(r'''" +
                                    m_referenceJson + "''')\n" + script);
    }

    ornal_test::LogCapture* m_log = nullptr;
    servicedb_test::Schema m_schema;
    JSONDataCache::ServiceMap m_services;
    std::unique_ptr<JSONDataCache> m_cache;
    std::vector<std::string> m_uuids;
    std::string m_referenceJson;
    Ornal::Util::MessageSync m_sync;
    // Port 0 lets the system choose a free port, so test runs side by side don't collide. Code
    // that needs the number has to ask the socket for it.
    Poco::Net::ServerSocket m_socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
    unsigned short m_port = 0;
    // Declared last and so destroyed first, before the socket, the sync object and the cache it
    // works with.
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// The reference reads the query itself: a search value matches a whole
// value, "%" (or "%25") standing for any run of characters; alternatives are
// separated by ","; free text matches any member; answers are sorted by id
// unless "$sortby" says otherwise, and paged by 25 unless "$limit" says
// otherwise.
const char* const kReference = R"(
from urllib.parse import parse_qsl
def pattern(values):
    alts = [v.strip() for v in values.split(',') if v.strip()]
    parts = []
    for a in alts:
        a = a.replace('%25', '%')
        parts.append('.*'.join(re.escape(p) for p in re.split('%+', a)))
    return re.compile('^(' + '|'.join(parts) + ')$', re.S)
def text(v):
    return json.dumps(v) if not isinstance(v, str) else v
def expected(query):
    rows = list(ROWS)
    sort = [('id', False)]
    offset, limit = 0, 25
    for key, value in parse_qsl(query, keep_blank_values=True):
        if key == '$q':
            p = pattern(value)
            rows = [r for r in rows if any(p.match(text(v)) for v in r.values())]
        elif key == '$sortby':
            sort = [(f.lstrip('-+'), f.startswith('-')) for f in value.split(',')]
        elif key == '$offset':
            offset = int(value)
        elif key == '$limit':
            limit = int(value)
        else:
            p = pattern(value)
            rows = [r for r in rows if key in r and p.match(text(r[key]))]
    for field, descending in reversed(sort):
        rows.sort(key=lambda r: r[field], reverse=descending)
    return [r['id'] for r in rows[offset:offset + limit]]
c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)
def get(path):
    c.request('GET', path)
    r = c.getresponse()
    return r, r.read()
)";

TEST_F(JSONDataCacheQueryTest, ResourceSearchesSortingAndPagingMatchAnIndependentReference) {
    // Some of these must find nothing: "color=re" is only part of a value, "nosuch" is no
    // attribute, and ".*" and "(r" have to be taken literally and not as a regular expression.
    // "color=%e%" matches every color but ruby, 25 elements, which just fills the default page.
    // "$offset=25" leaves the last five, and "$limit=100" returns all thirty.
    const std::vector<std::string> queries = {
        "",
        "color=red",
        "color=r%",
        "color=r%25",
        "color=r%%",
        "color=%e%",
        "color=re",
        "color=red,teal",
        "color=r%&model=sedan",
        "color=r%&speed=2%",
        "$q=blue",
        "$q=blue&$q=red",
        "$q=4%",
        "$q=car-1%&model=coupe",
        "nosuch=x",
        "color=.*",
        "color=(r",
        "$sortby=-speed&$limit=5",
        "$sortby=speed&$offset=3&$limit=4",
        "$offset=25",
        "$limit=100",
        "model=estate&$sortby=-name",
    };
    // The script encodes a bare "%" for the request line without encoding "%25" twice: "r%"
    // becomes "r%25", while "r%25" first becomes "r%2525" and is then turned back. Both spellings
    // reach the server alike, and the reference is given the query as written here.
    std::string script = std::string(kReference) + "for q in " + [&] {
        std::string list = "[";
        for (const auto& q : queries) {
            // Each query is placed between single quotes, so none may contain a single quote or a
            // backslash. Python accepts the comma after the last one.
            list += "'" + q + "',";
        }
        return list + "]";
    }() + R"(:
    r, body = get('/svc/vehicles' + ('?' + q.replace('%', '%25').replace('%2525', '%25') if q else ''))
    answer = json.loads(body)
    got = [e['id'] for e in answer['data']]
    want = expected(q)
    print(q, r.status, 'same' if got == want else 'got %s want %s' % (got, want))
)";
    const std::string output = python(script);
    std::string expected;
    // Every query has to answer 200, also one that finds nothing. On a difference the script
    // prints both id lists in place of "same", so the failure shows what was returned.
    for (const auto& q : queries) {
        expected += q + " 200 same\n";
    }
    EXPECT_EQ(output, expected);
}

TEST_F(JSONDataCacheQueryTest, ElementServiceAndReservedPaths) {
    // Element 0, which has the color red. The search "color=red" would therefore match it and is
    // still refused: searching and sorting apply to lists, not to a single element.
    const std::string& first = m_uuids.front();
    const std::string output = python(std::string(kReference) + "FIRST = '" + first + "'\n" + R"(
r, body = get('/svc/vehicles/' + FIRST)
a = json.loads(body)
print(r.status, len(a['data']), a['data'][0]['id'] == FIRST, a['data'][0]['color'])
for q in ('$q=red', 'color=red', '$sortby=color'):
    r, body = get('/svc/vehicles/' + FIRST + '?' + q)
    print(r.status, json.loads(body)['message'])
r, body = get('/svc/vehicles/6ba7b810-9dad-11d1-80b4-00c04fd430c8')
print(r.status)
r, body = get('/svc/nothing')
print(r.status)
r, body = get('/svc/')
print(r.status, [e['name'] for e in json.loads(body)['data']])
r, body = get('/svc/?$q=x')
a = json.loads(body)
print(r.status, a['code'], a['message'])
r, body = get('/svc/spec')
print(r.status, r.getheader('Content-Type'), body.decode())
r, body = get('/svc/vehicles/id')
print(r.status, r.getheader('Content-Type'), len(body))
r, body = get('/')
print(r.status, [e['name'] for e in json.loads(body)['data']])
)");
    // The search on a service carries two different codes, 400 as the HTTP status and 404 in the
    // body, and both are fixed here. An unknown element and an unknown resource are each a plain
    // 404.
    EXPECT_EQ(output,
              "200 1 True red\n"
              "400 Search is not applicable on Element\n"
              "400 Search is not applicable on Element\n"
              "400 Sortby is not applicable on Element\n"
              "404\n"
              "404\n"
              "200 ['vehicles']\n"
              "400 404 Search is not applicable on Service\n"
              "200 application/json; charset=utf-8 {\"spec\":true}\n"
              "200 text/plain 36\n"
              "200 ['svc']\n");
}

// Root filtering evaluates paging without answering its outcome; a bad
// offset there must not turn the next good resource query into a 400.
TEST_F(JSONDataCacheQueryTest, ABadOffsetIsAnsweredOnceAndDoesNotSpoilLaterQueries) {
    // The order of the paths matters: each "color=red" follows a bad offset and must still find
    // its five elements. The script prints the message of an error or else the number of elements.
    // No element has the model "none", so offset 3 there is a 404, offset 0 an empty page with a
    // paging member, and no offset an empty answer without one.
    const std::string output = python(std::string(kReference) + R"(
for path in ('/svc/vehicles?$offset=-5', '/svc/vehicles?$offset=99', '/svc/vehicles?color=red',
             '/?$offset=-5', '/svc/vehicles?color=red', '/svc/vehicles?model=none&$offset=3',
             '/svc/vehicles?model=none&$offset=0', '/svc/vehicles?model=none'):
    r, body = get(path)
    a = json.loads(body)
    print(r.status, a.get('message', len(a.get('data', []))), 'paging' in a)
)");
    EXPECT_EQ(output,
              "400 offset is invalid with bad request False\n"
              "404 the given offset could not find any element False\n"
              "200 5 False\n"
              "200 0 False\n"
              "200 5 False\n"
              "404 the given offset could not find any element for empty resource False\n"
              "200 0 True\n"
              "200 0 False\n");
}

TEST_F(JSONDataCacheQueryTest, AServiceIsAnsweredOnlyOnItsOwnPort) {
    Ornal::Command::RequestBase resource("/svc/vehicles");
    Ornal::Command::HttpResponse response;
    // The cache is called directly, without the server, since only the port argument matters. Port
    // 1 is not the one the service was given.
    EXPECT_EQ(m_cache->queryCache(resource, response, 1), Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    Ornal::Command::RequestBase root("/");
    Ornal::Command::HttpResponse onOtherPort;
    // The root still answers 200 on a foreign port and merely leaves the service out of the list,
    // whereas the resource above is a 404. Port 0 below turns the port check off and lists the
    // service again.
    EXPECT_EQ(m_cache->queryCache(root, onOtherPort, 1), Poco::Net::HTTPResponse::HTTP_OK);
    EXPECT_EQ(onOtherPort.getJson()->getArray("data")->size(), 0u);
    Ornal::Command::HttpResponse onAnyPort;
    EXPECT_EQ(m_cache->queryCache(root, onAnyPort, 0), Poco::Net::HTTPResponse::HTTP_OK);
    EXPECT_EQ(onAnyPort.getJson()->getArray("data")->size(), 1u);

    const Ornal::JSONDataCache::InitialCacheData rights =
        m_cache->queryCacheInitial(Ornal::Command::UrlPath::SERVICE_ACCESSRIGHTS, "svc", "");
    // A characteristic this call does not support gives an INVALID result and one log line instead
    // of an exception. The 6 in that line is the numeric value of the enumerator, so renumbering
    // the enumeration changes the text.
    EXPECT_EQ(rights.characteristic, Ornal::Command::UrlPath::INVALID);
    EXPECT_EQ(m_log->linesWith("queryCacheInitial unsupported characteristic: 6").size(), 1u);
}

TEST_F(JSONDataCacheQueryTest, IdsWithAttributeValuesNarrowPairByPair) {
    // Start values that show whether a call touched the list.
    std::vector<long> ids{7, 8};
    // Without any pair there is nothing to select by, and the call reports false.
    EXPECT_FALSE(m_cache->selectXObjectIDsWithAttributesOfValues("svc", "vehicles", ids, {}));
    // An attribute the element doesn't have is passed over: the call still reports true, and the
    // list keeps 7 and 8.
    EXPECT_TRUE(m_cache->selectXObjectIDsWithAttributesOfValues("svc", "vehicles", ids, {{"nosuch", Var(1)}}));
    EXPECT_EQ(ids, (std::vector<long>{7, 8}));
    // Five ids come back although the list went in with two, so the ids found replace the given
    // ones and are not limited to them.
    EXPECT_TRUE(m_cache->selectXObjectIDsWithAttributesOfValues(
        "svc", "vehicles", ids, {{"color", Var(std::string("red"))}, {"model", Var(std::string("sedan"))}}));
    // Elements 0, 6, 12, 18, 24 are red; of them 0, 12 and 24 are sedans.
    std::vector<long> expected;
    for (int i : {0, 6, 12, 18, 24}) {
        // An index divisible by 6 is also divisible by 3, so all five red elements pass and five
        // ids are expected.
        if (i % 3 == 0 && i % 6 == 0) {
            expected.push_back(m_schema.element->getXObjectId(m_uuids[i]));
        }
    }
    // Both lists are sorted because the test asks for the same ids, not for a particular order.
    std::sort(ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
}

}  // namespace
