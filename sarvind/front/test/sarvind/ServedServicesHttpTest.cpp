// The served services' front door and resource handlers, through a real HTTP
// server on loopback and Python's http.client: service and version checks,
// every authentication refusal, and the answers of the three services. The
// cache controller behind them is a test double.

#include "sarvind/RefreshTokenMgmtHandler.h"
#include "sarvind/SVNDAuthenticator.h"
#include "sarvind/SVNDFactoryResetHandler.h"
#include "sarvind/SVNDRequestHandler.h"
#include "sarvind/ketral/RequestHandlerFactory.h"

#include "MockCacheAccess.h"

#include "Ornal/DBData/SarvindCollection.h"
#include "support/CoreTestSupport.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Net/HTTPServerFactory.h"
#include "Ornal/Util/MessageSync.h"
#include "OEMInterface/OEMDispatcher.h"
#include "OEMInterface/OEMHostInterface.h"
#include "permwell_if/Permwell.h"
#include "permwell_if/testing.h"

#include <Poco/JSON/Parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Each test runs against its own server: SetUp writes a policy file for this process's uid, puts
// the authenticator and the three handlers into the process-wide locator, and starts the worker
// and then the server. A test sets expectations on the shared mock cache, then calls Send, which
// runs a Python client and splits its output into an Answer. TearDown stops the server before the
// worker and empties the locator, because the next test registers the same types again.
const std::string kUser = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// The part up to the first dot must equal the prefix in mAuthenticator's config, and the rest must
// be a name bound in SetUp's policy. Here that is app.0001, which may ask for oid.v, oid.p and
// FactoryReset.
const std::string kApp = "SVND_ZEPH.app.0001";
// The rest, vsk.0042, equals the second value of mAuthenticator's config. The policy binds it but
// gives it no allow line, so a factory reset from it is refused with 403.
const std::string kOnline = "SVND_ZEPH.vsk.0042";

// Listens on an ephemeral loopback port instead of the service's own.
class EphemeralServer : public Ornal::Net::HTTPServerFactory {
public:
    using HTTPServerFactory::HTTPServerFactory;
    // Stays 0 until startup has created the socket, so it must not be read before that.
    unsigned short port() const { return mPort; }

protected:
    // Drops the port it is asked for and passes 0, which lets the system pick a free one, so test
    // runs on one machine don't collide.
    Poco::Net::ServerSocket* createServerSocket(const std::string& host, unsigned short) override {
        Poco::Net::ServerSocket* socket = HTTPServerFactory::createServerSocket(host, 0);
        if (socket != nullptr) {
            // Port 0 is just a request; the real number is known once the socket is bound, so it
            // is read back from the socket. Without a socket mPort keeps its 0 and SetUp's check
            // fails.
            mPort = socket->address().port();
        }
        return socket;
    }

private:
    unsigned short mPort = 0;
};

// The host's answer to the client-data request of a new connection: an
// internal client.
void AnswerClientData(void const*, unsigned int requestType, void const*, void* response) {
    // Other request types leave the response untouched, since its layout depends on the type and
    // the cast below fits this one.
    if (requestType == ORNAL_REQ_GET_CLIENT_DATA && response != nullptr) {
        static_cast<Ornal_Ifc_ClientData_t*>(response)->clientType = 1;
        static_cast<Ornal_Ifc_ClientData_t*>(response)->clientValue = 1;
    }
}

// Status 0 is what remains when Send could not read an answer, and it matches no expected status.
struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
    // Parses the body afresh at each call and throws if it is not a JSON object. Tests therefore
    // check the status first, or skip this call where a plain default body may come back.
    Poco::JSON::Object::Ptr json() const {
        Poco::JSON::Parser parser;
        return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
    }
};

// Builds one element as the cache would return it. The id is the same for every OID; an empty
// token stands for one that is not cached.
Poco::JSON::Object::Ptr TokenElement(const std::string& oid, const std::string& token) {
    Poco::JSON::Object::Ptr element = new Poco::JSON::Object();
    element->set("id", "3b0c1a7e-0000-4000-8000-000000000001");
    element->set("uri", "/tokenmanagement/accessTokens/3b0c1a7e-0000-4000-8000-000000000001");
    element->set("name", oid);
    element->set("token", token);
    return element;
}

class ServedServicesHttpTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_FALSE(mDirectory.Path().empty());
        // A client process started by this test inherits its uid, so binding the names to that uid
        // makes the Python client their rightful peer.
        const std::string uid = std::to_string(getuid());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is put to use. The gaps in the policy matter as much as its lines: app.0002 is
        // allowed oid.v but bound to nobody, and no line allows oid.x.
        std::ofstream(mDirectory.Path() + "/policy")
            << "bind app.0001 " << uid << "\nbind vsk.0042 " << uid << "\n"
            << "allow app.0001 oid.v\nallow app.0001 oid.p\nallow app.0002 oid.v\nallow app.0001 FactoryReset\n";
        permwell_if::testing::SetPolicyFile(mDirectory.Path() + "/policy");

        // The cast to a plain pointer hides the signature from the compiler, so a change to
        // AnswerClientData's parameters must be matched by hand to what the dispatcher calls.
        ASSERT_EQ(mDispatcher->registerCallback(ORNAL_CB_SYNC_REQUEST, this,
                                                reinterpret_cast<void const*>(&AnswerClientData)),
                  0);
        Register<OEMInterface::OEMDispatcher>(mDispatcher);
        mCollection.initialise();
        // All three handlers get the same mock, so an expectation on it counts calls from
        // whichever handler a request reaches.
        mRequestHandler->SetCallbacks(mCache);
        mRtmHandler->SetCallbacks(mCache);
        mResetHandler->SetCallbacks(mCache);
        // The key is the interface type, not the concrete class; TearDown has to erase under the
        // same key.
        Register<SVNDAuthenticatorIf>(mAuthenticator);
        Register<SVNDRequestHandler>(mRequestHandler);
        Register<RefreshTokenMgmtHandler>(mRtmHandler);
        Register<SVNDFactoryResetHandler>(mResetHandler);

        // Defaults for tests that say nothing else; an EXPECT_CALL with its own action takes
        // precedence. With them a request for oid.v finds the token "tok-oid.v".
        ON_CALL(*mCache, HasOid(_, _)).WillByDefault(Return(kSuccess));
        ON_CALL(*mCache, GetTokenStatus(_)).WillByDefault(Return(TokenStatus{200, ""}));
        ON_CALL(*mCache, GetTokenData(_, _)).WillByDefault([](const std::string&, const std::string& oid) {
            return TokenElement(oid, "tok-" + oid);
        });

        // Started ahead of the server, so that the first request already finds the worker running.
        mWorker.start();
        Ornal::Net::HTTPServerFactory::Parameter parameter;
        parameter.name = "tokenmanagement";
        parameter.localhostOnly = true;
        mServer = std::make_unique<EphemeralServer>(
            parameter, new ketral::RequestHandlerFactory(mWorker, mCollection.getServices()));
        ASSERT_TRUE(mServer->startup());
        ASSERT_NE(mServer->port(), 0);
    }

    void TearDown() override {
        mServer->shutdown();
        mServer.reset();
        mWorker.stop();
        ServiceLocator* locator = ApplicationServices::getLocator();
        // ClientConnectionManager is not registered by SetUp, but it is cleared too, so that one
        // left from serving requests does not carry over to the next test.
        for (const std::type_info* type :
             {&typeid(SVNDAuthenticatorIf), &typeid(SVNDRequestHandler), &typeid(RefreshTokenMgmtHandler),
              &typeid(SVNDFactoryResetHandler), &typeid(Ornal::Net::ClientConnectionManager),
              &typeid(OEMInterface::OEMDispatcher)}) {
            // Repeats until erase reports nothing more under this type.
            while (locator->erase(type)) {
            }
        }
        // The policy set by SetUp lies in mDirectory, which goes away with the fixture, so the
        // path is put back to the default.
        permwell_if::testing::SetPolicyFile(permwell_if::kPolicyFile);
        LoggedTest::TearDown();
    }

    template <class T, class Object>
    void Register(const Poco::SharedPtr<Object>& object) {
        // Converts to a pointer to T before wrapping it, because a Poco::Any gives its value back
        // just under the exact type it was stored with. The converted pointer shares ownership
        // with the caller's.
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(T), Poco::Any(Poco::SharedPtr<T>(object))));
    }

    // One request on a fresh connection; swid empty sends no "X-SWID".
    Answer Send(const std::string& method, const std::string& path, const std::string& swid,
                const std::string& body = "", const std::string& accept = "") {
        // Builds the text of a Python dict. Python accepts the trailing commas, and with no
        // headers at all the result is "{}".
        std::string headers = "{";
        if (!swid.empty()) {
            headers += "'X-SWID': '" + swid + "',";
        }
        if (!accept.empty()) {
            headers += "'Accept': '" + accept + "',";
        }
        if (!body.empty()) {
            headers += "'Content-Type': 'application/json',";
        }
        headers += "}";
        // The arguments are pasted in unescaped: method, path and header values must hold no
        // single quote, while the triple quotes let a JSON body keep its double quotes. The script
        // prints the status, the content type (an empty line if there is none) and then the body.
        const std::string script =
            "import http.client, sys\n"
            "c = http.client.HTTPConnection('::1', " + std::to_string(mServer->port()) + ", timeout=30)\n"
            "c.request('" + method + "', '" + path + "', body=" + (body.empty() ? "None" : "'''" + body + "'''") +
            ", headers=" + headers + ")\n"
            "r = c.getresponse()\n"
            "sys.stdout.write(str(r.status) + '\\n' + (r.getheader('Content-Type') or '') + '\\n' + r.read().decode())\n";
        const std::string output = lumo_test::RunPython(script);
        Answer answer;
        const size_t first = output.find('\n');
        // If the first search found nothing, first + 1 wraps round to 0 and this search finds
        // nothing either, so both cases end in the branch below.
        const size_t second = output.find('\n', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            ADD_FAILURE() << "no answer: " << output;
            return answer;
        }
        answer.status = std::stoi(output.substr(0, first));
        // For "200\napplication/json\n{}" first is 3 and second is 20, so 16 characters are taken
        // from position 4. What follows the second line break is the body, line breaks included.
        answer.contentType = output.substr(first + 1, second - first - 1);
        answer.body = output.substr(second + 1);
        return answer;
    }

    lumo_test::TempDirectory mDirectory{"served"};
    Poco::SharedPtr<OEMInterface::OEMDispatcher> mDispatcher = new OEMInterface::OEMDispatcher();
    Ornal::DBData::SarvindCollection mCollection;
    std::shared_ptr<NiceMock<MockCacheAccess>> mCache = std::make_shared<NiceMock<MockCacheAccess>>();
    Poco::SharedPtr<SVNDAuthenticator> mAuthenticator =
        new SVNDAuthenticator(SVNDAuthenticator::AuthenticatorConfig{"SVND_ZEPH.", "vsk.0042"});
    Poco::SharedPtr<SVNDRequestHandler> mRequestHandler = new SVNDRequestHandler();
    Poco::SharedPtr<RefreshTokenMgmtHandler> mRtmHandler = new RefreshTokenMgmtHandler();
    Poco::SharedPtr<SVNDFactoryResetHandler> mResetHandler = new SVNDFactoryResetHandler();
    Ornal::Util::MessageSync mWorker;
    std::unique_ptr<EphemeralServer> mServer;
};

TEST_F(ServedServicesHttpTest, CachedAccessTokenIsAnsweredToTheBoundAndAllowedClient) {
    const Answer answer = Send("GET", "/tokenmanagement/accessTokens?name=oid.v", kApp);
    // Fatal on purpose: after another status the body may lack what the next lines read.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Poco::JSON::Object::Ptr json = answer.json();
    EXPECT_EQ(json->getValue<std::string>("status"), "ok");
    EXPECT_EQ(json->getArray("data")->getObject(0)->getValue<std::string>("token"), "tok-oid.v");
}

// Each GET of a token is read on its own connection's thread: two of them
// are inside the cache at once, where one behind the other would keep the
// second out until the first gave up.
TEST_F(ServedServicesHttpTest, GetsOfCachedTokensAreServedSideBySide) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    EXPECT_CALL(*mCache, GetTokenData("accessTokens", "oid.v"))
        .Times(2)
        .WillRepeatedly([&](const std::string&, const std::string& oid) {
            std::unique_lock<std::mutex> lock(mutex);
            ++inside;
            changed.notify_all();
            // Waiting gives up the mutex, so the second call can get in and raise the count to 2.
            // The count never drops, so a call that comes late passes at once. If the calls ran
            // one after the other, the first would time out and return an empty token, which the
            // check below rejects.
            const bool together = changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= 2; });
            return TokenElement(oid, together ? "tok-" + oid : "");
        });
    std::vector<Answer> answers(2);
    std::vector<std::thread> clients;
    for (Answer& answer : answers) {
        // Each thread writes its own element, and the vector is not resized while they run, so the
        // references stay valid.
        clients.emplace_back([&] { answer = Send("GET", "/tokenmanagement/accessTokens?name=oid.v", kApp); });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (const Answer& answer : answers) {
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.json()->getArray("data")->getObject(0)->getValue<std::string>("token"), "tok-oid.v");
    }
}

TEST_F(ServedServicesHttpTest, EveryAuthenticationRefusalIsAnsweredWithoutAToken) {
    struct Case {
        const char* what;
        std::string swid;
        std::string oid;
        int status;
        std::string message;
    };
    // Each row departs in one point from a request that would be answered with 200. A missing
    // identity gives 400; an identity that is present but not accepted gives 403.
    const std::vector<Case> cases = {
        {"no X-SWID", "", "oid.v", 400, "HTTP400 - Bad Request"},
        {"wrong prefix", "OTHER.app.0001", "oid.v", 403, "HTTP403 - Client is not authorized to request token oid.v"},
        {"FQN not bound to the peer", "SVND_ZEPH.app.0002", "oid.v", 403,
         "HTTP403 - Client is not authorized to request token oid.v"},
        {"OID not allowed", kApp, "oid.x", 403, "HTTP403 - Client is not authorized to request token oid.x"},
    };
    // Set before the loop, so a refusal that still read a token from the cache would fail the test
    // even if its answer looked right.
    EXPECT_CALL(*mCache, GetTokenData(_, _)).Times(0);
    for (const Case& c : cases) {
        const Answer answer = Send("GET", "/tokenmanagement/accessTokens?name=" + c.oid, c.swid);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.json()->getValue<std::string>("message"), c.message) << c.what;
        EXPECT_EQ(answer.json()->getValue<int>("code"), c.status) << c.what;
    }
}

TEST_F(ServedServicesHttpTest, MissingTokenIsRequestedAndAnsweredWithAnEmptyElement) {
    EXPECT_CALL(*mCache, GetTokenData("accessTokens", "oid.v")).WillOnce(Return(TokenElement("oid.v", "")));
    // An access token belongs to no user, hence the empty second argument. Result 0 means the
    // request was taken, and the client gets 200 with the empty element.
    EXPECT_CALL(*mCache, RequestToken("oid.v", "")).WillOnce(Return(RequestResult{0, ""}));
    const Answer answer = Send("GET", "/tokenmanagement/accessTokens?name=oid.v", kApp);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json()->getArray("data")->getObject(0)->getValue<std::string>("token"), "");

    EXPECT_CALL(*mCache, GetTokenData("userTokens", "oid.p")).WillOnce(Return(TokenElement("oid.p", "")));
    EXPECT_CALL(*mCache, HasUser(kUser)).WillOnce(Return(kSuccess));
    EXPECT_CALL(*mCache, GetActiveUser()).WillOnce(Return(kUser));
    // For a user token the ssoid must be known and be the active user, and it is passed on with
    // the request. Here kNoRefreshToken turns the empty element into a 503.
    EXPECT_CALL(*mCache, RequestToken("oid.p", kUser)).WillOnce(Return(RequestResult{kNoRefreshToken, ""}));
    const Answer expired = Send("GET", "/tokenmanagement/userTokens?ssoid=" + kUser + "&name=oid.p", kApp);
    EXPECT_EQ(expired.status, 503);
    EXPECT_EQ(expired.json()->getValue<std::string>("message"), "HTTP503 - User has expired and must re-login");
}

TEST_F(ServedServicesHttpTest, TokenRequestsAreCheckedBeforeTheCacheIsAsked) {
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        int status;
        std::string message;  // empty: the framework's default body
    };
    // Every row is sent as kApp, a bound client, so the refusals come from the form of the request
    // and not from who sends it.
    const std::vector<Case> cases = {
        {"comma in the OID", "GET", "/tokenmanagement/accessTokens?name=a,b", 400, "HTTP400 - Bad Request"},
        {"second parameter", "GET", "/tokenmanagement/accessTokens?name=oid.v&x=1", 400, "HTTP400 - Bad Request"},
        {"no query", "GET", "/tokenmanagement/accessTokens", 403,
         "HTTP403 - Client is not authorized to request all tokens"},
        {"GET on an element", "GET", "/tokenmanagement/accessTokens/3b0c1a7e-0000-4000-8000-000000000001?name=x",
         403, ""},
        {"DELETE without query", "DELETE", "/tokenmanagement/accessTokens/3b0c1a7e-0000-4000-8000-000000000001", 403,
         "HTTP403 - Forbidden delete operation"},
        {"DELETE with another query", "DELETE",
         "/tokenmanagement/accessTokens/3b0c1a7e-0000-4000-8000-000000000001?$fields=name", 400,
         "HTTP400 - Bad Request"},
        {"no path", "GET", "/", 403, ""},
        {"service only", "GET", "/tokenmanagement", 403, "HTTP403 - Request is not allowed"},
        {"unknown service", "GET", "/other/x", 404, ""},
        {"POST on tokens", "POST", "/tokenmanagement/userTokens", 403, "HTTP403 - Request is not allowed"},
        {"DELETE on resets", "DELETE", "/FactoryReset/resets", 403, "HTTP403 - Request is not allowed"},
    };
    EXPECT_CALL(*mCache, GetTokenData(_, _)).Times(0);
    for (const Case& c : cases) {
        const Answer answer = Send(c.method, c.path, kApp);
        EXPECT_EQ(answer.status, c.status) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(answer.json()->getValue<std::string>("message"), c.message) << c.what;
        }
    }
    // An unknown path gives 403 for HEAD, where GET on an unknown service gives 404. A HEAD
    // response has no body, so the status is all there is to compare.
    EXPECT_EQ(Send("HEAD", "/nothing/here", kApp).status, 403);
}

TEST_F(ServedServicesHttpTest, ApiVersionMustMatchTheService) {
    EXPECT_EQ(Send("GET", "/tokenmanagement/accessTokens?name=oid.v", kApp, "",
                   "application/vnd.ornal.v1.4.0+json").status,
              200);
    // One version differs from 1.4.0 in the last number and one in the middle number; both must be
    // refused.
    for (const char* version : {"1.4.1", "1.5.0"}) {
        const Answer answer = Send("GET", "/tokenmanagement/accessTokens?name=oid.v", kApp, "",
                                   std::string("application/vnd.ornal.v") + version + "+json");
        EXPECT_EQ(answer.status, 404) << version;
        EXPECT_EQ(answer.contentType, "text/plain") << version;
        // Compared as text, so the order of the keys counts too.
        EXPECT_EQ(answer.body, "{\"type\":\"error\",\"code\":404,\"message\":\"Requested version not implemented\"}");
    }
}

TEST_F(ServedServicesHttpTest, DeleteOfATokenIsAuthorisedAndLimited) {
    const std::string path = "/tokenmanagement/accessTokens/3b0c1a7e-0000-4000-8000-000000000001?$fields=token";
    ON_CALL(*mCache, GetOidForUuid("accessTokens", "3b0c1a7e-0000-4000-8000-000000000001"))
        .WillByDefault(Return("oid.v"));
    // The two actions are used up in order: the first DELETE is allowed, the second refused.
    // DeleteToken is expected once, so the limited request must not reach it.
    EXPECT_CALL(*mCache, IsDeleteAllowed("oid.v")).WillOnce(Return(true)).WillOnce(Return(false));
    EXPECT_CALL(*mCache, DeleteToken("accessTokens", "3b0c1a7e-0000-4000-8000-000000000001"))
        .WillOnce(Return(kSuccess));
    EXPECT_EQ(Send("DELETE", path, kApp).status, 200);
    const Answer limited = Send("DELETE", path, kApp);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.json()->getValue<std::string>("message"), "HTTP429 - Too many requests to delete token oid.v");

    // This id matches no ON_CALL above, so the mock returns an empty OID and the answer is 404. It
    // must come before IsDeleteAllowed, whose two calls are used up.
    const Answer unknown =
        Send("DELETE", "/tokenmanagement/accessTokens/3b0c1a7e-0000-4000-8000-00000000ffff?$fields=token", kApp);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json()->getValue<std::string>("message"),
              "HTTP404 - Token with ID 3b0c1a7e-0000-4000-8000-00000000ffff not found");
}

TEST_F(ServedServicesHttpTest, RefreshTokenManagementServesOnlyTheOnlineClient) {
    // Returns true without adding anything, so the answer must hold an empty array. The single
    // expected call also means that the refused client below must not reach the cache.
    EXPECT_CALL(*mCache, GetAllRtmObjects(_)).WillOnce(Return(true));
    const Answer list = Send("GET", "/RefreshTokenManagement/refreshTokenMetadata", kOnline);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.json()->getArray("data")->size(), 0u);

    const Answer refused = Send("GET", "/RefreshTokenManagement/refreshTokenMetadata", kApp);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()->getValue<std::string>("status"), "error");

    const std::string body = "{\"ssoid\": \"" + kUser + "\", \"token\": \"identity-secret\"}";
    const Answer postRefused = Send("POST", "/RefreshTokenManagement/identityTokens", kApp, body);
    EXPECT_EQ(postRefused.status, 403);
    // A refused POST is answered in another shape than the refused GET above: it has a "uri" and
    // no "status".
    EXPECT_TRUE(postRefused.json()->has("uri"));
    EXPECT_FALSE(postRefused.json()->has("status"));

    EXPECT_CALL(*mCache, RequestRefreshToken(kUser, "identity-secret")).WillOnce(Return(RequestResult{0, ""}));
    EXPECT_EQ(Send("POST", "/RefreshTokenManagement/identityTokens", kOnline, body).status, 201);
    // The closing brace is missing, so the body cannot be parsed and gives 403; the next request
    // is well formed but has an empty ssoid and gives 400. Neither may reach RequestRefreshToken,
    // which is expected once.
    EXPECT_EQ(Send("POST", "/RefreshTokenManagement/identityTokens", kOnline, "{\"token\": \"identity-secret\"").status,
              403);
    EXPECT_EQ(Send("POST", "/RefreshTokenManagement/identityTokens", kOnline,
                   "{\"ssoid\": \"\", \"token\": \"identity-secret\"}")
                  .status,
              400);
    EXPECT_EQ(Send("GET", "/RefreshTokenManagement/identityTokens", kOnline).status, 403);
    // The identity token never reaches the log, not even from a malformed body.
    EXPECT_EQ(CountContaining("identity-secret"), 0);
}

TEST_F(ServedServicesHttpTest, FactoryResetNeedsAnAuthorisedClientAndATrueFlag) {
    // Exactly two of the six requests below may get here: the string "true" and the boolean true.
    // The first result gives 202, the second 500.
    EXPECT_CALL(*mCache, HandleFactoryReset()).WillOnce(Return(true)).WillOnce(Return(false));
    EXPECT_EQ(Send("POST", "/FactoryReset/resets", "", "{\"isFactoryDefault\": true}").status, 400);
    EXPECT_EQ(Send("POST", "/FactoryReset/resets", kOnline, "{\"isFactoryDefault\": true}").status, 403);
    EXPECT_EQ(Send("POST", "/FactoryReset/resets", kApp, "{\"isFactoryDefault\": \"FALSE\"}").status, 403);
    EXPECT_EQ(Send("POST", "/FactoryReset/resets", kApp, "{\"isFactoryDefault\": 0}").status, 403);
    EXPECT_EQ(Send("POST", "/FactoryReset/resets", kApp, "{\"isFactoryDefault\": \"true\"}").status, 202);
    EXPECT_EQ(Send("POST", "/FactoryReset/resets", kApp, "{\"isFactoryDefault\": true}").status, 500);

    // The cache fills the element it is handed; the pointer is copied but the object is shared, so
    // the handler sees both values.
    EXPECT_CALL(*mCache, GetFactoryResetData(_)).WillOnce([](Poco::JSON::Object::Ptr element) {
        element->set("name", "Sarvind");
        element->set("isFactoryDefault", false);
        return true;
    });
    // Sent without an X-SWID and still answered with 200: reading the state needs no identity,
    // unlike the POST.
    const Answer state = Send("GET", "/FactoryReset/resets", "");
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.json()->getArray("data")->getObject(0)->getValue<std::string>("name"), "Sarvind");
}

}  // namespace
}  // namespace sarvind
