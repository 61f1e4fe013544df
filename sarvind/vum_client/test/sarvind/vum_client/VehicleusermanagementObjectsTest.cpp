// The generated data objects of "VehicleUserManagement": names, a user's
// fields, an ill-typed field, and the active user with its embedded user.

#include "TolmDataObjects_TOLM/Vehicleusermanagement.h"
#include "tolmutil/PocoJsonParser.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Service = tolmobjects_TOLM::VehicleusermanagementService;

// The parser is a temporary destroyed at the end of the statement, so callers hold on to the
// parsed object only through the returned shared pointer.
std::shared_ptr<tolmutil::JsonObject> Json(const std::string& text) {
    return tolmutil::PocoJsonParser().parse(text)->getObject();
}

TEST(VehicleusermanagementObjectsTest, NamesOfTheServiceAndItsResources) {
    EXPECT_EQ(Service::getServiceName(), "VehicleUserManagement");
    EXPECT_EQ(Service::User::getResourceName(), "users");
    EXPECT_EQ(Service::ActiveUser::getResourceName(), "activeUsers");
    EXPECT_EQ(Service::ActiveUser::getServiceName(), "VehicleUserManagement");
}

TEST(VehicleusermanagementObjectsTest, UserReadsItsFieldsAndWritesThemInKeyOrder) {
    // The input puts tokenExpirationDate before isPersonalizedOnlineAccessPossible, so output that
    // merely kept the input order would fail the checks on the written text.
    Service::User user(Json(R"({"id": "u1", "ssoId": "s1", "tokenExpirationDate": 100,)"
                            R"( "isPersonalizedOnlineAccessPossible": true})"));
    EXPECT_EQ(user.getId().getValue(), "u1");
    EXPECT_EQ(user.getSsoId().getValue(), "s1");
    EXPECT_EQ(user.getTokenExpirationDate().getValue(), 100);
    EXPECT_TRUE(user.getIsPersonalizedOnlineAccessPossible().getValue());
    std::ostringstream json;
    user.getDescriptor().getAsJson()->stringify(json);
    const std::string text = json.str();
    // For a key that is not in the text, find gives npos, the largest possible position, so a
    // missing left-hand key fails the comparison too.
    EXPECT_LT(text.find("isPersonalizedOnlineAccessPossible"), text.find("ssoId"));
    EXPECT_LT(text.find("ssoId"), text.find("tokenExpirationDate"));
}

TEST(VehicleusermanagementObjectsTest, IllTypedFieldStaysEmptyAndTheOthersAreRead) {
    // The date is a string where the first test reads a number; this one field is left unset while
    // ssoId from the same object is still read.
    Service::User user(Json(R"({"id": "u1", "ssoId": "s1", "tokenExpirationDate": "soon"})"));
    EXPECT_FALSE(user.getTokenExpirationDate().isSet());
    EXPECT_EQ(user.getSsoId().getValue(), "s1");
}

TEST(VehicleusermanagementObjectsTest, ActiveUserHoldsItsEmbeddedUser) {
    struct Case {
        const char* json;
        bool hasUser;
    };
    // A null user and an absent user must look the same to callers: both leave the field unset.
    const std::vector<Case> cases = {
        {R"({"id": "a1", "user": {"id": "u1", "ssoId": "s1"}})", true},
        {R"({"id": "a1", "user": null})", false},
        {R"({"id": "a1"})", false},
        // Without an id the user is still held (the fill ends with a warning).
        {R"({"id": "a1", "user": {"ssoId": "s1"}})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Service::ActiveUser active(Json(c.json));
        // This has to be an ASSERT, because the arrow access below is only meaningful once the
        // user is known to be set.
        ASSERT_EQ(active.getUser().isSet(), c.hasUser);
        if (c.hasUser) {
            EXPECT_EQ(active.getUser()->getSsoId().getValue(), "s1");
        }
    }
    Service::ActiveUser active(Json(R"({"id": "a1", "user": {"id": "u1", "ssoId": "s1"}})"));
    EXPECT_EQ(active.getUser()->getId().getValue(), "u1");
    // The filter entry for the embedded user carries its id, "u1", and not its ssoId, "s1".
    EXPECT_EQ(active.getDescriptor().getTolmFilter().getFilterMap().at("user"), "u1");
}

}  // namespace
