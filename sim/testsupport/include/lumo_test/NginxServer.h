#ifndef LUMO_TEST_NGINXSERVER_H
#define LUMO_TEST_NGINXSERVER_H

// Debian's nginx in the foreground on a free loopback port, with a private
// prefix and configuration under a temporary directory: a real keep-alive
// HTTP/1.1 server (3 requests per connection) for client tests. The test
// gives the server block's locations; every answer defaults to JSON.

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace lumo_test {

class NginxServer {
public:
    NginxServer(const std::string& prefix, std::string locations)
        : m_dir(prefix), m_locations(std::move(locations)) {
        for (int attempt = 0; attempt < 5 && !m_process; ++attempt) {
            m_port = freePort();
            writeConfig();
            m_process = SimProcess::Start({"/usr/sbin/nginx", "-p", m_dir.Path() + "/", "-c",
                                           m_dir.Path() + "/nginx.conf", "-e", m_dir.Path() + "/error.log"});
            if (!WaitFor([&] { return CanConnect("127.0.0.1", m_port) || !m_process->Running(); },
                         std::chrono::seconds(10)) ||
                !m_process->Running()) {
                m_process.reset();  // the port was taken meanwhile: another one
            }
        }
    }
    bool running() const { return m_process != nullptr; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The access log's lines: "<connection> <requests on it> <request line> <status>".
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
             << m_locations << "  }\n}\n";
    }

    TempDirectory m_dir;
    std::string m_locations;
    int m_port = 0;
    std::unique_ptr<SimProcess> m_process;
};

}  // namespace lumo_test

#endif
