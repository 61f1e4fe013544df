// The service handle: what it hands the WebSocket manager.

#include "tolm/Service.h"

#include "FakeRegistryTransport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolm {
namespace test {
namespace {

// Keeps the descriptor of the last resource subscription.
class RecordingManager : public FakeManager {
public:
    // The callback is dropped and null is returned: the test that uses this class looks only at
    // the descriptor the handle passed on.
    std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<TolmResourceDescriptor const> descriptor,
                                                    ListCallback) override {
        // Shared ownership keeps the descriptor alive after the handle's call returns. A copy made
        // inside the handle could otherwise be gone, and its address reused, before the test
        // compares it.
        last = descriptor;
        return nullptr;
    }
    std::shared_ptr<Subscription> subscribeResourceWithUpdateLimit(std::shared_ptr<TolmResourceDescriptor const> descriptor,
                                                                   ListCallback, std::chrono::milliseconds limit) override {
        // Stores into the same field as the unlimited variant, so the test can check both paths
        // with one set of expectations.
        last = descriptor;
        lastLimit = limit;
        return nullptr;
    }
    std::shared_ptr<TolmResourceDescriptor const> last;
    // Starts at -1 because the test passes a limit of 0: a call that never got here cannot look
    // like one that did.
    std::chrono::milliseconds lastLimit{-1};
};

TEST(ServiceHandleTest, GenericDescriptorsReachTheManagerAsResourceDescriptorCopies) {
    auto manager = std::make_shared<RecordingManager>();
    Service handle(nullptr, manager);
    auto generic = std::make_shared<XObjectDescriptor>("svc", "res");
    // The name, paging limit and filter are set so that a copy made from service and resource
    // alone would differ. The name is compared directly, the rest as far as it shows in the query
    // string.
    generic->setName("n");
    generic->getQueryOptions().setPagingLimit(7);
    generic->getTolmFilter().add("kind", std::string("x"));
    // The plain call runs first. The recorded descriptor is not cleared between rounds, so in the
    // second round it is the change of the limit from -1 to 0 that shows the limited operation was
    // reached.
    for (bool limited : {false, true}) {
        if (limited) {
            handle.subscribeResourceWithUpdateLimit(std::shared_ptr<const XObjectDescriptor>(generic), nullptr,
                                                    std::chrono::milliseconds(0));
            EXPECT_EQ(manager->lastLimit.count(), 0);
        } else {
            handle.subscribeResource(std::shared_ptr<const XObjectDescriptor>(generic), nullptr);
        }
        // An assertion that ends the test, since the lines below dereference the pointer.
        ASSERT_TRUE(manager->last);
        // A copy, not the caller's object taken for another type.
        EXPECT_NE(static_cast<const void*>(manager->last.get()), static_cast<const void*>(generic.get()));
        EXPECT_EQ(manager->last->getService(), "svc");
        EXPECT_EQ(manager->last->getResource(), "res");
        EXPECT_EQ(manager->last->getName().getValue(), "n");
        // The expected text is built from the caller's descriptor instead of being written out, so
        // the check does not depend on the string's format.
        EXPECT_EQ(manager->last->createPropertySearchAndQueryOptionsString(),
                  generic->createPropertySearchAndQueryOptionsString());
    }
    // A resource descriptor passes as it is.
    std::shared_ptr<const XObjectDescriptor> typed = std::make_shared<TolmResourceDescriptor>("svc", "res");
    // The pointer's static type is the generic one while the object is a resource descriptor, so
    // the handle has to go by the object's real type. Until this call the manager still holds the
    // loop's last copy, so equal addresses can only come from this call.
    handle.subscribeResource(typed, nullptr);
    EXPECT_EQ(static_cast<const void*>(manager->last.get()), static_cast<const void*>(typed.get()));
}

// Records every call: the operation, the descriptor object, the duration;
// keeps the callbacks and answers each subscribe with a handle of its own.
class ForwardingProbe : public FakeManager {
public:
    struct Call {
        std::string operation;
        // Kept for its address only and not dereferenced; the test's own shared pointers keep the
        // objects alive.
        const XObjectDescriptor* descriptor = nullptr;
        // -1 stands for an operation that takes no duration, which keeps it apart from a real
        // duration of 0.
        long long duration = -1;
        std::shared_ptr<Subscription> answer;
    };
    std::shared_ptr<Subscription> subscribeElement(std::shared_ptr<XObjectDescriptor const> d, ElementCallback c) override {
        element = std::move(c);
        return note("subscribeElement", d.get(), -1);
    }
    std::shared_ptr<Subscription> subscribeElementWithInterval(std::shared_ptr<XObjectDescriptor const> d, ElementCallback c,
                                                               std::chrono::milliseconds interval) override {
        element = std::move(c);
        return note("subscribeElementWithInterval", d.get(), interval.count());
    }
    std::shared_ptr<Subscription> subscribeElementWithUpdateLimit(std::shared_ptr<XObjectDescriptor const> d,
                                                                  ElementCallback c,
                                                                  std::chrono::milliseconds limit) override {
        element = std::move(c);
        return note("subscribeElementWithUpdateLimit", d.get(), limit.count());
    }
    std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<TolmResourceDescriptor const> d,
                                                    ListCallback c) override {
        list = std::move(c);
        return note("subscribeResource", d.get(), -1);
    }
    std::shared_ptr<Subscription> subscribeResourceWithUpdateLimit(std::shared_ptr<TolmResourceDescriptor const> d,
                                                                   ListCallback c,
                                                                   std::chrono::milliseconds limit) override {
        list = std::move(c);
        return note("subscribeResourceWithUpdateLimit", d.get(), limit.count());
    }
    std::shared_ptr<Subscription> subscribeRoot(std::shared_ptr<XObjectDescriptor const> d, ListCallback c) override {
        list = std::move(c);
        return note("subscribeRoot", d.get(), -1);
    }
    std::shared_ptr<Subscription> subscribeRootWithUpdateLimit(std::shared_ptr<XObjectDescriptor const> d,
                                                               ListCallback c, std::chrono::milliseconds limit) override {
        list = std::move(c);
        return note("subscribeRootWithUpdateLimit", d.get(), limit.count());
    }
    // Folds the key and the flag into the operation text, so that one string comparison covers
    // both: key "/svc/res/#9" with the flag set gives "unsubscribe /svc/res/#9 base".
    void unsubscribe(const std::string& key, bool isBase) override {
        calls.push_back({"unsubscribe " + key + (isBase ? " base" : " page"), nullptr, -1, nullptr});
    }

    // In call order and not emptied between a test's rows, so the newest call is at the back.
    std::vector<Call> calls;
    // Each subscribe of its kind replaces the callback held here, so it has to be tried before the
    // next one is made.
    ElementCallback element;
    ListCallback list;

private:
    std::shared_ptr<Subscription> note(const std::string& operation, const XObjectDescriptor* descriptor,
                                       long long duration) {
        // The number is the count of calls before this one is added: the first answer gets "#0",
        // the second "#1". A new object each time lets the test tell by pointer which call an
        // answer belongs to.
        auto answer = std::make_shared<Subscription>(nullptr, std::make_shared<XObjectDescriptor>("svc", "res"),
                                                     Subscription::RESOURCE, "#" + std::to_string(calls.size()), false);
        calls.push_back({operation, descriptor, duration, answer});
        return answer;
    }
};

// Every subscribe operation reaches the manager's operation of its kind with
// the same descriptor object, the callback and the duration unchanged, and
// returns what the manager returned.
TEST(ServiceHandleTest, EachOperationForwardsToTheManagersOwnWithItsArgumentsUnchanged) {
    auto manager = std::make_shared<ForwardingProbe>();
    Service handle(nullptr, manager);
    // This and the next descriptor hold equal values but are separate objects, so comparing
    // addresses shows which one arrived.
    auto generic = std::make_shared<const XObjectDescriptor>("svc", "res");
    auto resource = std::make_shared<const TolmResourceDescriptor>("svc", "res");
    auto service = std::make_shared<const TolmServiceDescriptor>("svc");
    int elementCalls = 0;
    int listCalls = 0;
    // Both callbacks ignore their arguments, so the test can call them with nulls.
    auto onElement = [&elementCalls](std::shared_ptr<tolmutil::JsonObject>) { ++elementCalls; };
    auto onList = [&listCalls](std::shared_ptr<tolmutil::JsonArray>, std::shared_ptr<SubscriptionResponse const>) {
        ++listCalls;
    };
    struct Case {
        std::string operation;
        const XObjectDescriptor* descriptor;
        long long duration;
        bool element;
        // Wrapped in a function so that rows with different operations and descriptor types share
        // one table. The lambdas capture the locals by reference and run while those are still in
        // scope.
        std::function<std::shared_ptr<Subscription>()> call;
    };
    // Durations of 0 must arrive as 0, not as the -1 of an operation without one. The root
    // operation appears twice, since a service descriptor and a generic one must both end at the
    // same manager operation.
    const std::vector<Case> cases{
        {"subscribeElement", generic.get(), -1, true, [&] { return handle.subscribeElement(generic, onElement); }},
        {"subscribeElementWithInterval", generic.get(), 0, true,
         [&] { return handle.subscribeElementWithInterval(generic, onElement, std::chrono::milliseconds(0)); }},
        {"subscribeElementWithUpdateLimit", generic.get(), 250, true,
         [&] { return handle.subscribeElementWithUpdateLimit(generic, onElement, std::chrono::milliseconds(250)); }},
        {"subscribeResource", resource.get(), -1, false, [&] { return handle.subscribeResource(resource, onList); }},
        {"subscribeResourceWithUpdateLimit", resource.get(), 0, false,
         [&] { return handle.subscribeResourceWithUpdateLimit(resource, onList, std::chrono::milliseconds(0)); }},
        {"subscribeRoot", service.get(), -1, false, [&] { return handle.subscribeRoot(service, onList); }},
        {"subscribeRoot", generic.get(), -1, false, [&] { return handle.subscribeRoot(generic, onList); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        const size_t before = manager->calls.size();
        auto returned = c.call();
        // Exactly one call per operation: none or a second one fails here, before the newest
        // record is read.
        ASSERT_EQ(manager->calls.size(), before + 1);
        // The reference stays valid because nothing in the rest of the row adds to the vector.
        const auto& call = manager->calls.back();
        EXPECT_EQ(call.operation, c.operation);
        EXPECT_EQ(call.descriptor, c.descriptor);
        EXPECT_EQ(call.duration, c.duration);
        // Shared pointers compare by address, so an equal but newly made subscription would fail.
        EXPECT_EQ(returned, call.answer);
        // The callback the manager holds is the caller's.
        if (c.element) {
            // The counters run on across rows, so the increase is checked and not the total: the
            // third element row starts at 2 and expects 3.
            const int seen = elementCalls;
            manager->element(nullptr);
            EXPECT_EQ(elementCalls, seen + 1);
        } else {
            const int seen = listCalls;
            manager->list(nullptr, nullptr);
            EXPECT_EQ(listCalls, seen + 1);
        }
    }
    // The seven rows were answered with "#0" to "#6", so this key belongs to none of them and must
    // be passed on as it stands. The caller gives no flag; the handle itself supplies the base
    // one.
    handle.unsubscribe("/svc/res/#9");
    EXPECT_EQ(manager->calls.back().operation, "unsubscribe /svc/res/#9 base");
}

// A manager that is not connected refuses subscribing; the refusal reaches
// the caller.
TEST(ServiceHandleTest, TheManagersRefusalPassesThrough) {
    class Refusing : public FakeManager {
    public:
        std::shared_ptr<Subscription> subscribeElement(std::shared_ptr<XObjectDescriptor const>, ElementCallback) override {
            throw std::runtime_error("websocket is not connected");
        }
    };
    Service handle(nullptr, std::make_shared<Refusing>());
    // Passes only if the handle lets the exception out as a runtime error, neither swallowing it
    // nor turning it into an unrelated type. The message is not compared.
    EXPECT_THROW(handle.subscribeElement(std::make_shared<const XObjectDescriptor>("svc", "res"), nullptr),
                 std::runtime_error);
}

}  // namespace
}  // namespace test
}  // namespace tolm
