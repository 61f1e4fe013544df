// Registration of the data cache's services against the registry simulator
// on [::1]:80 (each case in its own sandbox): ids written back into the
// cache, registrations kept after a partial failure and replaced by a
// retry, the cache from the service locator, and the cycle of the token
// service front when the registry loses its entries.

#include "Ornal/Service/OrnalServiceRegistryRegistration.h"

#include "Global/ServiceLocator.h"
#include "Ornal/RegistrySimTestSupport.h"
#include "Ornal/Service/RegistryFrontTestSupport.h"
#include "Ornal/Service/ServiceCacheTestSupport.h"
#include "Ornal/Service/ServiceRegistryAbstraction.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <Poco/URI.h>
#include <Poco/UUID.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::MicroServiceInfo;
using Ornal::ServiceRegistryConnection;
using Ornal::JSONDataCache::ServiceRecordCacheIf;
using Ornal::Service::OrnalServiceRegistryRegistration;

// The registry's table: name -> ids registered under it.
std::map<std::string, std::vector<std::string>> Registered(ornal_test::RegistrySim& registry) {
    std::map<std::string, std::vector<std::string>> table;
    const auto entries = registry.entries();
    for (unsigned int i = 0; i < entries->size(); ++i) {
        const auto entry = entries->getObject(i);
        table[entry->getValue<std::string>("name")].push_back(entry->getValue<std::string>("id"));
    }
    return table;
}

// name -> id of every kept registration.
std::map<std::string, std::vector<std::string>> Kept(const OrnalServiceRegistryRegistration& registration) {
    std::map<std::string, std::vector<std::string>> kept;
    for (const MicroServiceInfo& info : registration.getRegisteredServices()) {
        kept[info.getName()].push_back(info.getIdString());
    }
    return kept;
}

class OrnalServiceRegistryRegistrationE2ETest : public ornal_test::RegistryE2ETest {
protected:
    OrnalServiceRegistryRegistrationE2ETest() : RegistryE2ETest(Poco::Message::PRIO_DEBUG) {}

    void SetUp() override {
        RegistryE2ETest::SetUp();
        m_cache.addTokenServices();
        m_registration.setCache(m_cache);
    }

    // Every registered id is the cache's id of its service.
    void expectCacheHoldsRegisteredIds() {
        for (const auto& entry : Registered(*m_registry)) {
            ASSERT_EQ(1u, entry.second.size()) << entry.first;
            EXPECT_EQ(m_cache.idOf(entry.first), entry.second.front()) << entry.first;
        }
    }

    // The registry stores each registration but answers it after the
    // client's time-out.
    void answerRegistrationsLate() {
        m_registry->slow(static_cast<int>(ServiceRegistryConnection::EXCHANGE_TIMEOUT.totalMilliseconds()) + 1500, 0,
                         "PUT");
    }

    // An attempt fails, and the registry holds one entry: the first
    // service's registration, stored once.
    void expectAFailedAttemptLeavesOneEntry(std::vector<MicroServiceInfo>& list, const char* why) {
        EXPECT_FALSE(m_registration.registerServicesImpl(list));
        const auto registered = Registered(*m_registry);
        ASSERT_EQ(1u, registered.size()) << "the first service's registration, stored";
        EXPECT_EQ(1u, registered.begin()->second.size()) << why;
    }

    // A registration that succeeds stores one entry per service, each kept,
    // and the unregistration removes them all.
    void expectEachRegisteredOnceThenRemoved(std::vector<MicroServiceInfo>& list) {
        ASSERT_TRUE(m_registration.registerServicesImpl(list));
        const auto registered = Registered(*m_registry);
        ASSERT_EQ(3u, registered.size());
        EXPECT_EQ(registered, Kept(m_registration)) << "one entry per service, each kept";
        m_registration.unregisterServices();
        EXPECT_TRUE(Registered(*m_registry).empty());
    }

    ornal_test::ServiceCacheStub m_cache;
    OrnalServiceRegistryRegistration m_registration;
};

TEST_F(OrnalServiceRegistryRegistrationE2ETest, TheCachesServicesAreRegisteredAndTakeTheAssignedIds) {
    const std::string before = m_cache.idOf("tokenmanagement");
    ASSERT_TRUE(m_registration.registerServicesImpl());
    const auto registered = Registered(*m_registry);
    ASSERT_EQ(3u, registered.size());
    EXPECT_NE(before, m_cache.idOf("tokenmanagement"));
    expectCacheHoldsRegisteredIds();
    EXPECT_EQ(registered, Kept(m_registration));
    EXPECT_EQ(3u, m_cache.m_updates.size());
    EXPECT_EQ(0u, m_cache.m_updates[0].find("FactoryReset=")) << "in the cache's order";

    m_registration.unregisterServices();
    EXPECT_TRUE(Registered(*m_registry).empty());
    EXPECT_TRUE(m_registration.getRegisteredServices().empty());
}

TEST_F(OrnalServiceRegistryRegistrationE2ETest, AcceptedRegistrationsAreKeptAfterARefusalAndReplacedByTheRetry) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    m_registry->script("PUT", 503, 1, "{}", "", 0, 1);  // the second is refused
    EXPECT_FALSE(m_registration.registerServicesImpl(list));
    EXPECT_EQ(1u, m_log->linesWith("Error: Registration of services failed.").size());
    const auto afterRefusal = Registered(*m_registry);
    ASSERT_EQ(1u, afterRefusal.size());
    EXPECT_EQ(afterRefusal, Kept(m_registration)) << "the accepted one is not forgotten";
    expectCacheHoldsRegisteredIds();

    // The retry with the same list registers everything once.
    ASSERT_TRUE(m_registration.registerServicesImpl(list));
    const auto afterRetry = Registered(*m_registry);
    ASSERT_EQ(3u, afterRetry.size());
    EXPECT_EQ(afterRetry, Kept(m_registration));
    EXPECT_NE(afterRefusal.begin()->second, afterRetry.at(afterRefusal.begin()->first)) << "replaced";
    expectCacheHoldsRegisteredIds();

    m_registration.unregisterServices();
    EXPECT_TRUE(Registered(*m_registry).empty()) << "nothing left behind";
}

// The registry stores each registration but answers after the client's
// time-out: the stored entry is not kept, and the next attempt removes it
// before it registers, so that a slow registry never collects more than one
// such entry; once it answers in time, each service is registered once.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, ARegistrationWhoseAnswerCameTooLateIsRemovedBeforeTheNext) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    answerRegistrationsLate();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_NO_FATAL_FAILURE(expectAFailedAttemptLeavesOneEntry(list, "the earlier one removed"));
        EXPECT_TRUE(m_registration.getRegisteredServices().empty());
    }

    m_registry->slow(0);
    expectEachRegisteredOnceThenRemoved(list);
}

// The same registry, whose look-ups also all fail: no clean-up can find the
// stored entry, so no registration follows it (each would store one more
// that nothing removes) until a clean-up runs again; that one removes it
// and the services are registered once.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, ALostAnswerIsNotFollowedByAnotherRegistrationWhileNoLookUpAnswers) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    answerRegistrationsLate();
    m_registry->script("GET", 503, -1);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_NO_FATAL_FAILURE(expectAFailedAttemptLeavesOneEntry(list, "no registration after the lost one"));
    }

    m_registry->command(R"({"cmd": "reset"})");
    expectEachRegisteredOnceThenRemoved(list);
}

// After a failed registration the next is held while the clean-up cannot
// reach every name, but never for good: it goes ahead once a held spell
// when every name that answered was cleared, and once the spell has lasted
// its time whatever the clean-up. A registry that loses every answer to a
// registration (each stored) meanwhile collects, under a name whose look-up
// never answers, the failed one's entry and at most the one that went ahead,
// however many attempts there are; once that name answers, both go.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, AHeldRegistrationGoesAheadWithinABoundAndLeavesFewEntries) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    struct Row {
        const char* what;
        std::function<void()> failLookUps;  // for good
        std::size_t registrationsInASpell;  // in the attempts before the spell's time
    };
    const std::vector<Row> rows = {
        {"the list's and one name's look-up fail",
         [&] {
             m_registry->command(R"({"cmd": "script", "method": "GET", "target": "/", "status": 503, "count": -1})");
             m_registry->command(
                 R"({"cmd": "script", "method": "GET", "target": "/?name=FactoryReset", "status": 503, "count": -1})");
         },
         2},
        {"every look-up fails", [&] { m_registry->script("GET", 503, -1); }, 1},
    };
    const auto countOf = [](const Poco::JSON::Array::Ptr& requests, const std::string& method) {
        std::size_t count = 0;
        for (unsigned int i = 0; i < requests->size(); ++i) {
            count += requests->getObject(i)->getValue<std::string>("method") == method ? 1 : 0;
        }
        return count;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        m_registry->clear();
        m_registry->command(R"({"cmd": "reset"})");
        OrnalServiceRegistryRegistration registration;
        registration.setCache(m_cache);
        registration.setHeldSpellTime(Poco::Timespan(3600, 0));
        row.failLookUps();
        m_registry->command(R"({"cmd": "lose", "method": "PUT"})");
        const std::size_t putsBefore = countOf(m_registry->requests(), "PUT");
        constexpr int kAttempts = 6;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            EXPECT_FALSE(registration.registerServicesImpl(list)) << attempt;
        }
        // Each registration stops at its first, lost, answer: one entry.
        EXPECT_EQ(row.registrationsInASpell, countOf(m_registry->requests(), "PUT") - putsBefore)
            << "registrations sent in " << kAttempts << " attempts";
        EXPECT_EQ(row.registrationsInASpell, Registered(*m_registry)["FactoryReset"].size());
        EXPECT_EQ(1u, Registered(*m_registry).size()) << "nothing under the other names";

        // The spell's time over, one goes ahead whatever the look-ups.
        m_registry->command(R"({"cmd": "lose", "method": "PUT", "count": 0})");
        registration.setHeldSpellTime(Poco::Timespan(0));
        EXPECT_TRUE(registration.registerServicesImpl(list));
        EXPECT_EQ(3u, Kept(registration).size());

        // The look-ups answer again: what the spell left goes.
        m_registry->command(R"({"cmd": "reset"})");
        EXPECT_EQ(OrnalServiceRegistryRegistration::CleanUp::Done, registration.removeUnkeptEntries(list));
        EXPECT_EQ(Registered(*m_registry), Kept(registration)) << "only the kept entries left";
        registration.unregisterServices();
    }
}

// A registry whose removals hang (never answered within the clean-up's
// time, never applied) and which loses every answer to a registration (each
// stored). Every clean-up then finds the entry the failed registration left
// and runs out of time on its removal: such a clean-up must not end the held
// spell, or each attempt would leave one more entry under the first name.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, RemovalsThatHangDoNotLiftTheHoldAtEveryAttempt) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    OrnalServiceRegistryRegistration registration;
    registration.setCache(m_cache);
    registration.setHeldSpellTime(Poco::Timespan(3600, 0));
    // Removals: answered 200 (changing nothing) only after the clean-up's time.
    m_registry->script("DELETE", 200, -1);
    m_registry->slow(static_cast<int>(OrnalServiceRegistryRegistration::CLEAN_UP_TIME.totalMilliseconds()) + 2000, 0,
                     "DELETE");
    m_registry->command(R"({"cmd": "lose", "method": "PUT"})");
    constexpr int kAttempts = 5;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        EXPECT_FALSE(registration.registerServicesImpl(list)) << attempt;
    }
    const auto left = Registered(*m_registry)["FactoryReset"].size();
    EXPECT_LE(left, 2u) << "the failed one's entry and at most one more in the spell";
    m_registry->command(R"({"cmd": "reset"})");
}

// The registration's members for the service of the list with this name,
// changed by change (to set or remove members), as an entry to store.
std::string EntryLike(const std::vector<MicroServiceInfo>& list, const std::string& name,
                      const std::function<void(Poco::JSON::Object&)>& change) {
    for (const MicroServiceInfo& service : list) {
        if (service.getName() == name) {
            Poco::JSON::Object::Ptr json = service.toJSON(0);
            change(*json);
            std::ostringstream text;
            json->stringify(text, 0);
            return text.str();
        }
    }
    ADD_FAILURE() << "no service " << name;
    return "{}";
}

// Stores count copies of the entry at the registry; their ids.
std::vector<std::string> Store(ornal_test::RegistrySim& registry, const std::string& entry, int count = 1) {
    const auto reply = registry.command(R"({"cmd": "add", "entry": )" + entry +
                                        R"(, "count": )" + std::to_string(count) + "}");
    std::vector<std::string> ids;
    const auto array = reply->getArray("ids");
    for (unsigned int i = 0; array && i < array->size(); ++i) {
        ids.push_back(array->getElement<std::string>(i));
    }
    return ids;
}

std::set<std::string> AllIds(ornal_test::RegistrySim& registry) {
    std::set<std::string> ids;
    for (const auto& entry : Registered(registry)) {
        ids.insert(entry.second.begin(), entry.second.end());
    }
    return ids;
}

// Entries that are not kept are removed only when they hold exactly what
// the registration writes for one of its services: the same name with
// anything else changed or added (another host offering it, another port,
// another description or version list) is someone else's and stays.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, OnlyEntriesThatHoldWhatTheRegistrationWritesAreRemoved) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    using Change = std::function<void(Poco::JSON::Object&)>;
    const Change asWritten = [](Poco::JSON::Object&) {};
    struct Row {
        const char* what;
        const char* name;
        Change change;
        bool removed;
    };
    const std::vector<Row> rows = {
        {"as written", "tokenmanagement", asWritten, true},
        {"as written, again", "tokenmanagement", asWritten, true},
        {"another service as written", "FactoryReset", asWritten, true},
        {"another host", "FactoryReset", [](Poco::JSON::Object& e) { e.set("host", "10.0.0.7"); }, false},
        {"another host", "RefreshTokenManagement", [](Poco::JSON::Object& e) { e.set("host", "10.0.0.7"); },
         false},
        {"another port", "tokenmanagement", [](Poco::JSON::Object& e) { e.set("port", 30000); }, false},
        {"the port as text", "tokenmanagement", [](Poco::JSON::Object& e) { e.set("port", "29777"); }, false},
        {"another description", "FactoryReset", [](Poco::JSON::Object& e) { e.set("description", "left"); }, false},
        {"other versions", "FactoryReset",
         [](Poco::JSON::Object& e) {
             Poco::JSON::Array::Ptr versions(new Poco::JSON::Array);
             versions->add("9");
             e.set("versions", versions);
         },
         false},
        {"without privileges", "FactoryReset", [](Poco::JSON::Object& e) { e.remove("privileges"); }, false},
        {"another name", "tokenmanagement", [](Poco::JSON::Object& e) { e.set("name", "unrelated"); }, false},
    };
    std::set<std::string> staying;
    std::vector<std::string> rowIds;
    for (const Row& row : rows) {
        const auto ids = Store(*m_registry, EntryLike(list, row.name, row.change));
        ASSERT_EQ(1u, ids.size()) << row.what;
        rowIds.push_back(ids.front());
        if (!row.removed) {
            staying.insert(ids.front());
        }
    }
    ASSERT_TRUE(m_registration.registerServicesImpl(list));
    std::set<std::string> expected = staying;
    for (const auto& entry : Kept(m_registration)) {
        ASSERT_EQ(1u, entry.second.size()) << entry.first;
        expected.insert(entry.second.front());
    }
    EXPECT_EQ(3u, Kept(m_registration).size()) << "the three services registered";
    const std::set<std::string> afterStart = AllIds(*m_registry);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].removed, afterStart.count(rowIds[i]) == 0) << rows[i].what << ": " << rows[i].name;
    }
    EXPECT_EQ(expected, afterStart);

    // At a stop: the kept ones removed, then whatever else of the services'
    // own is left there.
    m_registration.unregisterServices();
    Store(*m_registry, EntryLike(list, "RefreshTokenManagement", asWritten));
    EXPECT_EQ(OrnalServiceRegistryRegistration::CleanUp::Done, m_registration.removeUnkeptEntries(list));
    EXPECT_EQ(staying, AllIds(*m_registry));
}

// The removal of entries left behind ends within its time limit however
// many there are and however slowly the registry removes them; the
// registration goes ahead, and each later one removes some more.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, ManySlowRemovalsEndWithinTheTimeLimitAndTheRegistrationGoesAhead) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    const auto left = Store(*m_registry, EntryLike(list, "FactoryReset", [](Poco::JSON::Object&) {}), 40);
    ASSERT_EQ(40u, left.size());
    m_registry->slow(1000, 0, "DELETE");
    std::size_t before = left.size();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(m_registration.registerServicesImpl(list));
        const auto took = std::chrono::steady_clock::now() - started;
        // The removals' 3 s, then the three registrations, and in the second
        // round the replaced ones' removals (1 s each); room for a slow build.
        EXPECT_LT(took, std::chrono::seconds(round == 1 ? 9 : 12))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(3u, Kept(m_registration).size());
        const std::size_t now = Registered(*m_registry)["FactoryReset"].size() - 1;
        EXPECT_LT(now, before) << "some removed";
        EXPECT_GT(now, 0u) << "not all: the time ran out";
        before = now;
    }
    // Each clean-up is cut by its own time limit mid-removal: that is running
    // out of time, never a removal that failed with time left.
    const auto cleanUps = [this] {
        std::ostringstream text;
        for (const auto& line : m_log->lines()) {
            if (line.body().find("emov") != std::string::npos) {
                text << line.body() << '\n';
            }
        }
        return text.str();
    };
    EXPECT_EQ(2u, m_log->linesWith("Warning: Removal of earlier registrations at ServiceRegistry ran out of time").size())
        << cleanUps();
    EXPECT_TRUE(m_log->linesWith("Error: Earlier registrations of the services could not be removed").empty())
        << cleanUps();
}

// Two copies of what the registration writes for each of its services, and a
// registry that answers every exchange 2 s late: one clean-up has time for a
// look-up and about one removal. Successive clean-ups, each within its time
// limit, remove every copy, whatever the name: none is always left for last.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, SuccessiveCleanUpsAgainstASlowRegistryRemoveTheCopiesOfEveryName) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    for (const char* name : {"FactoryReset", "RefreshTokenManagement", "tokenmanagement"}) {
        ASSERT_EQ(2u, Store(*m_registry, EntryLike(list, name, [](Poco::JSON::Object&) {}), 2).size()) << name;
    }
    m_registry->slow(2000);
    const auto left = [this] {
        std::size_t copies = 0;
        for (const auto& entry : Registered(*m_registry)) {
            copies += entry.second.size();
        }
        return copies;
    };
    // About one copy each time; the rest is room for a loaded machine.
    constexpr int kCleanUps = 12;
    int cleanUps = 0;
    while (left() > 0 && cleanUps < kCleanUps) {
        ++cleanUps;
        SCOPED_TRACE(cleanUps);
        const auto started = std::chrono::steady_clock::now();
        OrnalServiceRegistryRegistration::removeEntriesLeftBehind(list, {});
        const auto took = std::chrono::steady_clock::now() - started;
        // The time limit, and the exchange's socket it may have to end.
        EXPECT_LT(took, std::chrono::seconds(6))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    EXPECT_EQ(0u, left()) << "left after " << cleanUps << " clean-ups, by name: " << [this] {
        std::ostringstream text;
        for (const auto& entry : Registered(*m_registry)) {
            text << entry.first << " " << entry.second.size() << "; ";
        }
        return text.str();
    }();
    std::cout << "clean-ups until no copy was left: " << cleanUps << "\n";
}

// Stores count copies of the entry, each with a description of size bytes;
// their ids.
std::vector<std::string> StorePadded(ornal_test::RegistrySim& registry, const std::string& entry, int count,
                                     int size) {
    const auto reply = registry.command(R"({"cmd": "add", "entry": )" + entry + R"(, "count": )" +
                                        std::to_string(count) + R"(, "pad": {"member": "description", "size": )" +
                                        std::to_string(size) + "}}");
    std::vector<std::string> ids;
    for (unsigned int i = 0; i < reply->getArray("ids")->size(); ++i) {
        ids.push_back(reply->getArray("ids")->getElement<std::string>(i));
    }
    return ids;
}

// Other programs' entries, or a registry whose list look-up fails, never
// keep the services from being registered: when the whole list cannot be
// read, the services' own names are looked up and their left copies
// removed from those answers; when no look-up answers either, the
// registration goes ahead all the same. Other programs' entries stay. After
// a refused registration, too, one whose name's look-up can never answer
// holds the next attempt back no more than once: each name that answered
// was cleared.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, AListOthersMadeUnreadableNeverKeepsTheRegistration) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    const std::string foreign = R"({"name": "another.program", "port": 31000, "description": "its own"})";
    struct Row {
        const char* what;
        std::function<std::vector<std::string>()> arrange;  // the other programs' ids
        bool copyRemoved;  // the registration's own left copy of "tokenmanagement"
        bool firstRefused = false;  // the first attempt fails, the next must register
    };
    // count other programs' entries, each with a description of size bytes.
    const auto addForeign = [&](int count, int size) { return StorePadded(*m_registry, foreign, count, size); };
    const std::vector<Row> rows = {
        {"one entry of 1.1 MB", [&] { return addForeign(1, 1100000); }, true},
        {"6,000 small entries", [&] { return addForeign(6000, 100); }, true},
        {"6,000 entries of another host under the service's own name",
         [&] {
             return Store(*m_registry,
                          EntryLike(list, "tokenmanagement", [](Poco::JSON::Object& e) { e.set("host", "10.0.0.7"); }),
                          6000);
         },
         // Its name's answer is past the limit too: that name cannot be
         // cleaned up this time, the registration is made all the same.
         false},
        {"the whole list answered 503",
         [&] {
             m_registry->command(R"({"cmd": "script", "method": "GET", "target": "/", "status": 503})");
             return Store(*m_registry, foreign);
         },
         true},
        {"the whole list answered with no list",
         [&] {
             m_registry->command(
                 R"({"cmd": "script", "method": "GET", "target": "/", "status": 200, "body": "{\"data\": [1]}"})");
             return Store(*m_registry, foreign);
         },
         true},
        {"every look-up answered 503",
         [&] {
             m_registry->script("GET", 503, -1);
             return Store(*m_registry, foreign);
         },
         false},
        {"another host's entry of 1.1 MB under one of the names, the first registration refused",
         [&] {
             const auto ids = StorePadded(
                 *m_registry,
                 EntryLike(list, "FactoryReset", [](Poco::JSON::Object& e) { e.set("host", "10.0.0.7"); }), 1,
                 1100000);
             m_registry->script("PUT", 503);
             return ids;
         },
         true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        m_registry->clear();
        m_registry->command(R"({"cmd": "reset"})");
        OrnalServiceRegistryRegistration registration;
        registration.setCache(m_cache);
        const std::string copy =
            Store(*m_registry, EntryLike(list, "tokenmanagement", [](Poco::JSON::Object&) {})).front();
        const std::vector<std::string> others = row.arrange();
        if (row.firstRefused) {
            EXPECT_FALSE(registration.registerServicesImpl(list));
        }
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(registration.registerServicesImpl(list));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(3u, Kept(registration).size()) << "the three services registered";
        // The clean-up's time limit, and the registration's three exchanges.
        EXPECT_LT(took, std::chrono::seconds(10))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        m_registry->command(R"({"cmd": "reset"})");
        const std::set<std::string> ids = AllIds(*m_registry);
        EXPECT_EQ(row.copyRemoved, ids.count(copy) == 0);
        std::size_t othersLeft = 0;
        for (const std::string& id : others) {
            othersLeft += ids.count(id);
        }
        EXPECT_EQ(others.size(), othersLeft) << "other programs' entries removed";
        registration.unregisterServices();
    }
}

TEST_F(OrnalServiceRegistryRegistrationE2ETest, ARegistrationWhoseIdTheCacheRefusesIsStillKept) {
    m_cache.m_refuseUpdateOf = "RefreshTokenManagement";
    EXPECT_FALSE(m_registration.registerServicesImpl());
    EXPECT_EQ(1u, m_log->linesWith("Error: Failed to update id of service 'RefreshTokenManagement'").size());
    const auto registered = Registered(*m_registry);
    EXPECT_EQ(3u, registered.size());
    EXPECT_EQ(registered, Kept(m_registration));
    EXPECT_EQ(2u, m_cache.m_updates.size()) << "the others took their ids";

    m_registration.unregisterServices();
    EXPECT_TRUE(Registered(*m_registry).empty()) << "nothing left behind";
}

TEST_F(OrnalServiceRegistryRegistrationE2ETest, WithoutACacheSetTheOneInTheServiceLocatorIsUsed) {
    OrnalServiceRegistryRegistration registration;
    EXPECT_FALSE(registration.registerServicesImpl());
    EXPECT_EQ(1u, m_log->linesWith("Error: No JSONDataCache available").size());

    Poco::SharedPtr<ServiceRecordCacheIf> located(new ornal_test::ServiceCacheStub);
    static_cast<ornal_test::ServiceCacheStub&>(*located).add("located", 1234);
    ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(ServiceRecordCacheIf), located));
    EXPECT_TRUE(registration.registerServicesImpl());
    EXPECT_EQ(located.get(), registration.getCache());
    EXPECT_EQ(1u, Registered(*m_registry).count("located"));
    ApplicationServices::getLocator()->erase(&typeid(ServiceRecordCacheIf));
}

TEST_F(OrnalServiceRegistryRegistrationE2ETest, ServicesLostByTheRegistryAreRegisteredAgain) {
    // The token service front's cycle: register, monitor the first id; when
    // the registry no longer knows it, remove what is kept, rebuild the list
    // and register anew.
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    ASSERT_TRUE(m_registration.registerServicesImpl(list));
    ornal_test::RegistryFront front([&] {
        m_registration.unregisterServices();
        std::vector<MicroServiceInfo> fresh;
        const bool registered = m_registration.getServiceListImpl(fresh) && m_registration.registerServicesImpl(fresh);
        return registered ? fresh.front().getIdString() : std::string();
    });
    front.monitor(list.front().getIdString());

    std::set<std::string> seen;
    for (const auto& entry : Registered(*m_registry)) {
        seen.insert(entry.second.begin(), entry.second.end());
    }
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        m_registry->clear();
        ASSERT_TRUE(front.waitReRegistrations(round));
        std::lock_guard<std::mutex> lock(front.registryMutex());
        const auto registered = Registered(*m_registry);
        ASSERT_EQ(3u, registered.size());
        EXPECT_EQ(registered, Kept(m_registration)) << "the lost registrations are no longer kept";
        expectCacheHoldsRegisteredIds();
        for (const auto& entry : registered) {
            EXPECT_EQ(0u, seen.count(entry.second.front())) << "a new id for " << entry.first;
            seen.insert(entry.second.front());
        }
    }
    front.stop();
    m_registration.unregisterServices();
    EXPECT_TRUE(Registered(*m_registry).empty());
}

}  // namespace

namespace {

// The registry's entries of another run of the services, none kept here.
void RegisterAsAnotherRun(ornal_test::ServiceCacheStub& cache) {
    OrnalServiceRegistryRegistration earlier;
    earlier.setCache(cache);
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(earlier.getServiceListImpl(list));
    ASSERT_TRUE(earlier.registerServicesImpl(list));
}

}  // namespace

// A look-up answered 200 without a list is no empty list to the clean-up:
// it removes nothing, does not say Done, and the entries stay.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, ALookUpWithoutAListIsNoCleanUp) {
    RegisterAsAnotherRun(m_cache);
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    for (const char* body : {"{}", "{\"data\":null}", "{\"data\":{}}", "{\"data\":\"busy\"}", "{\"services\":[]}"}) {
        SCOPED_TRACE(body);
        m_registry->script("GET", 200, -1, "{}", body);
        EXPECT_NE(OrnalServiceRegistryRegistration::CleanUp::Done,
                  OrnalServiceRegistryRegistration::removeEntriesLeftBehind(list, {}));
        EXPECT_EQ(3u, Registered(*m_registry).size()) << "nothing removed";
        m_registry->command(R"({"cmd": "reset"})");
    }
    EXPECT_EQ(OrnalServiceRegistryRegistration::CleanUp::Done,
              OrnalServiceRegistryRegistration::removeEntriesLeftBehind(list, {}));
    EXPECT_TRUE(Registered(*m_registry).empty()) << "a list read";
}

// After a partial registration, kept entries whose removal is refused do
// not hold the rest back: the retry registers the others, and the kept one
// stays the only entry of its service.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, AKeptEntryWhoseRemovalFailsDoesNotHoldTheOthers) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    m_registry->script("PUT", 503, 1, "{}", "", 0, 1);  // the second is refused
    EXPECT_FALSE(m_registration.registerServicesImpl(list));
    const auto afterRefusal = Registered(*m_registry);
    ASSERT_EQ(1u, afterRefusal.size());
    m_registry->script("DELETE", 500, -1);
    ASSERT_TRUE(m_registration.registerServicesImpl(list));
    const auto afterRetry = Registered(*m_registry);
    ASSERT_EQ(3u, afterRetry.size());
    EXPECT_EQ(afterRefusal.begin()->second, afterRetry.at(afterRefusal.begin()->first)) << "kept, not doubled";
    EXPECT_EQ(afterRetry, Kept(m_registration));
}

// Refused registrations (a registry starting up) stored nothing: with the
// look-ups unreadable, the first accepted attempt after them registers.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, RefusedRegistrationsBeginNoHold) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    m_registry->script("GET", 500, -1);
    m_registry->script("PUT", 503, 2);
    EXPECT_FALSE(m_registration.registerServicesImpl(list));
    EXPECT_FALSE(m_registration.registerServicesImpl(list));
    EXPECT_TRUE(m_registration.registerServicesImpl(list));
    EXPECT_EQ(3u, Registered(*m_registry).size());
}

// After a registration whose answer was lost, a clean-up
// that reads the list and finds the entry but whose removal is refused must
// not hold the services back for the held spell's 10 minutes: a failed
// removal never holds the registration.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, AFailedRemovalOfTheCleanUpDoesNotHoldTheRegistration) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    m_registry->command(R"({"cmd": "lose", "method": "PUT", "count": 1})");
    EXPECT_FALSE(m_registration.registerServicesImpl(list));
    ASSERT_EQ(1u, Registered(*m_registry).size());
    m_registry->script("DELETE", 500, -1);
    EXPECT_TRUE(m_registration.registerServicesImpl(list)) << "held while only a removal fails";
    const auto registered = Registered(*m_registry);
    std::size_t entries = 0;
    for (const auto& name : registered) {
        entries += name.second.size();
    }
    EXPECT_EQ(3u, registered.size()) << "every name registered";
    EXPECT_EQ(4u, entries) << "the lost one left for a later clean-up";
}
