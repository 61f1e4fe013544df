// The removal of the entries that registrations of the services left at
// the registry simulator on [::1]:80 (each case in its own sandbox): only
// what the registration writes, never another host's or program's entry,
// within its time limit, name by name when the whole list cannot be read,
// and nothing on a look-up that holds no list.

#include "Ornal/Service/OrnalServiceRegistryRegistration.h"

#include "Ornal/RegistrySimTestSupport.h"
#include "Ornal/Service/ServiceCacheTestSupport.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::MicroServiceInfo;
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

class OrnalServiceRegistryRegistrationE2ETest : public ornal_test::RegistryE2ETest {
protected:
    OrnalServiceRegistryRegistrationE2ETest() : RegistryE2ETest(Poco::Message::PRIO_DEBUG) {}

    void SetUp() override {
        RegistryE2ETest::SetUp();
        m_cache.addTokenServices();
        m_registration.setCache(m_cache);
    }

    ornal_test::ServiceCacheStub m_cache;
    OrnalServiceRegistryRegistration m_registration;
};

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
    // A registered one of each service, kept.
    std::set<std::string> kept;
    for (const MicroServiceInfo& service : list) {
        kept.insert(Store(*m_registry, EntryLike(list, service.getName(), asWritten)).front());
    }
    OrnalServiceRegistryRegistration::LookedUp lookedUp;
    EXPECT_EQ(OrnalServiceRegistryRegistration::CleanUp::Done,
              OrnalServiceRegistryRegistration::removeEntriesLeftBehind(
                  list, kept, OrnalServiceRegistryRegistration::CLEAN_UP_TIME, nullptr, &lookedUp));
    const std::set<std::string> after = AllIds(*m_registry);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].removed, after.count(rowIds[i]) == 0) << rows[i].what << ": " << rows[i].name;
    }
    std::set<std::string> expected = staying;
    expected.insert(kept.begin(), kept.end());
    EXPECT_EQ(expected, after);
    EXPECT_EQ(lookedUp.namesRead, lookedUp.namesCleared) << "every name read and cleared";
    EXPECT_EQ(3u, lookedUp.namesRead.size());
    for (const std::string& id : kept) {
        EXPECT_EQ(1u, lookedUp.idsListed.count(id)) << "a kept id is listed";
    }
}

// The removal of entries left behind ends within its time limit however
// many there are and however slowly the registry removes them, and each
// later one removes some more.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, ManySlowRemovalsEndWithinTheTimeLimitAndEachRemovesSome) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    const auto left = Store(*m_registry, EntryLike(list, "FactoryReset", [](Poco::JSON::Object&) {}), 40);
    ASSERT_EQ(40u, left.size());
    m_registry->slow(1000, 0, "DELETE");
    std::size_t before = left.size();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(OrnalServiceRegistryRegistration::CleanUp::OutOfTime,
                  OrnalServiceRegistryRegistration::removeEntriesLeftBehind(list, {}));
        const auto took = std::chrono::steady_clock::now() - started;
        // The removals' 3 s, and the exchange it may have to end; room for
        // a slow build.
        EXPECT_LT(took, std::chrono::seconds(7))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        const std::size_t now = Registered(*m_registry)["FactoryReset"].size();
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

// Other programs' entries, or a registry whose list look-up fails: when the
// whole list cannot be read, the services' own names are looked up and
// their left copies removed from those answers, within the time limit;
// what the names' answers say is told (read, cleared). Other programs'
// entries stay.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, AListOthersMadeUnreadableIsReadNameByNameAndOthersEntriesStay) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    const std::string foreign = R"({"name": "another.program", "port": 31000, "description": "its own"})";
    struct Row {
        const char* what;
        std::function<std::vector<std::string>()> arrange;  // the other programs' ids
        bool copyRemoved;  // the registration's own left copy of "tokenmanagement"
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
        {"another host's entry of 1.1 MB under one of the names",
         [&] {
             return StorePadded(
                 *m_registry,
                 EntryLike(list, "FactoryReset", [](Poco::JSON::Object& e) { e.set("host", "10.0.0.7"); }), 1,
                 1100000);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        m_registry->clear();
        m_registry->command(R"({"cmd": "reset"})");
        const std::string copy =
            Store(*m_registry, EntryLike(list, "tokenmanagement", [](Poco::JSON::Object&) {})).front();
        const std::vector<std::string> others = row.arrange();
        const auto started = std::chrono::steady_clock::now();
        OrnalServiceRegistryRegistration::LookedUp lookedUp;
        OrnalServiceRegistryRegistration::removeEntriesLeftBehind(
            list, {}, OrnalServiceRegistryRegistration::CLEAN_UP_TIME, nullptr, &lookedUp);
        const auto took = std::chrono::steady_clock::now() - started;
        // The clean-up's time limit, and the exchange it may have to end.
        EXPECT_LT(took, std::chrono::seconds(7))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(row.copyRemoved, lookedUp.namesCleared.count("tokenmanagement") == 1)
            << "told cleared only when it was";
        m_registry->command(R"({"cmd": "reset"})");
        const std::set<std::string> ids = AllIds(*m_registry);
        EXPECT_EQ(row.copyRemoved, ids.count(copy) == 0);
        std::size_t othersLeft = 0;
        for (const std::string& id : others) {
            othersLeft += ids.count(id);
        }
        EXPECT_EQ(others.size(), othersLeft) << "other programs' entries removed";
    }
}

// A look-up answered 200 without a list is no empty list to the clean-up:
// it removes nothing, does not say Done, and the entries stay.
TEST_F(OrnalServiceRegistryRegistrationE2ETest, ALookUpWithoutAListIsNoCleanUp) {
    std::vector<MicroServiceInfo> list;
    ASSERT_TRUE(m_registration.getServiceListImpl(list));
    // Another run's entries, none kept here.
    for (const MicroServiceInfo& service : list) {
        Store(*m_registry, EntryLike(list, service.getName(), [](Poco::JSON::Object&) {}));
    }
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

}  // namespace
