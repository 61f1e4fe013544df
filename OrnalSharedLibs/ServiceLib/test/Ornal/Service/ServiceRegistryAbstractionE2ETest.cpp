// Registration, removal and look-up through the registry functions against
// the registry simulator on the registry's own address [::1]:80 (each case
// in its own sandbox): lists that stop at the first failure, the reconnect
// after a closed connection, service lists and their faults, hostile names
// in the look-up, the reachability probe, and a refusing or stalled
// registry.

#include "Ornal/Service/ServiceRegistryAbstraction.h"

#include "Ornal/RegistrySimTestSupport.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Ornal::MicroServiceInfo;
using Ornal::ServiceRegistryConnection;
using Ornal::Service::ServiceRegistryAbstraction;
using Clock = std::chrono::steady_clock;

// The id that Services() gives its infos. An info that still shows it after a call was never given
// an id by the registry.
const std::string kNullId = "00000000-0000-0000-0000-000000000000";

// Ports count up from 29777 in the order of the names, so the second service has 29778. This lets
// a test tell the entries apart by port as well.
std::vector<MicroServiceInfo> Services(const std::vector<std::string>& names) {
    std::vector<MicroServiceInfo> infos;
    unsigned short port = 29777;
    for (const std::string& name : names) {
        infos.emplace_back(Poco::UUID::null(), Poco::URI(), name, port++, "description of " + name);
    }
    return infos;
}

// The index counts the requests in the order they reached the simulator, from 0, and includes the
// registrations a test makes as its set-up.
std::string Field(const Poco::JSON::Array::Ptr& requests, unsigned int index, const std::string& key) {
    return requests->getObject(index)->getValue<std::string>(key);
}

// The functions under test belong to the class and not to an object, so the fixture adds nothing
// to its base. What carries over from call to call is the test's own list of infos and the
// registry's entries.
class ServiceRegistryAbstractionE2ETest : public ornal_test::RegistryE2ETest {};

TEST_F(ServiceRegistryAbstractionE2ETest, AListIsRegisteredInOrderAndStopsAtTheFirstRefusal) {
    std::vector<MicroServiceInfo> none;
    // Starts at a value no call here can yield, so the 0 below proves that the count is written
    // even for an empty list.
    std::size_t accepted = 99;
    EXPECT_TRUE(ServiceRegistryAbstraction::registerServices(none, &accepted));
    EXPECT_EQ(0u, accepted);
    EXPECT_EQ(0u, m_registry->requests()->size()) << "nothing sent for an empty list";

    auto infos = Services({"tokenmanagement", "RefreshTokenManagement", "FactoryReset"});
    // One PUT is let through before the single 503, so tokenmanagement is accepted and
    // RefreshTokenManagement refused.
    m_registry->script("PUT", 503, 1, "{}", "", 0, 1);  // the second is refused
    EXPECT_FALSE(ServiceRegistryAbstraction::registerServices(infos, &accepted));
    // The count is the length of the accepted front part of the list, so a caller can tell which
    // entries are now registered: here only index 0.
    EXPECT_EQ(1u, accepted);
    EXPECT_NE(kNullId, infos[0].getIdString()) << "the accepted one holds its new id";
    EXPECT_EQ(kNullId, infos[1].getIdString());
    EXPECT_EQ(kNullId, infos[2].getIdString());
    const auto requests = m_registry->requests();
    ASSERT_EQ(2u, requests->size()) << "the third is not sent";
    EXPECT_EQ("/RefreshTokenManagement", Field(requests, 1, "target"));
    EXPECT_EQ(1u, m_registry->entries()->size());
}

TEST_F(ServiceRegistryAbstractionE2ETest, OneSessionServesAListAndReconnectsWhenTheRegistryClosedIt) {
    auto infos = Services({"a", "b", "c"});
    ASSERT_TRUE(ServiceRegistryAbstraction::registerServices(infos));
    EXPECT_EQ(3u, m_registry->entries()->size());
    // Gives the simulator's number for the connection a request came in on; equal numbers mean
    // that the connection was reused. Requests 0 to 2 are the PUTs, 3 to 5 the DELETEs.
    auto connection = [this](unsigned int index) {
        return m_registry->requests()->getObject(index)->getValue<int>("connection");
    };
    EXPECT_EQ(connection(0), connection(1));
    EXPECT_EQ(connection(0), connection(2));
    EXPECT_TRUE(m_log->linesWith("reconnect to SR").empty());

    // From here on the registry closes its connections, so each of the three removals logs a
    // reconnect, and neighbouring requests arrive on different connections. The list must still be
    // removed completely.
    m_registry->closeConnections(true);
    ASSERT_TRUE(ServiceRegistryAbstraction::unregisterServices(infos));
    EXPECT_EQ(0u, m_registry->entries()->size());
    EXPECT_EQ(3u, m_log->linesWith("Info: reconnect to SR").size());
    EXPECT_NE(connection(3), connection(4));
    EXPECT_NE(connection(4), connection(5));

    EXPECT_TRUE(ServiceRegistryAbstraction::unregisterServices({}));
    m_log->clear();
    // The infos still hold their ids from the registration, so the list can be sent again. Only
    // the request for a goes out, because its failure ends the call.
    m_registry->script("DELETE", 500);
    EXPECT_FALSE(ServiceRegistryAbstraction::unregisterServices(infos)) << "the first removal fails";
    EXPECT_EQ(1u, m_log->linesWith("Error: Failed to remove service registration for service a").size());
    EXPECT_TRUE(m_log->linesWith("for service b").empty()) << "the rest is not attempted";
}

TEST_F(ServiceRegistryAbstractionE2ETest, ServiceListsAreReadWholeOrByName) {
    auto infos = Services({"tokenmanagement", "FactoryReset"});
    ASSERT_TRUE(ServiceRegistryAbstraction::registerServices(infos));

    std::vector<MicroServiceInfo> all;
    // An entry put in beforehand shows that the list is appended to, not replaced: one plus two
    // registered makes three, with the registry's entries at 1 and 2. A caller that wants only the
    // new ones has to clear the list first.
    all.emplace_back(-1);
    ASSERT_TRUE(ServiceRegistryAbstraction::getServiceList(all));
    ASSERT_EQ(3u, all.size()) << "appended to what the list held";
    EXPECT_EQ("tokenmanagement", all[1].getName());
    EXPECT_EQ(infos[0].getIdString(), all[1].getIdString());
    EXPECT_EQ(29778, all[2].getPort());
    EXPECT_EQ(1u, m_log->linesWith("Debug: Lookup full service list on ServiceRegistry").size());

    std::vector<MicroServiceInfo> named;
    ASSERT_TRUE(ServiceRegistryAbstraction::findRegisteredService("FactoryReset", named));
    ASSERT_EQ(1u, named.size());
    EXPECT_EQ(infos[1].getIdString(), named[0].getIdString());
    // Index 3 because two PUTs and the request for the whole list came before.
    EXPECT_EQ("/?name=FactoryReset", Field(m_registry->requests(), 3, "target"));

    named.clear();
    // Finding nobody by name counts as a failure, although the answer itself is well formed.
    // Reading the whole list differs: an empty one is a success there.
    EXPECT_FALSE(ServiceRegistryAbstraction::findRegisteredService("unknown", named)) << "an empty list";
    EXPECT_EQ(1u, m_log->linesWith("Debug: Lookup services on ServiceRegistry with name: unknown").size());
}

TEST_F(ServiceRegistryAbstractionE2ETest, AHostileNameInALookUpStaysOneQueryValue) {
    auto infos = Services({"tokenmanagement"});
    ASSERT_TRUE(ServiceRegistryAbstraction::registerServices(infos));

    std::vector<MicroServiceInfo> found;
    // Put into the query as it stands, the ampersand would start a second name parameter and the
    // hash sign would cut off the rest as a fragment. Encoded, they become %26 and %23, and the
    // equals sign %3D.
    const std::string hostile = "x&name=tokenmanagement#";
    EXPECT_FALSE(ServiceRegistryAbstraction::findRegisteredService(hostile, found)) << "no other name is asked for";
    const auto requests = m_registry->requests();
    ASSERT_EQ(2u, requests->size());
    EXPECT_EQ("/?name=x%26name%3Dtokenmanagement%23", Field(requests, 1, "target"));
    // Decoded by the simulator, the value is the whole name again, so the encoding loses nothing.
    EXPECT_EQ(hostile, requests->getObject(1)->getObject("query")->getValue<std::string>("name"));

    // CR LF could end the request line and add a header of its own. The bare LF and the DEL
    // character show that the check covers more than that pair, including the control character
    // above the printable range.
    for (const std::string& name : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("\x7f")}) {
        m_log->clear();
        EXPECT_FALSE(ServiceRegistryAbstraction::findRegisteredService(name, found));
        EXPECT_EQ(1u,
                  m_log->linesWith("Error: Reading service list failed. The service name holds control characters")
                      .size());
    }
    // The two are the PUT and the look-up of the encoded name.
    EXPECT_EQ(2u, m_registry->requests()->size()) << "nothing sent for a name with control characters";
}

TEST_F(ServiceRegistryAbstractionE2ETest, AnUnreadableListIsAFailure) {
    const std::string valid = R"({"name": "a", "description": "d", "port": 1})";
    // One faulty answer: entries is the number of services left in the output list despite the
    // failure, line the text that must be logged exactly once.
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::size_t entries;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no JSON", 200, "<html>maintenance</html>", 0, "Error: Failed to parse response from ServiceRegistry."},
        {"null element", 200, R"({"data": [)" + valid + ", null]}", 1,
         "Error: Invalid service list returned from ServiceRegistry: "},
        {"error status", 500, "registry broken\n", 0, "registry broken"},
    };
    // The list is filled while it is read: in the null element case the valid first service is
    // already in it when the null ends the reading. After a failure the caller must therefore
    // expect a partly filled list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_log->clear();
        m_registry->script("GET", c.status, 1, "{}", c.body);
        std::vector<MicroServiceInfo> out;
        EXPECT_FALSE(ServiceRegistryAbstraction::getServiceList(out));
        EXPECT_EQ(c.entries, out.size());
        const auto lines = m_log->linesWith(c.line);
        ASSERT_EQ(1u, lines.size()) << c.line;
    }
    // Reads the log left by the last case, since each round clears it first. The error status case
    // therefore has to stay at the end of the table.
    EXPECT_EQ(64, m_log->linesWith("registry broken")[0].level) << "the body of an error answer at debug level";

    std::vector<MicroServiceInfo> out;
    m_registry->script("GET", 200, 1, "{}", R"({"data": []})");
    EXPECT_TRUE(ServiceRegistryAbstraction::getServiceList(out));
    EXPECT_TRUE(out.empty());
}

TEST_F(ServiceRegistryAbstractionE2ETest, TheProbeConnectsOnlyWhenTheRegistryListens) {
    // Only the connection is made, with no HTTP request, so the simulator's list of requests stays
    // empty.
    EXPECT_FALSE(ServiceRegistryConnection::connect().isNull());
    EXPECT_EQ(1u, m_log->linesWith("Info: Connecting to ServiceRegistry: [::1]:80").size());
    EXPECT_EQ(0u, m_registry->requests()->size()) << "nothing is sent";

    m_registry->listen(false);
    m_log->clear();
    // The failure to connect does not reach the caller as an exception; it becomes a null pointer
    // and a warning in the log.
    EXPECT_TRUE(ServiceRegistryConnection::connect().isNull());
    EXPECT_EQ(1u, m_log->linesWith("Warning: caught exception in connect: ").size());
}

TEST_F(ServiceRegistryAbstractionE2ETest, ARefusingOrDownRegistryFailsAtOnce) {
    for (bool down : {false, true}) {
        SCOPED_TRACE(down ? "down" : "refusing");
        // The first round keeps the port open but turns connections away, the second stops
        // listening. Exactly one of the two faults is active in each round.
        m_registry->refuse(!down);
        m_registry->listen(!down);
        m_log->clear();
        auto infos = Services({"a", "b"});
        const auto start = Clock::now();
        EXPECT_FALSE(ServiceRegistryAbstraction::registerServices(infos));
        std::vector<MicroServiceInfo> out;
        EXPECT_FALSE(ServiceRegistryAbstraction::getServiceList(out));
        EXPECT_FALSE(ServiceRegistryAbstraction::unregisterService(infos[0]));
        // The limit covers all three calls together, so none of them may sit out a long wait.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(1u, m_log->linesWith("Error: Exception occured while reading service list: ").size());
    }
}

TEST_F(ServiceRegistryAbstractionE2ETest, AStalledRegistryHoldsEachCallOnlyForTheExchangeTimeout) {
    auto infos = Services({"a", "b", "c"});
    ASSERT_TRUE(ServiceRegistryAbstraction::registerServices(infos));
    // Set after the registrations, so that only the removal and the list request run into the
    // delay.
    m_registry->slow(60000);
    const auto limit = std::chrono::microseconds(ServiceRegistryConnection::EXCHANGE_TIMEOUT.totalMicroseconds());
    const auto start = Clock::now();
    EXPECT_FALSE(ServiceRegistryAbstraction::unregisterServices(infos)) << "stops at the first time-out";
    std::vector<MicroServiceInfo> out;
    EXPECT_FALSE(ServiceRegistryAbstraction::getServiceList(out));
    const auto took = Clock::now() - start;
    // Two waits are expected: one for the removals, which stop after a, and one for the list.
    // Going on to b and c would make it four. The lower limit, with 200 ms of tolerance, shows
    // that both calls really waited.
    EXPECT_GE(took, 2 * limit - std::chrono::milliseconds(200));
    EXPECT_LT(took, 2 * limit + std::chrono::seconds(6));
    // The registry acted on the first removal before it stalled; the client
    // never learnt it.
    EXPECT_EQ(2u, m_registry->entries()->size());
}

}  // namespace
