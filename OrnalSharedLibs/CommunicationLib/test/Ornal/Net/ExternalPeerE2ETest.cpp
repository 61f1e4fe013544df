// Peers beyond the loopback addresses, in the private network namespace of
// the sandbox: an address of this namespace that is not a loopback one
// stands for a peer elsewhere.
#include "ServerTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

namespace ornal_net_test {
namespace {

const char* const kExternal = "fd00::7";

class ExternalPeerE2ETest : public ::testing::Test {
protected:
    ExternalPeerE2ETest() {
        int status = 0;
        lumo_test::RunCommand("ip -6 addr add fd00::7/128 dev lo nodad 2>&1", &status);
        EXPECT_EQ(0, status);
    }

    HostEnvironment env{1};
    RunningServer server;
};

TEST_F(ExternalPeerE2ETest, AnExternalPeerIsSystemExternalItsSoftwareIdIgnoredAndItsTypeKept) {
    const std::string output = RunPythonWithPort(R"(
import http.client, json
c = http.client.HTTPConnection("::1", PORT, timeout=20, source_address=("fd00::7", 0))
c.request("GET", "/", headers={"X-SWID": "claimed.app"})
a = json.loads(c.getresponse().read())
print(a["type"], repr(a["swid"]), a["identified"], a["id"] == a["client"].rsplit(":", 1)[1])
)",
                                                 server.port);
    EXPECT_EQ("5 '' False True\n", output);
    EXPECT_TRUE(env.waitLog("X-SWID header of [fd00::7]:"));
    EXPECT_TRUE(env.waitLog("ignored: only loopback peers may declare one"));
}

TEST_F(ExternalPeerE2ETest, AnAnnouncedAddressOfThisMachineIsNotListenedOn) {
    env.raiseEvent(ORNAL_RECEIVE_ADD_IP_ADAPTER, kExternal);
    EXPECT_TRUE(env.waitLog("---> IpAdapter fd00::7 not served: servers listen on the loopback address only"));
    EXPECT_FALSE(lumo_test::CanConnect(kExternal, server.port));
    EXPECT_TRUE(lumo_test::CanConnect("::1", server.port));
}

}  // namespace
}  // namespace ornal_net_test
