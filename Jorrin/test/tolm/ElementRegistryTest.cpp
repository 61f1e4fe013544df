// The element registry against the Tolm simulator: elements watched by their
// properties while they, and their service, come and go.

#include "tolm/ConfigManager.h"
#include "tolm/ElementRegistry.h"
#include "tolm/TolmServiceRegistry.h"

#include "FakeRegistryTransport.h"
#include "RegistryTestSupport.h"

#include "tolmutil/JsonFactory.h"

namespace tolm {
namespace test {
namespace {

using namespace std::chrono_literals;

// What one entry heard: element data by id, and the ids it lost.
class EntryLog {
public:
    ElementRegistryEntry::ElementCallback onElement() {
        return [this](std::shared_ptr<tolmutil::JsonObject> element) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_elements.push_back(element->getString("id"));
            }
            m_elementCount.add();
        };
    }
    ElementRegistryEntry::GoneCallback onGone() {
        return [this](const std::string& id) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_gone.push_back(id);
            }
            m_goneCount.add();
        };
    }
    bool waitElements(int n) const { return m_elementCount.waitFor(n); }
    bool waitGone(int n) const { return m_goneCount.waitFor(n); }
    std::vector<std::string> elements() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_elements;
    }
    std::vector<std::string> gone() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_gone;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_elements;
    std::vector<std::string> m_gone;
    Counter m_elementCount;
    Counter m_goneCount;
};

class ElementRegistryTest : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        auto config = std::make_shared<ConfigManager>();
        config->getServiceConfigs()["demo"] =
            ConfigManager::ServiceConfig(service.baseUri(), "/", true, 0ms, 0ms, false);
        TolmServiceRegistry::Settings settings;
        settings.mode = TolmServiceRegistry::STATIC_ONLY;
        serviceRegistry = std::make_shared<TolmServiceRegistry>(websocketFactory, config, logs, accessFactory,
                                                                callbackExecutor, requestExecutor, settings, nullptr);
        elements = std::make_shared<ElementRegistry>(serviceRegistry, logs->createLogger("ElementRegistry"));
        service.ok(oneLine(R"({"cmd": "resource", "service": "demo", "resource": "items", "elements": [
            {"id": "e1", "kind": "x", "v": 1}, {"id": "e2", "kind": "y", "v": 2}]})"));
    }
    void TearDown() override {
        elements->unsubscribeFromAll();
        RegistryFixture::TearDown();
        elements.reset();
        serviceRegistry.reset();
    }
    std::shared_ptr<ElementRegistryEntry> entry(EntryLog& log, const std::string& kind, bool all = true) {
        TolmFilter filter;
        filter.add("kind", kind);
        return std::make_shared<ElementRegistryEntry>(XObjectDescriptor("demo", "items"), filter, log.onElement(),
                                                      log.onGone(), all);
    }
    void put(const std::string& element) {
        service.ok(R"({"cmd": "element_put", "service": "demo", "resource": "items", "element": )" + element + "}");
    }
    void remove(const std::string& id) {
        service.ok(R"({"cmd": "element_remove", "service": "demo", "resource": "items", "id": ")" + id + R"("})");
    }
    // Element subscriptions of id that the service simulator received.
    Poco::JSON::Array::Ptr subscribed(const std::string& id, int count) {
        return wait(service, "ws", R"({"type": "subscribe", "key.id": ")" + id + R"("})", count);
    }

    std::shared_ptr<TolmServiceRegistry> serviceRegistry;
    std::shared_ptr<ElementRegistry> elements;
};

// A service registry that keeps the listener for the test to call, and a
// manager that keeps the resource subscription's callback: updates of any
// shape, an absent list included, reach the element registry on the test's
// thread.
class HeldListenerRegistry : public IServiceRegistry {
public:
    void addServiceListener(const std::string&, const UntypedServiceListener& listener, ServiceFactory) override {
        this->listener = listener;
    }
    void stop() override {}
    UntypedServiceListener listener;
};

class ResourceCallbackManager : public FakeManager {
public:
    std::shared_ptr<Subscription> subscribeElement(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                   ElementCallback) override {
        return std::make_shared<Subscription>(nullptr, descriptor, Subscription::ELEMENT, "/e", false);
    }
    std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<TolmResourceDescriptor const> descriptor,
                                                    ListCallback callback) override {
        update = std::move(callback);
        return std::make_shared<Subscription>(nullptr, descriptor, Subscription::RESOURCE, "/r", true);
    }
    ListCallback update;
};

// An element registry that watches every element of demo/items through a
// manager whose resource updates the test delivers itself.
struct HeldUpdates {
    HeldUpdates() {
        registry->registerEntry(entry, std::make_shared<XObjectDescriptor>("demo", "items"));
    }
    // The service comes: the registry subscribes the resource.
    bool connect() {
        if (!serviceRegistry->listener.serviceAvailable) {
            return false;
        }
        serviceRegistry->listener.serviceAvailable(std::make_shared<Service>(nullptr, manager));
        return static_cast<bool>(manager->update);
    }

    std::shared_ptr<HeldListenerRegistry> serviceRegistry = std::make_shared<HeldListenerRegistry>();
    std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
    std::shared_ptr<ElementRegistry> registry =
        std::make_shared<ElementRegistry>(serviceRegistry, logs->createLogger("ElementRegistry"));
    EntryLog log;
    std::shared_ptr<ElementRegistryEntry> entry = std::make_shared<ElementRegistryEntry>(
        XObjectDescriptor("demo", "items"), TolmFilter(), log.onElement(), log.onGone(), true);
    std::shared_ptr<ResourceCallbackManager> manager = std::make_shared<ResourceCallbackManager>();
};

TEST(ElementRegistryUpdateTest, AnUpdateWithoutAListDeclaresEveryWatchedElementGone) {
    HeldUpdates held;
    ASSERT_TRUE(held.connect());
    auto& registry = held.registry;
    auto& logs = held.logs;
    auto& log = held.log;
    auto& entry = held.entry;
    auto& manager = held.manager;
    auto list = tolmutil::JsonFactory::createJsonArray();
    for (const char* id : {"e1", "e2"}) {
        auto element = tolmutil::JsonFactory::createJsonObject();
        element->set("id", id);
        list->pushObject(element);
    }
    manager->update(list, nullptr);
    EXPECT_EQ(entry->getSubscribedIds().size(), 2u);
    manager->update(nullptr, nullptr);
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, "no elements available for resourceitems"));
    EXPECT_EQ(log.gone(), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_TRUE(entry->getSubscribedIds().empty());
    registry->unsubscribeFromAll();
}

// An element without a readable id costs only itself: it is logged as left
// out, and the update's other elements are still watched.
TEST(ElementRegistryUpdateTest, AnElementWithoutAReadableIdIsLeftOutAndTheRestOfTheUpdateCounts) {
    HeldUpdates held;
    ASSERT_TRUE(held.connect());
    auto& registry = held.registry;
    auto& logs = held.logs;
    auto& entry = held.entry;
    auto& manager = held.manager;
    manager->update(tolmutil::JsonFactory::createJsonParser()
                        ->parse(R"([{"id": "e1"}, {"id": 5}, {"name": "no id"}, 7, {"id": "e2"}])")
                        ->getArray(),
                    nullptr);
    EXPECT_EQ(entry->getSubscribedIds().size(), 2u);
    for (const char* index : {" left out element 1 ", " left out element 2 ", " left out element 3 "}) {
        EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, std::string("demo/items") + index)) << index;
    }
    registry->unsubscribeFromAll();
}

TEST_F(ElementRegistryTest, ServiceLostAndFoundAgainResubscribesTheWatchedElements) {
    EntryLog log;
    elements->registerEntry(entry(log, "x"), std::make_shared<XObjectDescriptor>("demo", "items"));
    ASSERT_TRUE(log.waitElements(1));
    put(R"({"id": "e1", "kind": "x", "v": 5})");
    ASSERT_TRUE(log.waitElements(2));
    serviceGoes();
    ASSERT_TRUE(log.waitGone(1));
    EXPECT_EQ(log.gone(), std::vector<std::string>{"e1"});
    EXPECT_FALSE(elements->isResourceSubscribed("demo", "items"));
    serviceComes();
    ASSERT_TRUE(log.waitElements(3));
    subscribed("e1", 2);
    EXPECT_EQ(elements->watchers("demo", "items", "e1"), 1u);
    // The element leaves the list: the entry hears it gone.
    remove("e1");
    ASSERT_TRUE(log.waitGone(2));
    EXPECT_EQ(log.elements(), (std::vector<std::string>{"e1", "e1", "e1"}));
}

TEST_F(ElementRegistryTest, UnregisteringOneEntryKeepsTheResourceForTheOthersAndLaterEntriesAreServedAtOnce) {
    EntryLog first;
    EntryLog second;
    auto a = entry(first, "x");
    auto b = entry(second, "y");
    elements->registerEntry(a, nullptr);
    ASSERT_TRUE(first.waitElements(1));
    elements->registerEntry(b, nullptr);
    ASSERT_TRUE(second.waitElements(1));
    elements->unregisterEntry(a);
    EXPECT_EQ(first.gone(), std::vector<std::string>{"e1"});
    EXPECT_TRUE(elements->isResourceSubscribed("demo", "items"));
    // The remaining entry still hears of new elements.
    put(R"({"id": "e3", "kind": "y"})");
    ASSERT_TRUE(second.waitElements(2));
    EXPECT_EQ(second.elements(), (std::vector<std::string>{"e2", "e3"}));

    // The last entry gone: the resource subscription ends.
    elements->unregisterEntry(b);
    EXPECT_FALSE(elements->isResourceSubscribed("demo", "items"));
    wait(service, "ws", R"({"type": "unsubscribe", "key.kind": "resource"})");
    // A new entry while the service is connected is served now, not at the
    // service's next connection.
    EntryLog third;
    elements->registerEntry(entry(third, "x"), nullptr);
    ASSERT_TRUE(third.waitElements(1));
    EXPECT_EQ(third.elements(), std::vector<std::string>{"e1"});
    // Unregistering an entry twice changes nothing.
    elements->unregisterEntry(b);
    EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning,
                          "Tried to unregister and already not registered entry in ElementRegistry"));
}

// The read that serves an entry registered while its resource is subscribed
// already: a failed read is reported and made again, three reads in all,
// rather than leaving the entry without its elements and without a word.
TEST_F(ElementRegistryTest, AFailedReadForANewEntryIsReportedAndMadeAgain) {
    EntryLog first;
    elements->registerEntry(entry(first, "x"), nullptr);
    ASSERT_TRUE(first.waitElements(1));
    struct Row {
        int failures;
        const char* log;
        std::vector<std::string> elements;
    };
    const std::vector<Row> rows = {
        {1, "could not read demo/items for an entry (read 1 of 3), reading again: status 503", {"e2"}},
        {3, "could not read demo/items for an entry (read 3 of 3), giving up: status 503", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.failures) + " failed reads");
        logs->clear();
        service.ok(R"({"cmd": "script", "method": "GET", "status": 503, "count": )" + std::to_string(row.failures) +
                   "}");
        EntryLog log;
        elements->registerEntry(entry(log, "y"), nullptr);
        ASSERT_TRUE(logs->waitFor(row.log));
        if (!row.elements.empty()) {
            ASSERT_TRUE(log.waitElements(static_cast<int>(row.elements.size())));
        } else {
            // The last read's report came; nothing is subscribed after it.
            wait(service, "requests", R"({"answer": 503})", row.failures);
        }
        EXPECT_EQ(log.elements(), row.elements);
        service.ok(R"({"cmd": "clear_scripts"})");
        service.ok(R"({"cmd": "clear_logs"})");
    }
}

TEST_F(ElementRegistryTest, SingleMatchEntryTakesOneElementAndTheNextOnceItIsGone) {
    put(R"({"id": "e3", "kind": "x"})");
    EntryLog log;
    elements->registerEntry(entry(log, "x", false), nullptr);
    ASSERT_TRUE(log.waitElements(1));
    EXPECT_EQ(log.elements(), std::vector<std::string>{"e1"});
    EXPECT_EQ(elements->watchers("demo", "items", "e3"), 0u);
    remove("e1");
    ASSERT_TRUE(log.waitElements(2));
    EXPECT_EQ(log.elements(), (std::vector<std::string>{"e1", "e3"}));
    EXPECT_EQ(log.gone(), std::vector<std::string>{"e1"});
    // An element whose properties come to pass the filter is picked up by
    // the next update.
    EntryLog late;
    elements->registerEntry(entry(late, "z"), nullptr);
    put(R"({"id": "e2", "kind": "z"})");
    ASSERT_TRUE(late.waitElements(1));
    EXPECT_EQ(late.elements(), std::vector<std::string>{"e2"});
}

TEST_F(ElementRegistryTest, TwoEntriesShareOneResourceSubscriptionAndUnsubscribeFromAllEndsEverything) {
    EntryLog one;
    EntryLog two;
    elements->registerEntry(entry(one, "x"), nullptr);
    elements->registerEntry(entry(two, "x"), nullptr);
    ASSERT_TRUE(one.waitElements(1));
    ASSERT_TRUE(two.waitElements(1));
    EXPECT_EQ(elements->watchers("demo", "items", "e1"), 2u);
    auto resources = wait(service, "ws", R"({"type": "subscribe", "key.kind": "resource"})");
    EXPECT_EQ(resources->size(), 1u);
    elements->unsubscribeFromAll();
    EXPECT_FALSE(elements->isResourceSubscribed("demo", "items"));
    // Each element subscription and the resource subscription end; the
    // entries are not told.
    wait(service, "ws", R"({"type": "unsubscribe"})", 3);
    EXPECT_TRUE(one.gone().empty());
    EXPECT_TRUE(two.gone().empty());
}

TEST_F(ElementRegistryTest, DestructionWithUpdatesPendingReachesNothingFreed) {
    for (int round = 0; round < 3; ++round) {
        EntryLog log;
        elements->registerEntry(entry(log, "x"), nullptr);
        ASSERT_TRUE(log.waitElements(1));
        // Updates on their way while the registries go.
        put(R"({"id": "e9", "kind": "x"})");
        put(R"({"id": "e1", "kind": "x", "v": )" + std::to_string(round) + "}");
        elements.reset();
        serviceRegistry->stop();
        serviceRegistry.reset();
        onExecutor([] {});
        websocketFactory->stopAndClearAll();
        onExecutor([] {});
        SetUp();
    }
}

}  // namespace
}  // namespace test
}  // namespace tolm
