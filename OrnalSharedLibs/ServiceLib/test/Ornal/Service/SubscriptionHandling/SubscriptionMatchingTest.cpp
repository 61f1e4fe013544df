/*
 * Checks in two stages how a change finds the subscriptions it concerns, then how listeners are
 * told about subscriptions of a path. canSubscriptionMatch decides from the kind of change and the
 * path levels alone and may answer that the criteria are still to be checked. subscriptionApplies
 * gives the final yes or no, using the query of the subscription and the changed data.
 * SubscriptionEventFilter passes added and removed subscriptions to the delegates registered for
 * their path, and the last test covers its registration rules and a delegate that removes itself
 * while being called.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionMatching.h"

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionEventFilter.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"
#include "SubscriptionTestSupport.h"

#include <Poco/Delegate.h>
#include <gtest/gtest.h>

namespace ornal_service_test {
namespace {

using Ornal::Command::HttpRequest;
using Ornal::Command::RequestBase;
using Ornal::Command::UrlPath;
using Ornal::Command::WebSocketRequestObject;
using namespace Ornal::Service;

const std::string E1 = uuid(1);

// A changed element concerns itself and its resource but not the service above. Creating or
// deleting one is a plain Match for the resource, since its list changes, whereas a POST to an
// existing one needs the criteria. With fields set, a DELETE no longer matches the resource and
// needs the criteria for the element.
TEST(SubscriptionMatchingTest, KindOfChangeAndLevelsDecideBeforeTheCriteria) {
    struct Case {
        int type;
        std::string change;
        std::string subscription;
        bool fields;
        // Three outcomes: CheckCriteria means the levels fit but the query of the subscription
        // still has to decide.
        MatchResult result;
    };
    const std::string element = "/s/r/" + E1;
    const std::vector<Case> cases = {
        {HttpRequest::REQUEST_POST, "/s/r", "/s/r", false, Match},
        {HttpRequest::REQUEST_POST, "/s", "/s", false, Match},
        {HttpRequest::REQUEST_POST, element, element, false, CheckCriteria},
        {HttpRequest::REQUEST_POST, element, "/s/r", false, CheckCriteria},
        {HttpRequest::REQUEST_POST, element, "/s", false, NoMatch},
        {HttpRequest::REQUEST_POST, "/s/r", "/s", false, NoMatch},
        {HttpRequest::REQUEST_PUT, element, "/s/r", false, Match},
        {HttpRequest::REQUEST_PUT, element, element, false, NoMatch},
        {HttpRequest::REQUEST_PUT, "/s", "/", false, Match},
        {HttpRequest::REQUEST_PUT, "/s/r", "/s", false, NoMatch},
        {HttpRequest::REQUEST_DELETE, element, "/s/r", false, Match},
        {HttpRequest::REQUEST_DELETE, element, "/s/r", true, NoMatch},
        {HttpRequest::REQUEST_DELETE, element, element, true, CheckCriteria},
        {HttpRequest::REQUEST_DELETE, element, element, false, Match},
        {HttpRequest::REQUEST_DELETE, "/s", "/", false, Match},
        {HttpRequest::REQUEST_DELETE, "/s/r", "/s/r", false, NoMatch},
        {HttpRequest::REQUEST_GET, element, element, false, NoMatch},
        {HttpRequest::REQUEST_HEAD, "/s/r", "/s/r", false, NoMatch},
        {HttpRequest::REQUEST_UNDEFINED, "/s/r", "/s/r", false, NoMatch},
        {42, "/s/r", "/s/r", false, NoMatch},
    };
    for (const Case& c : cases) {
        // The streamed text is evaluated when a row fails, and it identifies the row because the
        // table has no names.
        EXPECT_EQ(c.result, canSubscriptionMatch(c.type, UrlPath(c.change), UrlPath(c.subscription), c.fields))
            << requestTypeName(c.type) << " " << c.change << " for " << c.subscription << " fields " << c.fields;
    }
}

// Keeps one connected proxy for building subscriptions. The constructor body runs after all
// members are initialised, so proxy can be connected although it is declared last; the client is
// destroyed before the server it is connected to.
class CriteriaTest : public ::testing::Test {
protected:
    CriteriaTest() : manager(new Ornal::Net::WebsocketConnectionManager), server(manager) {
        client = server.connect(&proxy);
    }

    // Creates the object directly, without a manager, so no subscribing check runs and nothing is
    // filed. That is enough here, as matching needs just the request.
    SubscriptionObjectPtr subscription(const std::string& event) {
        return SubscriptionObject::Create(
            proxy, WebSocketRequestObject("{\"type\":\"subscribe\",\"event\":\"" + event + "\"}"));
    }

    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> manager;
    WebsocketServer server;
    std::unique_ptr<Client> client;
    Ornal::Net::WebSocketProxy proxy{nullptr, nullptr};
};

// The same body gives different answers by level: {"name":"x"} against name=y is false for an
// element subscription, but true for the resource, whose list may just have lost that element. For
// attribute deletions the $fields of both sides are compared, so name against name,age applies and
// other against name does not.
TEST_F(CriteriaTest, CriteriaOfTheSubscriptionDecideAgainstTheChangedData) {
    struct Case {
        const char* name;
        int type;
        std::string change;
        std::string body;  // empty: no body
        std::string subscription;
        bool applies;
    };
    const std::string element = "/svc/r/" + E1;
    const std::vector<Case> cases = {
        {"no criteria", HttpRequest::REQUEST_POST, element, R"({"a":1})", element, true},
        {"fields named in the body", HttpRequest::REQUEST_POST, element, R"({"name":"x"})",
         element + "?$fields=name", true},
        {"fields not in the body", HttpRequest::REQUEST_POST, element, R"({"other":"x"})",
         element + "?$fields=name", false},
        {"fields without a body are left to the data compare", HttpRequest::REQUEST_POST, element, "",
         element + "?$fields=name", true},
        {"attribute filter not passed by an element subscription", HttpRequest::REQUEST_POST, element,
         R"({"name":"x"})", element + "?name=y", false},
        {"attribute filter passed", HttpRequest::REQUEST_POST, element, R"({"name":"y"})", element + "?name=y", true},
        {"a resource subscription sees elements leaving its filter", HttpRequest::REQUEST_POST, element,
         R"({"name":"x"})", "/svc/r?name=y", true},
        {"deleted attributes named by the subscription", HttpRequest::REQUEST_DELETE, element + "?$fields=name", "",
         element + "?$fields=name,age", true},
        {"deleted attributes the subscription does not name", HttpRequest::REQUEST_DELETE,
         element + "?$fields=other", "", element + "?$fields=name", false},
        {"a change that cannot match", HttpRequest::REQUEST_GET, element, "", element, false},
    };
    for (const Case& c : cases) {
        const SubscriptionObjectPtr s = subscription(c.subscription);
        // An empty text becomes a null pointer, not an empty object. The difference matters: with
        // no body the $fields criterion cannot be decided and the change is let through.
        const Poco::JSON::Object::Ptr body = c.body.empty() ? Poco::JSON::Object::Ptr() : json(c.body);
        EXPECT_EQ(c.applies, subscriptionApplies(c.type, RequestBase(c.change), body.get(), s.get())) << c.name;
    }
    // A null subscription is answered with false, so callers need no check of their own.
    EXPECT_FALSE(subscriptionApplies(HttpRequest::REQUEST_POST, RequestBase(element), nullptr, nullptr));
}

// Records the URIs it is notified of. With removeSelf set it takes its own delegate off from
// inside the notification, which changes the filter's registrations while they are being called.
struct FilterListener {
    void onAdded(SubscriptionAddedEventPayload& payload) { added.push_back(payload.subscription.getUri().toString()); }
    void onRemoved(SubscriptionRemovedEventPayload& payload) {
        removed.push_back(payload.subscription.getUri().toString());
        if (filter != nullptr && removeSelf) {
            // Poco compares delegates by target object and method, so a newly made one finds the
            // one registered earlier and none has to be kept.
            filter->removeEvent(UrlPath("/svc/r"), Poco::delegate(this, &FilterListener::onRemoved));
        }
    }
    std::vector<std::string> added;
    std::vector<std::string> removed;
    // Borrowed, not owned; it stays null for a listener that never removes itself.
    SubscriptionEventFilter* filter = nullptr;
    bool removeSelf = false;
};

TEST_F(CriteriaTest, EventFilterCallsTheDelegatesOfExactlyTheRegisteredPath) {
    SubscriptionEventFilter filter;
    FilterListener first;
    FilterListener second;
    first.filter = &filter;
    first.removeSelf = true;
    struct Registration {
        const char* name;
        std::string path;
        FilterListener* listener;
        bool accepted;
    };
    // A registration is refused when the same delegate is already there for the same path or when
    // the path is invalid. One listener on two paths and two listeners on one path are both
    // accepted.
    const std::vector<Registration> registrations = {
        {"first for the resource", "/svc/r", &first, true},
        {"the same again", "/svc/r", &first, false},
        {"the same for another path", "/svc/q", &first, true},
        {"a second listener", "/svc/r", &second, true},
        {"an invalid path", "/svc/r/notauuid", &second, false},
    };
    for (const Registration& r : registrations) {
        EXPECT_EQ(r.accepted, filter.registerEvent(UrlPath(r.path),
                                                   Poco::delegate(r.listener, &FilterListener::onRemoved)))
            << r.name;
    }
    // Additions are registered apart from removals: the same listener and path are accepted again
    // for the other event.
    EXPECT_TRUE(filter.registerEvent(UrlPath("/svc/r"), Poco::delegate(&second, &FilterListener::onAdded)));

    SubscriptionObjectPtr resource = subscription("/svc/r?$fields=id");
    SubscriptionObjectPtr element = subscription("/svc/r/" + E1);
    SubscriptionAddedEventPayload added{*element};
    // The element lies below the registered path and must reach nobody. The resource subscription
    // matches although its URI has a query, so its URI is the sole entry expected.
    filter.notifyAdditions(added);
    SubscriptionAddedEventPayload addedResource{*resource};
    filter.notifyAdditions(addedResource);
    EXPECT_EQ(std::vector<std::string>{"/svc/r?$fields=id"}, second.added);

    // The first delegate removes itself while notified; the second still hears it.
    SubscriptionRemovedEventPayload removed{*resource};
    // The first pass reaches both listeners and the second just the one that stayed, giving counts
    // of 1 and 2. Removing the first delegate again then returns false, while its registration for
    // "/svc/q" is untouched and can still be removed.
    filter.notifyRemovals(removed);
    filter.notifyRemovals(removed);
    EXPECT_EQ(1u, first.removed.size());
    EXPECT_EQ(2u, second.removed.size());
    EXPECT_FALSE(filter.removeEvent(UrlPath("/svc/r"), Poco::delegate(&first, &FilterListener::onRemoved)));
    EXPECT_TRUE(filter.removeEvent(UrlPath("/svc/q"), Poco::delegate(&first, &FilterListener::onRemoved)));
}

}  // namespace
}  // namespace ornal_service_test
