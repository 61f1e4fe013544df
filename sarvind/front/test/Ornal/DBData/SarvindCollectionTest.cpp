/*
 * Checks the three service descriptions that SarvindCollection builds: ports and versions, the
 * JSON spec texts, the attribute constraints and the endpoint rights. The first two tests fill a
 * collection with initialise() and walk its map of services; the other two call the static create
 * functions, which give one service for a port without a collection. Lookups go from service to
 * resource to element, and from there to the attributes and their constraints. Endpoints hang on
 * the resource as well as on its element, and the two sets differ.
 */
#include "Ornal/DBData/SarvindCollection.h"

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/Constraint.h"
#include "Ornal/DBData/Element.h"
#include "Ornal/DBData/Endpoint.h"
#include "Ornal/DBData/Resource.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace Ornal {
namespace DBData {
namespace {

// The size check is an EXPECT, so it records a failure and goes on: with two constraints the first
// is still returned, and with none at(0) throws. The result refers into the service's own model,
// so the caller has to keep the service alive while using it.
const aConstraint& OnlyConstraint(const Service& service, const std::string& resource, const std::string& attribute) {
    const auto& constraints = service.getResource(resource)->getElement()->getAttributes().at(attribute)->getConstraints();
    EXPECT_EQ(constraints.size(), 1u) << attribute;
    return *constraints.at(0);
}

// Writes a parsed object back without indentation. Poco keeps the members of an object sorted by
// key unless told to preserve their order, so two texts that differ only in whitespace or member
// order come out equal. A value that is not an object makes extract throw.
std::string Compact(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    value.extract<Poco::JSON::Object::Ptr>()->stringify(out);
    return out.str();
}

TEST(SarvindCollectionTest, InitialiseBuildsExactlyTheThreeServicesAndReplacesThemOnRepeat) {
    SarvindCollection collection;
    collection.initialise();
    ASSERT_EQ(collection.getServices().size(), 3u);
    for (const auto& entry : collection.getServices()) {
        EXPECT_EQ(entry.second->getPort(), 29777) << entry.first;
        EXPECT_EQ(entry.second->getName(), entry.first);
        EXPECT_EQ(entry.second->getVersions().size(), 1u);
        EXPECT_EQ(entry.second->getServiceCategories(), Service::TextList{"system"});
        EXPECT_EQ(entry.second->getPrivileges(), Service::TextList{"/"});
    }
    // The ports go to tokenmanagement, FactoryReset and RefreshTokenManagement in this order. The
    // size must stay at 3, as a second call replaces the entries and does not add to them.
    collection.initialise(1001, 1002, 1003);
    ASSERT_EQ(collection.getServices().size(), 3u);
    EXPECT_EQ(collection.getServices().at("tokenmanagement")->getPort(), 1001);
    EXPECT_EQ(collection.getServices().at("FactoryReset")->getPort(), 1002);
    EXPECT_EQ(collection.getServices().at("RefreshTokenManagement")->getPort(), 1003);
    EXPECT_EQ(collection.getServices().at("tokenmanagement")->getVersions(), Service::TextList{"1.4.0"});
    EXPECT_EQ(collection.getServices().at("FactoryReset")->getVersions(), Service::TextList{"1.3.0"});
    EXPECT_EQ(collection.getServices().at("RefreshTokenManagement")->getVersions(), Service::TextList{"1.0.0"});
}

TEST(SarvindCollectionTest, EachResourceSpecIsTheMemberOfItsServiceSpecCharacterForCharacter) {
    SarvindCollection collection;
    collection.initialise();
    for (const auto& entry : collection.getServices()) {
        Poco::JSON::Parser parser;
        const Poco::JSON::Object::Ptr serviceText =
            parser.parse(entry.second->getSpec()).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(serviceText->getValue<std::string>("name"), entry.first);
        EXPECT_EQ(serviceText->getValue<std::string>("description"), entry.second->getDescription());
        // Besides name and description there is one member for each resource, so a service with
        // two resources has 4 members. A resource left out of the model but present in the text
        // would show up here.
        EXPECT_EQ(serviceText->size(), 2 + entry.second->getResources().size());
        for (const auto& resource : entry.second->getResources()) {
            const std::string& text = resource.second->getSpec();
            // The search is on raw text: the resource's spec must follow its quoted name and the
            // colon directly, so even a changed space in one of the two texts fails.
            EXPECT_NE(entry.second->getSpec().find("\"" + resource.first + "\":" + text), std::string::npos)
                << resource.first;
            Poco::JSON::Parser resourceParser;
            resourceParser.setAllowComments(false);
            const Poco::JSON::Object::Ptr resourceText =
                resourceParser.parse(text).extract<Poco::JSON::Object::Ptr>();
            // Compares the parsed forms too, which ties the text to the member found under the
            // resource's name at the top level; the search above would also match it deeper in the
            // document.
            EXPECT_EQ(Compact(serviceText->get(resource.first)), Compact(resourceText));
            const Poco::JSON::Object::Ptr model = resourceText->getObject("model");
            EXPECT_EQ(model->getValue<std::string>("name"), resource.second->getElement()->getName());
            EXPECT_EQ(model->getValue<std::string>("resource"), entry.first + "." + resource.first);
            // Every modelled attribute is documented, and nothing else.
            EXPECT_EQ(model->getObject("properties")->size(), resource.second->getElement()->getAttributes().size())
                << resource.first;
        }
    }
}

TEST(SarvindCollectionTest, ConstraintsAcceptWhatClientsSendAndRefuseTheRest) {
    const Poco::SharedPtr<Service> tokens = SarvindCollection::createTokenmanagement(1);
    const Poco::SharedPtr<Service> resets = SarvindCollection::createFactoryReset(1);
    const Poco::SharedPtr<Service> rtm = SarvindCollection::createRefreshTokenManagement(1);
    // Holds the constraint by reference, so the three services above must stay in scope until the
    // loop over the cases is done.
    struct Case {
        const aConstraint& constraint;
        std::string value;
        bool accepted;
    };
    // The refused ids are near misses: one lacks the last digit, the other keeps all 36 characters
    // but has its first hyphen one place late, giving groups of 9 and 3. Hex digits may be of
    // either case, while enum values must match case exactly. The same attribute name can have
    // different values per resource: errorUserMismatch is valid for userTokens but not for
    // accessTokens.
    const std::vector<Case> cases = {
        {OnlyConstraint(*tokens, "userTokens", "ssoid"), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
        {OnlyConstraint(*tokens, "userTokens", "ssoid"), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
        {OnlyConstraint(*tokens, "userTokens", "ssoid"), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
        {OnlyConstraint(*tokens, "userTokens", "ssoid"), "0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", false},
        {OnlyConstraint(*tokens, "accessTokens", "statusCode"), "errorBackend", true},
        {OnlyConstraint(*tokens, "accessTokens", "statusCode"), "errorUserMismatch", false},
        {OnlyConstraint(*tokens, "userTokens", "statusCode"), "errorUserMismatch", true},
        {OnlyConstraint(*resets, "resets", "category"), "exteriourLight", true},
        {OnlyConstraint(*resets, "resets", "category"), "eCharging", true},
        {OnlyConstraint(*resets, "resets", "category"), "ExteriourLight", false},
        {OnlyConstraint(*resets, "resets", "lastReset"), "2026-01-02T03:04:05Z", true},
        {OnlyConstraint(*resets, "resets", "lastReset"), "2026-01-02T03:04:05.678+01:00", true},
        {OnlyConstraint(*resets, "resets", "lastReset"), "2026-01-02 03:04:05Z", false},
        {OnlyConstraint(*resets, "resets", "restrictionReason"), "speed", true},
        {OnlyConstraint(*rtm, "refreshTokenMetadata", "userStatus"), "expiredUser", true},
        {OnlyConstraint(*rtm, "refreshTokenMetadata", "userStatus"), "ActiveUser", false},
        {OnlyConstraint(*rtm, "identityTokens", "uri"), "/RefreshTokenManagement/identityTokens/x", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Attribute::checkAttributeStringValue(c.value, c.constraint), c.accepted) << c.value;
    }
    const auto& category = resets->getResource("resets")->getElement()->getAttributes().at("category");
    // The cast to a reference throws std::bad_cast if the constraint is of another kind, so this
    // also proves that category is limited by an enum. A value added to or taken from that list
    // has to be matched by this count.
    EXPECT_EQ(dynamic_cast<const ConstraintEnum&>(*category->getConstraints().at(0)).getEnumValues().size(), 71u);
    EXPECT_TRUE(rtm->getResource("refreshTokenMetadata")
                    ->getElement()->getAttributes().at("expirationDate")->getConstraints().empty());
    EXPECT_EQ(resets->getResource("resets")->getElement()->getAttributes().at("isFactoryDefault")->getType(),
              Boolean);
}

TEST(SarvindCollectionTest, EndpointRightsFollowTheServicesInterfaces) {
    const Poco::SharedPtr<Service> tokens = SarvindCollection::createTokenmanagement(1);
    const Poco::SharedPtr<Service> resets = SarvindCollection::createFactoryReset(1);
    const Poco::SharedPtr<Service> rtm = SarvindCollection::createRefreshTokenManagement(1);
    // The two helpers keep the levels apart: this one gives the endpoints of the resource as a
    // whole, the next one those of a single element in it. Both return copies.
    const auto resource = [](const Poco::SharedPtr<Service>& service, const char* name) {
        return service->getResource(name)->getEndpoints();
    };
    const auto element = [](const Poco::SharedPtr<Service>& service, const char* name) {
        return service->getResource(name)->getElement()->getEndpoints();
    };
    // Access tokens can be read one by one but not listed.
    EXPECT_FALSE(Endpoint::checkGetAllowed(resource(tokens, "accessTokens")));
    EXPECT_TRUE(Endpoint::checkGetAllowed(element(tokens, "accessTokens")));
    // The braces name the attributes the request refers to. Deleting is allowed for the token
    // attribute, and refused when no attribute is named.
    EXPECT_TRUE(Endpoint::checkDeleteAllowed(element(tokens, "accessTokens"), {"token"}));
    EXPECT_FALSE(Endpoint::checkDeleteAllowed(element(tokens, "accessTokens"), {}));
    EXPECT_TRUE(Endpoint::checkGetAllowed(resource(resets, "resets")));
    bool missing = false;
    bool forbidden = false;
    EXPECT_TRUE(Endpoint::checkPostAllowed(element(resets, "resets"), {"isFactoryDefault"}, missing, forbidden));
    EXPECT_FALSE(Endpoint::checkPostAllowed(element(resets, "resets"), {"category"}, missing, forbidden));
    // Both ssoid and token are needed to create an identity token entry; ssoid alone is refused.
    EXPECT_TRUE(Endpoint::checkPostAllowed(resource(rtm, "identityTokens"), {"ssoid", "token"}, missing, forbidden));
    EXPECT_FALSE(Endpoint::checkPostAllowed(resource(rtm, "identityTokens"), {"ssoid"}, missing, forbidden));
    EXPECT_FALSE(Endpoint::checkGetAllowed(resource(rtm, "identityTokens")));
    EXPECT_TRUE(Endpoint::checkGetAllowed(resource(rtm, "refreshTokenMetadata")));
    EXPECT_EQ(element(tokens, "userTokens").size(), 4u);
}

}  // namespace
}  // namespace DBData
}  // namespace Ornal
