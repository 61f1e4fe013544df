// The registry simulator itself, checked with curl as an independent HTTP
// client: the protocol table (PUT, DELETE, GET, HEAD over HTTP/1.0) and the
// faults it can play (down, lost entries, scripted answers, no Location,
// slow, refusing).

#include "Ornal/RegistrySimTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

namespace {

// Each test gets its own simulator and reads its port from it, so no port number is fixed here.
class ServiceRegistrySimTest : public ::testing::Test {
protected:
    // The single quotes keep the shell from interpreting the brackets, question marks and
    // ampersands of the address.
    std::string url(const std::string& path) const { return "'http://[::1]:" + std::to_string(m_registry.port()) + path + "'"; }

    // curl's output (headers with -i or -I) and its exit code.
    std::string curl(const std::string& arguments, int* exitCode = nullptr) const {
        // Stays -1 unless the command reports a status. The exit code is taken out of it only
        // after a normal exit; a curl ended by a signal also gives -1.
        int status = -1;
        // The caller's arguments come after the 20 second limit because curl takes the last value
        // of a repeated option, so a test can set a shorter one. Error output is dropped to leave
        // only the answer.
        const std::string out = lumo_test::RunCommand("curl -s --max-time 20 " + arguments + " 2>/dev/null", &status);
        if (exitCode != nullptr) {
            *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return out;
    }

    // The header makes curl send the body in chunks instead of with a Content-Length. The body
    // stands in single quotes, so it must not contain one itself.
    std::string put(const std::string& name, const std::string& body) const {
        return curl("-i -X PUT -H 'Transfer-Encoding: chunked' --data-binary '" + body + "' " + url("/" + name));
    }

    // The id of "Location: /<id>".
    static std::string locationOf(const std::string& answer) {
        // The leading line break ties the match to the start of a header line, and the slash is
        // left out of the result: "Location: /abc" gives "abc". Without such a header the result
        // is empty.
        const std::string header = "\r\nLocation: /";
        const auto start = answer.find(header);
        if (start == std::string::npos) {
            return "";
        }
        const auto from = start + header.size();
        return answer.substr(from, answer.find("\r\n", from) - from);
    }

    ornal_test::RegistrySim m_registry;
};

TEST_F(ServiceRegistrySimTest, RegistersListsChecksAndRemovesServices) {
    const std::string answer = put("token%20management", R"({"name": "token management", "port": 29777})");
    EXPECT_EQ(0u, answer.find("HTTP/1.1 201 Created\r\n")) << answer;
    const std::string id = locationOf(answer);
    // A UUID as text has 36 characters, 32 hex digits and 4 hyphens. The check also catches a
    // missing Location before the id is used in later addresses.
    ASSERT_EQ(36u, id.size()) << answer;
    EXPECT_NE(std::string::npos, answer.find("\"uri\": \"/" + id + "\""));
    const auto request = m_registry.requests()->getObject(0);
    EXPECT_TRUE(request->getValue<bool>("chunked"));
    // The simulator records both forms: the path is decoded, the target is as it was sent.
    EXPECT_EQ("/token management", request->getValue<std::string>("path"));
    EXPECT_EQ("/token%20management", request->getValue<std::string>("target"));

    put("other", R"({"name": "other", "port": 1})");
    EXPECT_NE(std::string::npos, curl(url("/")).find("\"id\": \"" + id + "\""));
    const std::string named = curl(url("/?name=token%20management"));
    EXPECT_NE(std::string::npos, named.find(id));
    EXPECT_EQ(std::string::npos, named.find("\"other\""));
    EXPECT_EQ("{\"data\": []}", curl(url("/?name=nobody")));

    const std::string head = curl("-I --http1.0 " + url("/"));
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("Connection: close\r\n"));
    // Index 5 follows two PUTs and three GETs; the HEAD just sent is the sixth request.
    EXPECT_EQ("HTTP/1.0", m_registry.requests()->getObject(5)->getValue<std::string>("version"));
    EXPECT_EQ(0u, curl("-I --http1.0 " + url("/" + id)).find("HTTP/1.1 200"));

    // With the body discarded, curl prints the status code alone. The second DELETE of the same id
    // must get a 404, which shows that the first one took the entry out.
    EXPECT_EQ("200", curl("-o /dev/null -w '%{http_code}' -X DELETE " + url("/" + id)));
    EXPECT_EQ("404", curl("-o /dev/null -w '%{http_code}' -X DELETE " + url("/" + id)));
    EXPECT_EQ(0u, curl("-I --http1.0 " + url("/" + id)).find("HTTP/1.1 404"));
    EXPECT_EQ("400", curl("-o /dev/null -w '%{http_code}' -X PUT --data-binary 'no json' " + url("/x")));
}

TEST_F(ServiceRegistrySimTest, PlaysTheRegistrysFaults) {
    const std::string id = locationOf(put("svc", R"({"name": "svc"})"));
    // The status set here is the answer for an entry that exists; once the entries are cleared,
    // the same request gives 404 again.
    m_registry.headFound(307);
    EXPECT_EQ(0u, curl("-I --http1.0 " + url("/" + id)).find("HTTP/1.1 307"));
    m_registry.clear();
    EXPECT_EQ(0u, curl("-I --http1.0 " + url("/" + id)).find("HTTP/1.1 404")) << "entries lost";

    // The argument is JSON text: null leaves the header out, while a quoted string is used as the
    // pattern for it.
    m_registry.location("null");
    EXPECT_EQ(std::string::npos, put("svc", R"({"name": "svc"})").find("Location:"));
    m_registry.location(R"("/services/{uuid}")");
    EXPECT_NE(std::string::npos, put("svc", R"({"name": "svc"})").find("Location: /services/"));

    // Two scripted answers serve the next two GETs, the third gets the normal 200.
    m_registry.script("GET", 503, 2, R"({"Retry-After": "1"})", "busy");
    const std::string busy = curl("-i " + url("/"));
    EXPECT_EQ(0u, busy.find("HTTP/1.1 503"));
    EXPECT_NE(std::string::npos, busy.find("Retry-After: 1\r\n"));
    EXPECT_EQ("503", curl("-o /dev/null -w '%{http_code}' " + url("/")));
    EXPECT_EQ("200", curl("-o /dev/null -w '%{http_code}' " + url("/"))) << "after two scripted answers";

    int exitCode = 0;
    // The delay exceeds the one second given to curl below, which ends with 28, its code for a
    // time-out. It is set back to 0 afterwards so that the later faults show unmixed.
    m_registry.slow(3000);
    curl("--max-time 1 " + url("/"), &exitCode);
    EXPECT_EQ(28, exitCode) << "time-out";
    m_registry.slow(0);

    m_registry.refuse(true);
    EXPECT_EQ("", curl(url("/"), &exitCode));
    EXPECT_NE(0, exitCode);
    m_registry.refuse(false);

    m_registry.listen(false);
    curl(url("/"), &exitCode);
    EXPECT_EQ(7, exitCode) << "cannot connect";
    m_registry.listen(true);
    EXPECT_EQ("200", curl("-o /dev/null -w '%{http_code}' " + url("/"))) << "back on the same port";
}

}  // namespace
