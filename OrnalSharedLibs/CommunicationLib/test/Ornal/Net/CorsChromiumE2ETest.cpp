// Real browsers against the CORS handling: headless Chromium loads a page,
// either from another origin (http://127.0.0.1:18080) or from the server
// under test itself, whose script fetches from the server on [::1] and
// reports what it could read back to the other origin. Runs in the private
// network namespace of the sandbox.
#include "Ornal/Net/CorsRequestHandler.h"

#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace ornal_net_test {
namespace {

const char* const kPageOrigin = "http://127.0.0.1:18080";

// The page's script: SERVER is the server under test, report(text) ends the
// run with text.
std::string page(const std::string& script) {
    return "<html><body><script>\n"
           "function report(text) { fetch('http://127.0.0.1:18080/report?' + encodeURIComponent(text), "
           "{mode: 'no-cors'}); }\n" +
           script + "\n</script></body></html>";
}

// A DELETE with a header outside the simple ones: the browser asks first.
const char* const kPreflighted =
    "fetch(SERVER + '/', {method: 'DELETE', headers: {'X-SWID': 'web.app'}})\n"
    "  .then(r => r.json()).then(j => report('allowed ' + j.method), e => report('blocked'));";

// A plain GET: sent without asking; only reading the answer needs consent.
const char* const kSimpleRead =
    "fetch(SERVER + '/').then(r => r.json()).then(j => report('read ' + j.method), e => report('blocked'));";

// Serves the page at "/" on the other origin, collects the report, and runs
// the browser on START.
const char* const kBrowserRun = R"(
import http.server, subprocess, tempfile, threading, shutil
from urllib.parse import unquote
reports = []
done = threading.Event()
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/report?"):
            reports.append(unquote(self.path[len("/report?"):]))
            done.set()
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
pages = http.server.ThreadingHTTPServer(("127.0.0.1", 18080), Page)
threading.Thread(target=pages.serve_forever, daemon=True).start()
profile = tempfile.mkdtemp()
browser = subprocess.Popen(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
    "--user-data-dir=" + profile, START],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
done.wait(120)
browser.kill()
browser.wait()
shutil.rmtree(profile, ignore_errors=True)
print(reports[0] if reports else "no report")
)";

class CorsChromiumE2ETest : public ::testing::Test {
protected:
    CorsChromiumE2ETest() {
        cors = std::make_shared<Ornal::Net::CorsRequestHandler>();
        cors->setAllowedMethods({"GET", "HEAD", "POST", "DELETE", "OPTIONS", "PATCH"});
        server.handlers->cors = cors;
    }

    std::string serverUrl() const { return "http://[::1]:" + std::to_string(server.port); }

    // Runs the browser on a page of the other origin with this script.
    std::string runForeignPage(const std::string& script) const {
        return run(page("const SERVER = '" + serverUrl() + "';\n" + script), kPageOrigin + std::string("/"));
    }

    std::string run(const std::string& html, const std::string& start) const {
        return RunPythonWithPort("PAGE = r'''" + html + "'''\nSTART = '" + start + "'\n" + kBrowserRun, server.port);
    }

    HostEnvironment env;
    RunningServer server;
    std::shared_ptr<Ornal::Net::CorsRequestHandler> cors;
};

// With no origin configured the server behaves as if CORS did not exist:
// a request of its own pages (which the browser sends with "Origin") is
// served, and a foreign page cannot read an answer, since it carries no
// consent for that page's origin.
TEST_F(CorsChromiumE2ETest, WithoutConfiguredOriginsTheOwnPageIsServedAndAForeignPageCannotRead) {
    server.handlers->page = page(
        "fetch('/', {method: 'POST', body: '{\"a\":1}'}).then(r => r.json())\n"
        "  .then(j => report(j.method + ' ' + j.body), e => report('failed ' + e));");
    EXPECT_EQ("POST {\"a\":1}\n", run(server.handlers->page, serverUrl() + "/page"));
    EXPECT_TRUE(env.waitLog("Origin: " + serverUrl()));  // the browser named the origin

    EXPECT_EQ("blocked\n", runForeignPage(kSimpleRead));
    EXPECT_TRUE(env.waitLog("Origin: http://127.0.0.1:18080"));  // sent and answered, not readable

    EXPECT_EQ("blocked\n", runForeignPage(kPreflighted));
    EXPECT_TRUE(env.waitLog("CORS preflight from origin http://127.0.0.1:18080 refused: origin not allowed"));
    env.flushLog();
    EXPECT_TRUE(env.logsWith(": DELETE / HTTP/1.1").empty());  // the browser never sent the request itself
}

TEST_F(CorsChromiumE2ETest, APageOfAConfiguredOriginIsAllowed) {
    cors->setAllowedOrigin(kPageOrigin);
    cors->addAllowedHeader("X-SWID");
    EXPECT_EQ("allowed DELETE\n", runForeignPage(kPreflighted));
    EXPECT_TRUE(env.waitLog(": OPTIONS / HTTP/1.1"));
    EXPECT_TRUE(env.waitLog(": DELETE / HTTP/1.1"));
    EXPECT_EQ("read GET\n", runForeignPage(kSimpleRead));
}

TEST_F(CorsChromiumE2ETest, APageOfAnotherConfiguredOriginIsRefused) {
    cors->setAllowedOrigin("http://127.0.0.1:18081");
    cors->addAllowedHeader("X-SWID");
    EXPECT_EQ("blocked\n", runForeignPage(kPreflighted));
    EXPECT_TRUE(env.waitLog("CORS preflight from origin http://127.0.0.1:18080 refused: origin not allowed"));
    EXPECT_EQ("blocked\n", runForeignPage(kSimpleRead));
}

}  // namespace
}  // namespace ornal_net_test
