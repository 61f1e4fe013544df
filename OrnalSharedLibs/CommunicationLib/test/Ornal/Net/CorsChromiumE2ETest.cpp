// A real CORS preflight: headless Chromium loads a page from another origin
// (http://127.0.0.1:18080) that sends a DELETE with an "X-SWID" header to the
// server on [::1]; the page reports what its fetch saw back to its own
// origin. Runs in the private network namespace of the sandbox.
#include "Ornal/Net/CorsRequestHandler.h"

#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace ornal_net_test {
namespace {

const char* const kPageOrigin = "http://127.0.0.1:18080";

const char* const kBrowserRun = R"(
import http.server, subprocess, tempfile, threading, shutil, sys
PAGE = """<html><body><script>
fetch("http://[::1]:%d/", {method: "DELETE", headers: {"X-SWID": "web.app"}})
  .then(r => r.json()).then(j => "allowed " + j.method, e => "blocked")
  .then(result => fetch("/report?" + encodeURIComponent(result)));
</script></body></html>""" % PORT
reports = []
done = threading.Event()
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/report?"):
            from urllib.parse import unquote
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
    "--user-data-dir=" + profile, "http://127.0.0.1:18080/"],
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

    HostEnvironment env;
    RunningServer server;
    std::shared_ptr<Ornal::Net::CorsRequestHandler> cors;
};

TEST_F(CorsChromiumE2ETest, APageOfAnotherOriginIsRefusedByDefault) {
    EXPECT_EQ("blocked\n", RunPythonWithPort(kBrowserRun, server.port));
    EXPECT_TRUE(env.waitLog("No origin is set - request is NOT handled like a CORS request"));
    env.flushLog();
    EXPECT_TRUE(env.logsWith(": DELETE / HTTP/1.1").empty());  // the browser never sent the request itself
}

TEST_F(CorsChromiumE2ETest, APageOfAConfiguredOriginIsAllowed) {
    cors->setAllowedOrigin(kPageOrigin);
    cors->addAllowedHeader("X-SWID");
    EXPECT_EQ("allowed DELETE\n", RunPythonWithPort(kBrowserRun, server.port));
    EXPECT_TRUE(env.waitLog(": OPTIONS / HTTP/1.1"));
    EXPECT_TRUE(env.waitLog(": DELETE / HTTP/1.1"));
}

TEST_F(CorsChromiumE2ETest, APageOfAnotherConfiguredOriginIsRefused) {
    cors->setAllowedOrigin("http://127.0.0.1:18081");
    cors->addAllowedHeader("X-SWID");
    EXPECT_EQ("blocked\n", RunPythonWithPort(kBrowserRun, server.port));
    EXPECT_TRUE(env.waitLog("CORS preflight from origin http://127.0.0.1:18080 refused: origin not allowed"));
}

}  // namespace
}  // namespace ornal_net_test
