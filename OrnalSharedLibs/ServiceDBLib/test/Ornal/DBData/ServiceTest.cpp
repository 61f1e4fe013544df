// Services and resources: the resource map, elements bound to their
// resource, the list setters, and the copy of a resource.

#include "Ornal/DBData/Service.h"

#include <Poco/Exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Ornal::DBData;
using ::testing::HasSubstr;

// Checks how services and resources take in what they are given. A resource is bound to a service
// when it is built, and an element to a resource; addResource and setElement compare that parent
// before they accept anything. Null pointers are passed over by these two, while the list setters
// throw on them and keep the old list. The last test assigns a resource to one that belongs to
// another service.
TEST(ServiceTest, NewServiceAndResourceAreEmpty) {
    Service service;
    EXPECT_EQ(-1, service.getDBID());
    EXPECT_EQ(0, service.getPort());
    EXPECT_EQ(0u, service.getVisibility());
    EXPECT_TRUE(service.getResources().empty());
    EXPECT_TRUE(service.getPrivileges().empty());
    EXPECT_TRUE(service.getServiceCategories().empty());
    EXPECT_TRUE(service.getVersions().empty());
    EXPECT_TRUE(service.getId().isEmpty());
    const Resource resource(service);
    EXPECT_TRUE(resource.getElement().isNull());
    // The resource refers to the very service it was built with and not to a copy, so the service
    // has to outlive it.
    EXPECT_EQ(&service, &resource.getService());
    EXPECT_TRUE(resource.getEndpoints().empty());
}

TEST(ServiceTest, ResourcesAreFoundByExactNameAndTheFirstOfANameStays) {
    Service service;
    Poco::SharedPtr<Resource> first(new Resource(service));
    first->setName("tokens");
    Poco::SharedPtr<Resource> second(new Resource(service));
    second->setName("tokens");
    service.addResource(first);
    // No error is raised for a name that is taken: the second resource is dropped and the map
    // keeps one entry. The null pointer after it is skipped in the same quiet way.
    service.addResource(second);
    service.addResource(nullptr);
    EXPECT_EQ(first.get(), service.getResource("tokens").get());
    EXPECT_TRUE(service.getResource("Tokens").isNull());
    EXPECT_TRUE(service.getResource("x").isNull());
    EXPECT_EQ(1u, service.getResources().size());
}

TEST(ServiceTest, ResourcesAndElementsMustBelongToTheirParent) {
    Service service;
    Service other;
    Poco::SharedPtr<Resource> foreign(new Resource(other));
    try {
        // The parent is compared before anything is stored, so the map is still empty after the
        // exception.
        service.addResource(foreign);
        FAIL();
    } catch (const Poco::BugcheckException& e) {
        EXPECT_THAT(e.message(), HasSubstr("Can not add resource with different parent"));
    }
    EXPECT_TRUE(service.getResources().empty());

    Resource resource(service);
    Resource otherResource(service);
    Poco::SharedPtr<Element> mine(new Element(resource));
    resource.setElement(mine);
    try {
        resource.setElement(new Element(otherResource));
        FAIL();
    } catch (const Poco::BugcheckException& e) {
        EXPECT_THAT(e.message(), HasSubstr("Can not add element with different parent"));
    }
    // Null does not clear the element: the call changes nothing and mine stays in place.
    resource.setElement(nullptr);
    EXPECT_EQ(mine.get(), resource.getElement().get());
}

TEST(ServiceTest, ListSettersReplaceTheWholeListAndRefuseEmptyPointers) {
    Service service;
    service.setPrivileges(std::vector<std::string>{"read"});
    // The good entry stands before the null one, so a setter that replaced the list step by step
    // would leave "write" behind. The check below wants the old list untouched.
    const std::vector<Poco::SharedPtr<std::string>> broken{new std::string("write"), nullptr};
    EXPECT_THROW(service.setPrivileges(broken), Poco::NullPointerException);
    EXPECT_EQ(std::vector<std::string>{"read"}, service.getPrivileges());
    service.setPrivileges(std::vector<Poco::SharedPtr<std::string>>{new std::string("a"), new std::string("b")});
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), service.getPrivileges());

    // The result is true for an empty list too, so it does not tell whether any category was set.
    EXPECT_TRUE(service.setServiceCategories(std::vector<std::string>{}));
    EXPECT_TRUE(service.setServiceCategories(std::vector<std::string>{"x"}));
    // A named constant vector is accepted like the temporaries above, and "x" from the earlier
    // call is gone afterwards.
    const std::vector<std::string> categories{"c"};
    EXPECT_TRUE(service.setServiceCategories(categories));
    EXPECT_EQ(categories, service.getServiceCategories());
    service.setVersions(std::vector<Poco::SharedPtr<std::string>>{new std::string("1.0.0")});
    EXPECT_EQ(std::vector<std::string>{"1.0.0"}, service.getVersions());
}

TEST(ServiceTest, TextsAndPortAreReplaced) {
    Service service;
    service.setDescription("d");
    service.setSpec(std::string("{}"));
    service.setPort(29777);
    _ServiceVisibility visibility = 3;
    service.setVisibility(visibility);
    EXPECT_EQ("d", service.getDescription());
    EXPECT_EQ("{}", service.getSpec());
    EXPECT_EQ(29777, service.getPort());
    EXPECT_EQ(3u, service.getVisibility());
}

// The data cache copies a found resource into one built over a local copy of
// its service, then asks what it found.
TEST(ServiceTest, ResourceCopyTakesTheDescriptionButKeepsItsService) {
    Service service;
    Poco::SharedPtr<Resource> found(new Resource(service));
    found->setName("tokens");
    found->generateId();
    found->setDBID(4);
    found->setDescription("all tokens");
    found->setSpec("{\"a\":1}");
    // The parentheses ask for two default endpoints; just their number is compared later.
    found->setEndpoints(std::vector<Endpoint>(2));
    // The element is built over *found because setElement refuses one with another parent.
    found->setElement(new Element(*found));

    Service local;
    Resource copy(local);
    // The service was fixed when copy was constructed. The assignment takes over the name, both
    // ids, the element, the texts and the endpoints, but leaves that binding alone.
    copy = *found;
    EXPECT_EQ(&local, &copy.getService());
    EXPECT_EQ("tokens", copy.getName());
    EXPECT_EQ(found->getUUID(), copy.getUUID());
    EXPECT_EQ(4, copy.getDBID());
    // The element is shared and not cloned. It was built over *found, so copy now holds an element
    // whose parent is the source resource, a pairing that setElement would refuse.
    EXPECT_EQ(found->getElement().get(), copy.getElement().get());
    EXPECT_EQ("all tokens", copy.getDescription());
    EXPECT_EQ("{\"a\":1}", copy.getSpec());
    EXPECT_EQ(2u, copy.getEndpoints().size());
}

}  // namespace
