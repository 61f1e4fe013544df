// The registration helper against the registry simulator on [::1]:80 (each
// case in its own sandbox): kept registrations and their removal, a bounded
// de-registration from a stalled registry, and the cycle the token service
// front runs: register, monitor, the registry loses its entries, register
// anew.

#include "Ornal/Service/ServiceRegistrationHelper.h"

#include "Ornal/RegistrySimTestSupport.h"
#include "Ornal/Service/RegistryFrontTestSupport.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using Ornal::MicroServiceInfo;
using Ornal::ServiceRegistryConnection;
using Ornal::Service::ServiceRegistrationHelper;
using Clock = std::chrono::steady_clock;

// The null id and empty URI are placeholders that a successful registration overwrites in the
// caller's object, so a test reads the new id back from the same variable.
MicroServiceInfo Service(const std::string& name, unsigned short port) {
    return MicroServiceInfo(Poco::UUID::null(), Poco::URI(), name, port, "description of " + name);
}

// Asks the simulator itself rather than the helper, so that the two views can be checked against
// each other. A set ignores order and folds duplicates, so its size counts distinct ids.
std::set<std::string> RegisteredIds(ornal_test::RegistrySim& registry) {
    std::set<std::string> ids;
    const auto entries = registry.entries();
    for (unsigned int i = 0; i < entries->size(); ++i) {
        ids.insert(entries->getObject(i)->getValue<std::string>("id"));
    }
    return ids;
}

// The helper's side of the comparison, in the same form as RegisteredIds, so that one equality
// check covers both missing and surplus registrations.
std::set<std::string> KeptIds(const ServiceRegistrationHelper& helper) {
    std::set<std::string> ids;
    for (const MicroServiceInfo& info : helper.getRegisteredServices()) {
        ids.insert(info.getIdString());
    }
    return ids;
}

// GoogleTest builds the fixture anew for each test, so the helper starts with no kept
// registrations.
class ServiceRegistrationHelperE2ETest : public ornal_test::RegistryE2ETest {
protected:
    ServiceRegistrationHelperE2ETest() : RegistryE2ETest(Poco::Message::PRIO_DEBUG) {}

    ServiceRegistrationHelper m_helper;
};

TEST_F(ServiceRegistrationHelperE2ETest, ARegisteredServiceTakesItsIdAndIsKept) {
    MicroServiceInfo service = Service("tokenmanagement", 29777);
    ASSERT_TRUE(m_helper.registerService(service));
    const std::set<std::string> registered = RegisteredIds(*m_registry);
    ASSERT_EQ(1u, registered.size());
    EXPECT_EQ(*registered.begin(), service.getIdString());
    EXPECT_EQ("/" + service.getIdString(), service.getUriString());
    EXPECT_EQ(registered, KeptIds(m_helper));

    // The refusal must leave the kept list alone: the count stays at the one service accepted
    // above.
    m_registry->script("PUT", 500);
    MicroServiceInfo refused = Service("FactoryReset", 29777);
    EXPECT_FALSE(m_helper.registerService(refused));
    EXPECT_EQ(1u, m_log->linesWith("Error: Registration of service FactoryReset failed.").size());
    EXPECT_EQ(1u, m_helper.getRegisteredServices().size());
}

TEST_F(ServiceRegistrationHelperE2ETest, OneServiceIsRemovedByNameAndPort) {
    MicroServiceInfo a = Service("a", 1000);
    MicroServiceInfo b = Service("b", 2000);
    ASSERT_TRUE(m_helper.registerService(a));
    ASSERT_TRUE(m_helper.registerService(b));

    // Two near misses, one with the right name and a wrong port, one with the right port and an
    // unknown name.
    m_helper.unregisterService("b", 2001);
    m_helper.unregisterService("c", 2000);
    EXPECT_EQ(2u, m_helper.getRegisteredServices().size()) << "name and port must both match";
    // The two requests are the PUTs of a and b; a DELETE for either near miss would make it three.
    EXPECT_EQ(2u, m_registry->requests()->size()) << "nothing sent without a match";

    m_helper.unregisterService("b", 2000);
    EXPECT_EQ(std::set<std::string>{a.getIdString()}, KeptIds(m_helper));
    EXPECT_EQ(std::set<std::string>{a.getIdString()}, RegisteredIds(*m_registry));
}

TEST_F(ServiceRegistrationHelperE2ETest, RemovalsThatFailStayKeptInOrder) {
    std::vector<MicroServiceInfo> services = {Service("a", 1), Service("b", 2), Service("c", 3)};
    for (MicroServiceInfo& service : services) {
        ASSERT_TRUE(m_helper.registerService(service));
    }
    m_registry->script("DELETE", 500, 1);           // the first removal fails
    // The last argument lets one matching request through before the fault is played. The script
    // above uses up the removal of a, that of b passes, and so the 503 meets c.
    m_registry->script("DELETE", 503, 1, "{}", "", 0, 1);  // and the third
    // The pass goes on after a failure: b is removed although a was refused before it.
    // ServiceRegistryAbstraction::unregisterServices differs here and stops at the first failure.
    m_helper.unregisterServices();
    ASSERT_EQ(2u, m_helper.getRegisteredServices().size());
    EXPECT_EQ("a", m_helper.getRegisteredServices()[0].getName());
    EXPECT_EQ("c", m_helper.getRegisteredServices()[1].getName());

    // Both scripts are used up by now, so the second pass removes the remaining a and c.
    m_helper.unregisterServices();
    EXPECT_TRUE(m_helper.getRegisteredServices().empty());
    EXPECT_TRUE(RegisteredIds(*m_registry).empty());
}

TEST_F(ServiceRegistrationHelperE2ETest, DeRegistrationFromAStalledRegistryEndsWithinItsBounds) {
    std::vector<MicroServiceInfo> services = {Service("a", 1), Service("b", 2), Service("c", 3)};
    for (MicroServiceInfo& service : services) {
        ASSERT_TRUE(m_helper.registerService(service));
    }
    // Set only after the registrations, which need prompt answers. The delay has to outlast the
    // exchange time-out, otherwise the removals would simply succeed.
    m_registry->slow(120000);
    const auto start = Clock::now();
    m_helper.unregisterServices();
    const auto took = Clock::now() - start;
    // One bounded exchange per kept registration.
    const auto bound = std::chrono::microseconds(3 * ServiceRegistryConnection::EXCHANGE_TIMEOUT.totalMicroseconds());
    // Three kept registrations allow three time-outs; the six seconds on top are slack for a busy
    // machine.
    EXPECT_LT(took, bound + std::chrono::seconds(6));
    EXPECT_EQ(3u, m_helper.getRegisteredServices().size()) << "kept for the next attempt";
}

TEST_F(ServiceRegistrationHelperE2ETest, RegistrationsLostByTheRegistryAreRegisteredAgain) {
    // What the token service front does: register its services, monitor the
    // first id, and when the registry no longer knows it, remove what is
    // kept and register everything anew.
    std::vector<MicroServiceInfo> services = {Service("tokenmanagement", 29777), Service("FactoryReset", 29777),
                                              Service("RefreshTokenManagement", 29777)};
    // Works on the elements by reference, so each round writes the new ids into the same vector
    // and its first element names the id to monitor next. It stops at the first refusal.
    auto registerAll = [&] {
        for (MicroServiceInfo& service : services) {
            if (!m_helper.registerService(service)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(registerAll());
    // The callback hands back the id to monitor from then on, or an empty string if a service was
    // refused. Removing first matters: the simulator answers 404 for ids it has lost, and the
    // helper drops those entries all the same. Otherwise the kept list would grow from three to
    // six in the first round.
    ornal_test::RegistryFront front([&] {
        m_helper.unregisterServices();
        return registerAll() ? services.front().getIdString() : std::string();
    });
    front.monitor(services.front().getIdString());
    const std::set<std::string> first = RegisteredIds(*m_registry);
    ASSERT_EQ(3u, first.size());

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        m_registry->clear();
        // The count runs on over the whole test, so the second round waits for two
        // re-registrations in total, not for one more.
        ASSERT_TRUE(front.waitReRegistrations(round));
        // Held while the registry and the helper are read and compared, and released at the end of
        // the round, before the next clear().
        std::lock_guard<std::mutex> lock(front.registryMutex());
        const std::set<std::string> again = RegisteredIds(*m_registry);
        EXPECT_EQ(3u, again.size());
        EXPECT_EQ(again, KeptIds(m_helper)) << "the lost ones are no longer kept";
        for (const std::string& id : again) {
            EXPECT_EQ(0u, first.count(id)) << "new ids";
        }
    }
    // Stopped before the final count and before the helper is used without the mutex. Two losses
    // must have led to exactly two re-registrations.
    front.stop();
    EXPECT_EQ(2, front.reRegistrations());
    m_helper.unregisterServices();
    EXPECT_TRUE(RegisteredIds(*m_registry).empty());
}

}  // namespace
