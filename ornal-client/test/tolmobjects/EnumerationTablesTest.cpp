// The exported text tables of the generated services: the pairs of each
// table, inverse to their partners, matched exactly.

#include "TolmDataObjects_TOLM/Authentictime.h"
#include "TolmDataObjects_TOLM/Clampcontrol.h"
#include "TolmDataObjects_TOLM/Immobilizer.h"
#include "TolmDataObjects_TOLM/Servicemanagement.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tolmobjects_test {
namespace {

using tolmobjects_TOLM::AuthentictimeService;
using tolmobjects_TOLM::ClampcontrolService;
using tolmobjects_TOLM::ImmobilizerService;

// The position of a text in the list is the number expected of its enumerator, so a table passes
// when its values run from 0 without a gap. For the clamp types, "Clamp75_X" at position 2 must be
// the text of value 2 and lead back to 2. A new enumerator therefore needs its text at the place
// of its number.
template <typename E>
void ExpectTable(const std::map<E, std::string>& toText, const std::map<std::string, E>& toValue,
                 const std::vector<std::string>& texts) {
    // The loop looks up the listed positions alone, so an extra pair in either map would go
    // unnoticed without the size checks. A failed ASSERT leaves this helper, and the calling test
    // goes on with its next table.
    ASSERT_EQ(toText.size(), texts.size());
    ASSERT_EQ(toValue.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto value = static_cast<E>(i);
        EXPECT_EQ(toText.at(value), texts[i]);
        // The way back starts from the text found in the first map, which makes this a check of
        // the round trip. A missing key makes at() throw, and that ends the whole test, not just
        // one comparison.
        EXPECT_EQ(toValue.at(toText.at(value)), value);
    }
}

TEST(EnumerationTablesTest, EveryExportedTableHoldsExactlyItsPairs) {
    using C = ClampcontrolService;
    ExpectTable(C::mapClampType2String, C::mapString2ClampType, {"Clamp15", "ClampS", "Clamp75_X"});
    // The field tables list the element's own fields first and end with id, name and uri, so an
    // own field added before these three shifts their numbers.
    ExpectTable(C::mapClampFields2String, C::mapString2ClampFields, {"isSwitchedOn", "type", "id", "name", "uri"});
    ExpectTable(C::mapNotificationType2String, C::mapString2NotificationType,
                {"WorkshopRequest", "EmergencyDeactivation", "DriverInfo", "IgnitionWarning"});
    ExpectTable(C::mapNotificationFields2String, C::mapString2NotificationFields, {"type", "value", "id", "name", "uri"});
    ExpectTable(C::mapSpecialStateFunctionStatus2String, C::mapString2SpecialStateFunctionStatus,
                {"init", "transitionNewState", "active", "error"});
    ExpectTable(C::mapSpecialStateImmobilizerRequest2String, C::mapString2SpecialStateImmobilizerRequest,
                {"none", "unlimited", "limited"});
    // Thirteen texts, so the last one, "error", has the value 12; the lookup test below relies on
    // that number.
    ExpectTable(C::mapSpecialStateRequestingFunction2String, C::mapString2SpecialStateRequestingFunction,
                {"init", "remoteStart", "remoteParkAssist", "intelligentParkAssist", "parkingRouteMemory",
                 "onlineRemoteUpdate", "freezeProtection", "clamp15Diag", "rearLidSafetyPDC", "autoPark",
                 "trailerHitchAssist", "ignitionBypass", "error"});
    ExpectTable(C::mapSpecialStateFields2String, C::mapString2SpecialStateFields,
                {"elementId", "functionStatus", "immobilizerRequest", "requestingFunction", "id", "name", "uri"});
    using I = ImmobilizerService;
    ExpectTable(I::mapInfoFields2String, I::mapString2InfoFields,
                {"elementId", "isLocked", "learnedKeyValue", "learningKeyValue", "stateOfLife",
                 "vehicleIdentificationNumber", "id", "name", "uri"});
    ExpectTable(I::mapNotificationType2String, I::mapString2NotificationType, {"ImmobilizerHint"});
    ExpectTable(I::mapNotificationFields2String, I::mapString2NotificationFields, {"type", "value", "id", "name", "uri"});
    using A = AuthentictimeService;
    ExpectTable(A::mapTimeAvailable2String, A::mapString2TimeAvailable, {"Init", "PhysicalValue"});
    ExpectTable(A::mapTimeType2String, A::mapString2TimeType, {"CurrentAuthenticTime", "AuthenticationTime"});
    ExpectTable(A::mapTimeFields2String, A::mapString2TimeFields,
                {"available", "day", "hour", "minute", "month", "quality", "second", "type", "unixDate", "year", "id",
                 "name", "uri"});
}

TEST(EnumerationTablesTest, LookupsAreExactAndRefuseUnknownKeys) {
    EXPECT_EQ(ClampcontrolService::mapString2ClampType.count("clamp15"), 0u);
    // The clamp types take the values 0 to 2, so 3 is the first number without a text.
    EXPECT_THROW(ClampcontrolService::mapClampType2String.at(static_cast<ClampcontrolService::CLAMP_TYPE>(3)),
                 std::out_of_range);
    // The same text in two enumerations of one service has each its own value.
    EXPECT_EQ(ClampcontrolService::mapString2SpecialStateFunctionStatus.at("error"), 3);
    EXPECT_EQ(ClampcontrolService::mapString2SpecialStateRequestingFunction.at("error"), 12);
}

TEST(EnumerationTablesTest, BothDisabledReasonEnumerationsGiveOneTextTheSameNumber) {
    using SM = tolmobjects_TOLM::ServicemanagementService;
    // Values 0 to 17 are cast to both types, and the type of the cast selects the to_string
    // overload.
    for (int value = 0; value < 18; ++value) {
        const auto all = SM::to_string(static_cast<SM::ALLUSERSTRANSACTIONACTIVATIONTYPE_DISABLEDREASON>(value));
        const auto one = SM::to_string(static_cast<SM::TRANSACTIONACTIVATIONTYPE_DISABLEDREASON>(value));
        EXPECT_EQ(all, one);
        // Two unknown values would also render alike, so equality alone does not prove that the
        // number has a text in both enumerations.
        EXPECT_EQ(all.find("unknown"), std::string::npos) << value;
    }
    EXPECT_EQ(SM::to_string(static_cast<SM::TRANSACTIONACTIVATIONTYPE_DISABLEDREASON>(4)), "productInsufficentRights(4)");
    EXPECT_EQ(SM::to_string(static_cast<SM::TRANSACTIONACTIVATIONTYPE_DISABLEDREASON>(16)), "insufficentPower(16)");
    // One past the last value: to_string answers with a fallback text that carries the number,
    // where at() on the exported maps throws.
    EXPECT_EQ(SM::to_string(static_cast<SM::TRANSACTIONACTIVATIONTYPE_DISABLEDREASON>(18)), "unknown value(18)");
}

}  // namespace
}  // namespace tolmobjects_test
