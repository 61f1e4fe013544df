// The REST transport against a real keep-alive HTTP server: Debian's nginx
// in the foreground on a free loopback port (the same set-up the session
// tests of the utility library use), answering fixed bodies and closing each
// connection after three requests.

#include "tolm/ConfigManager.h"
#include "tolm/HttpAccess.h"
#include "tolm/TolmException.h"
#include "tolm/XObject.h"

#include "LogCapture.h"

#include "lumo_test/NginxServer.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "tolmutil/PocoHttpSessionFactory.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

namespace tolm {
namespace {

using namespace std::chrono_literals;

// nginx with the answers the access tests read.
class Nginx : public lumo_test::NginxServer {
public:
    Nginx()
        : lumo_test::NginxServer(
              "jorrin-nginx",
              "    location = /tolm/svc/res/ { return 200 "
              "'{\"data\":[{\"id\":\"a\",\"name\":\"x\"}],\"paging\":{\"total\":1,\"limit\":25},\"status\":\"OK\"}'; }\n"
              "    location = /tolm/svc/res/42 { return 204; }\n"
              "    location = /tolm/new/res/ { add_header Location /tolm/new/res/7 always;"
              " return 201 '{\"status\":\"created\"}'; }\n") {}
};

std::unique_ptr<IXObject> makeGeneric(std::shared_ptr<tolmutil::JsonObject> json) {
    return std::make_unique<XObject<XObjectDescriptor>>(json);
}

TEST(HttpAccessNginxTest, ReadsCreatesAndDeletesOverARealKeepAliveServer) {
    Nginx nginx;
    ASSERT_TRUE(nginx.running());
    auto config = std::make_shared<ConfigManager>();
    config->getDefaultConfig().serverBaseUri.setValue(nginx.base());
    config->getDefaultConfig().serverBasePath.setValue("/tolm/");
    HttpAccessFactory factory(std::make_shared<tolmutil::PocoHttpSessionFactory>());
    auto access = factory.createTpAccess("svc", config, std::make_shared<test::LogCapture>());

    // Seven reads at three per connection: nginx closes after each third
    // answer and the session opens the next connection by itself.
    for (int i = 0; i < 7; ++i) {
        auto response = std::make_shared<TolmResponse>();
        auto first = access->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), response);
        ASSERT_TRUE(first) << i;
        EXPECT_EQ(first->getId().getValue(), "a");
        EXPECT_EQ(response->getStatusCode(), 200);
        EXPECT_EQ(*response->getStatus(), "OK");
        EXPECT_EQ(response->getPaging()->totalPages.getValue(), 1);
    }
    auto created = std::make_shared<TolmResponse>();
    XObjectDescriptor fresh("new", "res");
    fresh.setName("n");
    std::string location;
    access->createElement(fresh,
                          [&](const std::string& at) {
                              location = at;
                              return nullptr;
                          },
                          created);
    EXPECT_EQ(location, "/tolm/new/res/7");
    EXPECT_EQ(created->getStatusCode(), 201);

    // A successful DELETE answered 204 reads as 204, not as "no answer".
    XObjectDescriptor element("svc", "res");
    element.setId("42");
    auto deleted = std::make_shared<TolmResponse>();
    access->deleteElement(element, deleted);
    EXPECT_EQ(deleted->getStatusCode(), 204);

    // nginx writes a request's line once its answer has left.
    std::vector<std::string> log;
    EXPECT_TRUE(lumo_test::WaitFor(
        [&] {
            log = nginx.accessLog();
            return log.size() >= 9u;
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0].substr(log[0].find(' ') + 1), "1 \"GET /tolm/svc/res/ HTTP/1.1\" 200");
    EXPECT_EQ(log[7].substr(log[7].find(' ') + 1), "2 \"POST /tolm/new/res/ HTTP/1.1\" 201");
    EXPECT_EQ(log[8].substr(log[8].find(' ') + 1), "3 \"DELETE /tolm/svc/res/42 HTTP/1.1\" 204");
}

}  // namespace
}  // namespace tolm
