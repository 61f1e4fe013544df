// The REST transport against a real keep-alive HTTP server: Debian's nginx
// in the foreground on a free loopback port (the same set-up the session
// tests of the utility library use), answering fixed bodies and closing each
// connection after three requests.

#include "tolm/ConfigManager.h"
#include "tolm/HttpAccess.h"
#include "tolm/TolmException.h"
#include "tolm/XObject.h"

#include "LogCapture.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "tolmutil/PocoHttpSessionFactory.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace tolm {
namespace {

using namespace std::chrono_literals;

class Nginx {
public:
    Nginx() : m_dir("jorrin-nginx") {
        for (int attempt = 0; attempt < 5 && !m_process; ++attempt) {
            m_port = freePort();
            writeConfig();
            m_process = lumo_test::SimProcess::Start({"/usr/sbin/nginx", "-p", m_dir.Path() + "/", "-c",
                                                      m_dir.Path() + "/nginx.conf", "-e", m_dir.Path() + "/error.log"});
            if (!lumo_test::WaitFor(
                    [&] { return lumo_test::CanConnect("127.0.0.1", m_port) || !m_process->Running(); }, 10s) ||
                !m_process->Running()) {
                m_process.reset();  // the port was taken meanwhile: another one
            }
        }
    }
    bool running() const { return m_process != nullptr; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // "<connection> <request on it> <request line> <status>" per request.
    std::vector<std::string> accessLog() const {
        std::ifstream in(m_dir.Path() + "/access.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    static int freePort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        return ntohs(address.sin_port);
    }
    void writeConfig() {
        std::ofstream conf(m_dir.Path() + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid nginx.pid;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  log_format conn '$connection $connection_requests \"$request\" $status';\n"
             << "  access_log access.log conn;\n"
             << "  client_body_temp_path tmp_body; proxy_temp_path tmp_proxy; fastcgi_temp_path tmp_fcgi;\n"
             << "  uwsgi_temp_path tmp_uwsgi; scgi_temp_path tmp_scgi;\n"
             << "  keepalive_requests 3;\n  keepalive_timeout 30s;\n  server_tokens off;\n"
             << "  server {\n    listen 127.0.0.1:" << m_port << ";\n    default_type application/json;\n"
             << "    location = /tolm/svc/res/ { return 200 "
             << "'{\"data\":[{\"id\":\"a\",\"name\":\"x\"}],\"paging\":{\"total\":1,\"limit\":25},\"status\":\"OK\"}'; }\n"
             << "    location = /tolm/svc/res/42 { return 204; }\n"
             << "    location = /tolm/new/res/ { add_header Location /tolm/new/res/7 always;"
             << " return 201 '{\"status\":\"created\"}'; }\n"
             << "  }\n}\n";
    }

    lumo_test::TempDirectory m_dir;
    int m_port = 0;
    std::unique_ptr<lumo_test::SimProcess> m_process;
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

    // A successful DELETE answered 204: the session reports statuses outside
    // its list as 0, which the access records unchanged.
    XObjectDescriptor element("svc", "res");
    element.setId("42");
    auto deleted = std::make_shared<TolmResponse>();
    access->deleteElement(element, deleted);
    EXPECT_EQ(deleted->getStatusCode(), 0);

    const auto log = nginx.accessLog();
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0].substr(log[0].find(' ') + 1), "1 \"GET /tolm/svc/res/ HTTP/1.1\" 200");
    EXPECT_EQ(log[7].substr(log[7].find(' ') + 1), "2 \"POST /tolm/new/res/ HTTP/1.1\" 201");
    EXPECT_EQ(log[8].substr(log[8].find(' ') + 1), "3 \"DELETE /tolm/svc/res/42 HTTP/1.1\" 204");
}

}  // namespace
}  // namespace tolm
