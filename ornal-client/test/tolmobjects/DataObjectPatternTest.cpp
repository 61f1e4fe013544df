// The generated data objects of the clamp control, immobilizer and authentic
// time services: filling from JSON with its warnings, setters and the
// property filter, the JSON renderings, text getters, copies, names and the
// typed query options.

#include "TolmDataObjects_TOLM/Authentictime.h"
#include "TolmDataObjects_TOLM/Clampcontrol.h"
#include "TolmDataObjects_TOLM/Immobilizer.h"
#include "WarningCapture.h"

#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tolmobjects_test {
namespace {

using tolmobjects_TOLM::AuthentictimeService;
using tolmobjects_TOLM::ClampcontrolService;
using tolmobjects_TOLM::ImmobilizerService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clamp = ClampcontrolService::Clamp;
using ClampDescriptor = ClampcontrolService::ClampDescriptor;

// The objects built from this result share it rather than copy it, which later tests rely on when
// they compare getJson() by pointer.
std::shared_ptr<tolmutil::JsonObject> Json(const std::string& text) {
    return tolmutil::JsonFactory::createJsonParser()->parse(text)->getObject();
}

// Keys come out in alphabetical order whatever order they were set in, so the expected texts in
// the tests list them that way.
std::string Text(const std::shared_ptr<tolmutil::JsonObject>& json) {
    std::ostringstream out;
    json->stringify(out);
    return out.str();
}

// The capture is one instance for the whole process; without the clearing in SetUp, warnings of an
// earlier test would appear in the next one.
class DataObjectPatternTest : public ::testing::Test {
protected:
    void SetUp() override { WarningCapture::Instance().Clear(); }
    // The bare messages, without the source position in front; the test of position and facility
    // reads the full records instead.
    static std::vector<std::string> Warnings() { return WarningCapture::Instance().Texts(); }
};

// Filling from JSON does more than set fields: each value read also becomes a term of the property
// filter, there as text, so the boolean true is stored as "true".
TEST_F(DataObjectPatternTest, ClampFilledFromJsonCarriesEveryFieldAndFilterTerm) {
    Clamp clamp(Json(R"({"id":"a1","uri":"/ClampControl/clamps/a1","isSwitchedOn":true,"type":"Clamp15"})"));
    EXPECT_EQ(clamp.getId().getValue(), "a1");
    EXPECT_EQ(clamp.getUri().getValue(), "/ClampControl/clamps/a1");
    EXPECT_TRUE(clamp.getIsSwitchedOn().getValue());
    EXPECT_EQ(clamp.getType().getValue(), ClampcontrolService::CLAMP_TYPE_Clamp15);
    const auto filter = clamp.getDescriptor().getTolmFilter().getFilterMap();
    EXPECT_EQ(filter.at("id"), "a1");
    EXPECT_EQ(filter.at("uri"), "/ClampControl/clamps/a1");
    EXPECT_EQ(filter.at("isSwitchedOn"), "true");
    EXPECT_EQ(filter.at("type"), "Clamp15");
    EXPECT_THAT(Warnings(), IsEmpty());
    EXPECT_EQ(ClampcontrolService::to_string(clamp.getType()), "Clamp15(0)");
}

// What one element does to the fill: the fields it sets and the warnings.
struct FillCase {
    const char* json;
    const char* isSwitchedOn;  // "" for empty
    int type;                  // -1 for empty
    // Compared as a whole vector, so number and order of the warnings count as well.
    std::vector<std::string> warnings;
};

// A field that cannot be read stays empty and the others are still filled: "yes" is no boolean,
// yet "ClampS" beside it gives type 1. Enumeration texts are matched with their case. A key
// holding null warns with "Key not found", whereas a key that is absent is normal and stays
// silent.
TEST_F(DataObjectPatternTest, ClampFillReadsWhatItCanAndWarnsAboutTheRest) {
    const std::vector<FillCase> cases = {
        {R"({"isSwitchedOn":"yes","type":"ClampS"})", "", 1, {"could not get isSwitchedOn as bool, exception=Bad cast"}},
        {R"({"type":"Clamp30"})", "", -1, {"unknown enum value in type"}},
        {R"({"type":"clamp15"})", "", -1, {"unknown enum value in type"}},
        // A value in another shape costs its field alone, never silently.
        {R"({"isSwitchedOn":false,"type":5})", "false", -1, {"could not get type as std::string, exception=Bad cast"}},
        {R"({"type":5,"isSwitchedOn":true})", "true", -1, {"could not get type as std::string, exception=Bad cast"}},
        {R"({"isSwitchedOn":null,"type":null})", "", -1,
         {"could not get isSwitchedOn as bool, exception=Key not found",
          "could not get type as std::string, exception=Key not found"}},
        {R"({"isSwitchedOn":[true],"type":{"a":1}})", "", -1,
         {"could not get isSwitchedOn as bool, exception=Bad cast",
          "could not get type as std::string, exception=Bad cast"}},
        {R"({})", "", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // SetUp clears once per test, so the loop has to clear again for each case.
        WarningCapture::Instance().Clear();
        Clamp clamp(Json(c.json));
        // The three states of the optional become "", "true" and "false". The std::string on the
        // right makes this a comparison of contents and not of pointers.
        EXPECT_EQ(clamp.getIsSwitchedOn().isSet() ? (clamp.getIsSwitchedOn().getValue() ? "true" : "false") : "",
                  std::string(c.isSwitchedOn));
        EXPECT_EQ(clamp.getType().isSet() ? clamp.getType().getValue() : -1, c.type);
        EXPECT_EQ(Warnings(), c.warnings);
    }
}

// The pattern leaves the line number open, so regenerating the source with shifted lines does not
// break the test.
TEST_F(DataObjectPatternTest, WarningsCarryTheGeneratedSourcePositionAndTheServiceFacility) {
    Clamp clamp(Json(R"({"type":"Clamp30"})"));
    const auto warnings = WarningCapture::Instance().Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].facility, "Clampcontrol");
    EXPECT_THAT(warnings[0].text, ::testing::MatchesRegex("TolmDataObjects_TOLM/Clampcontrol\\.cpp:[0-9]+ unknown enum value in type"));
    // The second object comes from another service and must report under that service's name.
    // back() is needed because the clamp's warning is still in the capture.
    AuthentictimeService::Time time(Json(R"({"available":"Later"})"));
    EXPECT_EQ(WarningCapture::Instance().Warnings().back().facility, "Authentictime");
}

// An element whose identity cannot be read is not made at all (the readers
// leave it out); a refill warns and still reads the fields.
TEST_F(DataObjectPatternTest, IdOfAnotherTypeRefusesConstructionAndARefillWarnsAndGoesOn) {
    // The refusal itself writes no warning: the list at the end of the test holds just the one
    // from the refill.
    EXPECT_THROW(Clamp(Json(R"({"id":5,"isSwitchedOn":true})")), tolmutil::JsonException);
    Clamp clamp(Json(R"({"id":"c1","isSwitchedOn":false})"));
    auto other = Json(R"({"id":5,"isSwitchedOn":true})");
    clamp.fillFromJson(other);
    EXPECT_TRUE(clamp.getIsSwitchedOn().getValue());
    // The unreadable id leaves the former one in place, so after a refill the element can carry
    // its old identity with new field values.
    EXPECT_EQ(clamp.getId().getValue(), "c1");
    // The refill keeps the new JSON even though part of it was unreadable; the text getters
    // therefore read from this one.
    EXPECT_EQ(clamp.getJson(), other);
    EXPECT_THAT(Warnings(), ElementsAre("could not get id, name or uri as std::string, exception=Bad cast"));
}

// For an existing object null means "no change"; for a new one it gives an empty element. Getters
// must also cope with there being no stored JSON, as the text getter shows by returning an unset
// value.
TEST_F(DataObjectPatternTest, NullJsonChangesNothing) {
    Clamp clamp(Json(R"({"id":"c1","isSwitchedOn":true})"));
    clamp.fillFromJson(nullptr);
    EXPECT_TRUE(clamp.getIsSwitchedOn().getValue());
    Clamp empty(nullptr);
    EXPECT_FALSE(empty.getId().isSet());
    EXPECT_FALSE(empty.getIsSwitchedOnAsString().isSet());
}

// Enumerations are read from their texts and not from numbers, so functionStatus 3 is refused
// while elementId 2, a true integer field, is taken. The fields after the bad one are still read.
TEST_F(DataObjectPatternTest, AnEnumeratedValueOfAnotherTypeCostsItsFieldWithAWarning) {
    ClampcontrolService::SpecialState state(
        Json(R"({"elementId":2,"functionStatus":3,"immobilizerRequest":"none","requestingFunction":"init"})"));
    EXPECT_EQ(state.getElementId().getValue(), 2);
    EXPECT_FALSE(state.getFunctionStatus().isSet());
    EXPECT_EQ(state.getImmobilizerRequest().getValue(), 0);
    EXPECT_EQ(state.getRequestingFunction().getValue(), 0);
    EXPECT_THAT(Warnings(), ElementsAre("could not get functionStatus as std::string, exception=Bad cast"));
    WarningCapture::Instance().Clear();

    // A text that is not in the table gets the other warning, "unknown enum value", and "error"
    // maps to 12, so the numbers are not simply small and consecutive guesses a caller could make.
    ClampcontrolService::SpecialState other(
        Json(R"({"elementId":1,"functionStatus":"idle","requestingFunction":"error"})"));
    EXPECT_FALSE(other.getFunctionStatus().isSet());
    EXPECT_EQ(other.getRequestingFunction().getValue(), 12);
    EXPECT_THAT(Warnings(), ElementsAre("unknown enum value in functionStatus"));

    ClampcontrolService::SpecialState full(
        Json(R"({"elementId":4,"functionStatus":"active","immobilizerRequest":"limited","requestingFunction":"autoPark"})"));
    EXPECT_EQ(full.getFunctionStatus().getValue(), 2);
    EXPECT_EQ(full.getImmobilizerRequest().getValue(), 2);
    EXPECT_EQ(full.getRequestingFunction().getValue(), 9);

    // The same rule in another class: type is lost, value 3 is kept.
    ClampcontrolService::Notification notification(Json(R"({"type":5,"value":3})"));
    EXPECT_FALSE(notification.getType().isSet());
    EXPECT_EQ(notification.getValue().getValue(), 3);
}

// No conversion takes place for the typed getter: the text "7" is refused as an integer. The text
// getter still returns "7", because it reads the stored JSON and not the field.
TEST_F(DataObjectPatternTest, IntegersMustBeJsonNumbers) {
    ClampcontrolService::Notification notification(Json(R"({"type":"DriverInfo","value":"7"})"));
    EXPECT_EQ(notification.getType().getValue(), 2);
    EXPECT_FALSE(notification.getValue().isSet());
    EXPECT_THAT(Warnings(), ElementsAre("could not get value as int64_t, exception=Bad cast"));
    EXPECT_EQ(notification.getValueAsString().getValue(), "7");
}

// The text getters read the stored JSON and give the text of any scalar.
TEST_F(DataObjectPatternTest, TextGettersGiveTheTextOfBooleansNumbersAndStrings) {
    EXPECT_EQ(Clamp(Json(R"({"isSwitchedOn":true})")).getIsSwitchedOnAsString().getValue(), "true");
    EXPECT_EQ(Clamp(Json(R"({"isSwitchedOn":false})")).getIsSwitchedOnAsString().getValue(), "false");
    EXPECT_EQ(Clamp(Json(R"({"isSwitchedOn":"true"})")).getIsSwitchedOnAsString().getValue(), "true");
    EXPECT_FALSE(Clamp(Json(R"({})")).getIsSwitchedOnAsString().isSet());
    // Null counts as absent for the text getters.
    EXPECT_FALSE(Clamp(Json(R"({"isSwitchedOn":null})")).getIsSwitchedOnAsString().isSet());
    ImmobilizerService::Info info(Json(R"({"elementId":1,"isLocked":true,"stateOfLife":-3,"vehicleIdentificationNumber":"WVW1"})"));
    EXPECT_EQ(info.getElementIdAsString().getValue(), "1");
    EXPECT_EQ(info.getStateOfLifeAsString().getValue(), "-3");
    EXPECT_EQ(info.getIsLockedAsString().getValue(), "true");
    EXPECT_EQ(info.getVehicleIdentificationNumberAsString().getValue(), "WVW1");
    // This value is 2 to the power of 33 and does not fit into 32 bits, so a narrower conversion
    // on the way would show.
    AuthentictimeService::Time time(Json(R"({"unixDate":8589934592})"));
    EXPECT_EQ(time.getUnixDateAsString().getValue(), "8589934592");
    // The descriptor's value set later does not show: the JSON is read.
    Clamp clamp(Json(R"({"isSwitchedOn":true})"));
    auto descriptor = clamp.getDescriptor();
    descriptor.setIsSwitchedOn(false);
    EXPECT_EQ(clamp.getIsSwitchedOnAsString().getValue(), "true");
}

// A text "true" is not accepted as a boolean, nor the number 42 as a vehicle identification
// number. Each costs its own field and one warning, while learnedKeyValue, absent from the JSON,
// stays unset in silence.
TEST_F(DataObjectPatternTest, ImmobilizerInfoKeepsEveryReadableFieldAndTheVin) {
    ImmobilizerService::Info info(Json(R"({"elementId":1,"isLocked":"true","stateOfLife":3,"vehicleIdentificationNumber":42})"));
    EXPECT_EQ(info.getElementId().getValue(), 1);
    EXPECT_FALSE(info.getIsLocked().isSet());
    EXPECT_EQ(info.getStateOfLife().getValue(), 3);
    EXPECT_FALSE(info.getVehicleIdentificationNumber().isSet());
    EXPECT_FALSE(info.getLearnedKeyValue().isSet());
    EXPECT_THAT(Warnings(), ElementsAre("could not get isLocked as bool, exception=Bad cast",
                                        "could not get vehicleIdentificationNumber as std::string, exception=Bad cast"));
    // The field is unset, yet its text is available from the JSON.
    EXPECT_EQ(info.getIsLockedAsString().getValue(), "true");
    ImmobilizerService::Notification hint(Json(R"({"type":"ImmobilizerHint","value":7})"));
    EXPECT_EQ(hint.getType().getValue(), 0);
    EXPECT_EQ(hint.getValue().getValue(), 7);
    EXPECT_EQ(ImmobilizerService::getServiceName(), "Immobilizer");
    EXPECT_EQ(ImmobilizerService::Info::getResourceName(), "info");
}

// Values are not checked against the calendar: day 30 in month 2 and second 60 are stored as they
// came. A consumer must do its own range checks.
TEST_F(DataObjectPatternTest, AuthenticTimeKeepsValuesAsSentAndSkipsANonTextEnumeration) {
    AuthentictimeService::Time time(Json(
        R"({"available":"PhysicalValue","type":"CurrentAuthenticTime","month":2,"day":30,"hour":23,"minute":59,"second":60,"quality":3,"unixDate":8589934593})"));
    EXPECT_EQ(time.getAvailable().getValue(), 1);
    EXPECT_EQ(time.getType().getValue(), 0);
    EXPECT_EQ(time.getDay().getValue(), 30);
    EXPECT_EQ(time.getSecond().getValue(), 60);
    // 8589934593 is 2 to the power of 33 plus 1; cut to 32 bits it would read 1.
    EXPECT_EQ(time.getUnixDate().getValue(), 8589934593L);
    // Rendering gives back the input's values, with enumerations as their texts again and the keys
    // sorted.
    EXPECT_EQ(Text(time.getDescriptor().getAsJson()),
              R"({"available":"PhysicalValue","day":30,"hour":23,"minute":59,"month":2,"quality":3,"second":60,"type":"CurrentAuthenticTime","unixDate":8589934593})");
    EXPECT_EQ(time.getDescriptor().getTolmFilter().getFilterMap().at("unixDate"), "8589934593");

    // PhysicalValue has the number 1, but a 1 in the JSON is still refused; day after it is read
    // all the same.
    AuthentictimeService::Time numeric(Json(R"({"id":"t","available":1,"day":3})"));
    EXPECT_EQ(numeric.getId().getValue(), "t");
    EXPECT_FALSE(numeric.getAvailable().isSet());
    EXPECT_EQ(numeric.getDay().getValue(), 3);

    AuthentictimeService::Time late(Json(R"({"available":"Init","day":3,"type":7,"year":2026})"));
    EXPECT_EQ(late.getDay().getValue(), 3);
    EXPECT_FALSE(late.getType().isSet());
    EXPECT_EQ(late.getYear().getValue(), 2026);
    EXPECT_EQ(AuthentictimeService::to_string(AuthentictimeService::TIME_TYPE_AuthenticationTime), "AuthenticationTime(1)");
    EXPECT_EQ(AuthentictimeService::to_string(late.getAvailable()), "Init(0)");
}

// The descriptor renders what was set and nothing else, so a new one gives "{}". Each setter
// enters its key into the filter, from which a search string such as "type=ClampS" is made.
TEST_F(DataObjectPatternTest, SettersEnterTheirKeyIntoTheFilterAndTheRenderings) {
    ClampDescriptor descriptor;
    EXPECT_EQ(Text(descriptor.getAsJson()), "{}");
    EXPECT_EQ(Text(descriptor.getAsTOLMBody()), "{}");
    EXPECT_EQ(descriptor.getService(), "ClampControl");
    EXPECT_EQ(descriptor.getResource(), "clamps");
    descriptor.setType(ClampcontrolService::CLAMP_TYPE_ClampS);
    EXPECT_EQ(Text(descriptor.getAsJson()), R"({"type":"ClampS"})");
    EXPECT_EQ(descriptor.createPropertySearchString(), "type=ClampS");
    descriptor.setId("x");
    descriptor.setName("n");
    // Setting false is still setting: the key must appear with the value false and not be dropped
    // as if empty.
    descriptor.setIsSwitchedOn(false);
    EXPECT_EQ(Text(descriptor.getAsJson()), R"({"id":"x","isSwitchedOn":false,"name":"n","type":"ClampS"})");
    // The body leaves out the id, while the name stays in it. Compare the full rendering in the
    // line above.
    EXPECT_EQ(Text(descriptor.getAsTOLMBody()), R"({"isSwitchedOn":false,"name":"n","type":"ClampS"})");

    ImmobilizerService::InfoDescriptor info;
    info.setVehicleIdentificationNumber("WVWZZZ1JZXW000001");
    EXPECT_EQ(Text(info.getAsJson()), R"({"vehicleIdentificationNumber":"WVWZZZ1JZXW000001"})");
    EXPECT_EQ(info.getTolmFilter().getFilterMap().at("vehicleIdentificationNumber"), "WVWZZZ1JZXW000001");
    // The stored value given back to its own setter stays.
    info.setVehicleIdentificationNumber(info.getVehicleIdentificationNumber().getValue());
    EXPECT_EQ(info.getVehicleIdentificationNumber().getValue(), "WVWZZZ1JZXW000001");

    // The filter holds the enumerator's text and not its number, as the search string needs it.
    ClampcontrolService::NotificationDescriptor notification;
    notification.setType(ClampcontrolService::NOTIFICATION_TYPE_IgnitionWarning);
    EXPECT_EQ(notification.getTolmFilter().getFilterMap().at("type"), "IgnitionWarning");
}

// The setter works in two steps: it stores the value, then looks up its text for the filter. For a
// value without text the second step throws, so the descriptor keeps the value but the filter has
// no term for it, and the renderings leave the key out.
TEST_F(DataObjectPatternTest, AnEnumeratedValueWithoutTextIsStoredThenRefusedAndLeftOutOfTheRenderings) {
    ClampDescriptor descriptor;
    // The cast makes a value that has no entry in the table of texts.
    const auto unknown = static_cast<ClampcontrolService::CLAMP_TYPE>(9);
    try {
        descriptor.setType(unknown);
        // Reached only if the setter returns normally, which must fail the test.
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // This wording is what libstdc++ gives for a failed std::map::at, so the check depends on
        // that standard library.
        EXPECT_STREQ(e.what(), "map::at");
    }
    EXPECT_EQ(descriptor.getType().getValue(), unknown);
    EXPECT_TRUE(descriptor.getTolmFilter().getFilterMap().empty());
    EXPECT_EQ(Text(descriptor.getAsJson()), "{}");
    // Unlike the setter, to_string does not throw for such a value and puts the number into the
    // text; an empty optional has a text of its own.
    EXPECT_EQ(ClampcontrolService::to_string(unknown), "unknown value(9)");
    EXPECT_EQ(ClampcontrolService::to_string(tolmutil::Optional<ClampcontrolService::CLAMP_TYPE>()), "optional invalid");
    EXPECT_EQ(ClampcontrolService::to_string(ClampcontrolService::CLAMP_TYPE_Clamp75_X), "Clamp75_X(2)");
}

// The id is what follows the last separator, and a backslash separates as well: "a/b\c" gives "c".
// Without a separator the whole text is the id, and "x/" gives an empty one. The former id "c1" is
// replaced each time.
TEST_F(DataObjectPatternTest, CopyWithIdFromUriTakesTheLastPathPart) {
    Clamp clamp(Json(R"({"id":"c1","type":"Clamp15"})"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/ClampControl/clamps/7f3e", "7f3e"}, {"abc", "abc"}, {"x/", ""}, {"a/b\\c", "c"}};
    for (const auto& c : cases) {
        auto copy = clamp.copyWithIdFromUri(c.first);
        EXPECT_EQ(copy->getId().getValue(), c.second) << c.first;
        // The uri is kept as given, including the parts that were cut for the id.
        EXPECT_EQ(copy->getUri().getValue(), c.first);
        EXPECT_EQ(copy->getDescriptor().getType().getValue(), ClampcontrolService::CLAMP_TYPE_Clamp15);
        // The copy is not a Clamp by its dynamic type, so callers must not cast it back; its
        // fields are reached through its descriptor.
        EXPECT_EQ(dynamic_cast<const Clamp*>(copy.get()), nullptr);
    }
}

// Two copies may point at the same JSON object, but each owns its field values, so a setter on one
// cannot change the other.
TEST_F(DataObjectPatternTest, CopiesAreDeepForTheDescriptorAndShareTheJson) {
    Clamp clamp(Json(R"({"id":"c1","isSwitchedOn":true})"));
    Clamp copy(clamp);
    EXPECT_EQ(copy.getJson(), clamp.getJson());
    // Comparing addresses proves separate storage; comparing values would pass for shared storage
    // too.
    EXPECT_NE(&copy.getIsSwitchedOn().getValue(), &clamp.getIsSwitchedOn().getValue());
    // A copy by value: the setter below works on this local descriptor, and the clamp keeps its
    // true.
    ClampDescriptor descriptor = clamp.getDescriptor();
    descriptor.setIsSwitchedOn(false);
    EXPECT_TRUE(clamp.getIsSwitchedOn().getValue());
}

TEST_F(DataObjectPatternTest, TypedQueryOptionsNameTheFields) {
    using Fields = ClampDescriptor::FieldList;
    // Order and duplicates are kept: the list is translated one to one and not treated as a set.
    EXPECT_THAT(ClampDescriptor::getClampVectorAsStringVector(
                    {ClampcontrolService::CLAMP_FIELDS_type, ClampcontrolService::CLAMP_FIELDS_type,
                     ClampcontrolService::CLAMP_FIELDS_id}),
                ElementsAre("type", "type", "id"));
    EXPECT_THAT(ClampcontrolService::SpecialStateDescriptor::getSpecialStateVectorAsStringVector(
                    {ClampcontrolService::SPECIALSTATE_FIELDS_requestingFunction, ClampcontrolService::SPECIALSTATE_FIELDS_uri}),
                ElementsAre("requestingFunction", "uri"));
    ClampDescriptor descriptor;
    // The next call passes an empty field list and the filter from this one survives, while the
    // expand level is replaced. Empty therefore means "leave as it is" and cannot be used to clear
    // the filter.
    descriptor.setQueryOptions(Fields{ClampcontrolService::CLAMP_FIELDS_isSwitchedOn}, tolm::QueryOptions::EXPAND_LEVEL_1);
    descriptor.setQueryOptions(Fields{}, tolm::QueryOptions::EXPAND_LEVEL_2);
    EXPECT_THAT(descriptor.getQueryOptions().getFieldsFilter(), ElementsAre("isSwitchedOn"));
    EXPECT_EQ(descriptor.getQueryOptions().getExpandLevel(), tolm::QueryOptions::EXPAND_LEVEL_2);
    // The longer form adds the fields to expand, the sort order as pairs of direction and field,
    // then limit 5 and offset 10. The enumerators are turned into field names here as well.
    descriptor.setQueryOptions(Fields{}, tolm::QueryOptions::EXPAND_LEVEL_0, Fields{ClampcontrolService::CLAMP_FIELDS_name},
                               {{tolm::QueryOptions::DESCENDING, ClampcontrolService::CLAMP_FIELDS_name}}, 5, 10);
    EXPECT_THAT(descriptor.getQueryOptions().getExpandFields(), ElementsAre("name"));
    ASSERT_EQ(descriptor.getQueryOptions().getSortbyFields().size(), 1u);
    EXPECT_EQ(descriptor.getQueryOptions().getSortbyFields()[0].first, tolm::QueryOptions::DESCENDING);
    EXPECT_EQ(descriptor.getQueryOptions().getSortbyFields()[0].second, "name");
    EXPECT_EQ(descriptor.getQueryOptions().getPagingLimit().getValue(), 5);
    EXPECT_EQ(descriptor.getQueryOptions().getPagingOffset().getValue(), 10);
    std::string uuid = "u-1";
    // Sets the offset by a uuid and takes no limit, so the 5 from the call before must still be in
    // force.
    descriptor.setQueryOptionsOffset(Fields{}, tolm::QueryOptions::EXPAND_LEVEL_0, Fields{}, {}, uuid);
    EXPECT_EQ(descriptor.getQueryOptions().getPagingOffsetUuid().getValue(), "u-1");
    EXPECT_EQ(descriptor.getQueryOptions().getPagingLimit().getValue(), 5);
    // The counterpart that takes a limit and no offset; it replaces 5 by 7.
    descriptor.setQueryOptionsLimit(Fields{}, tolm::QueryOptions::EXPAND_LEVEL_0, Fields{}, {}, 7);
    EXPECT_EQ(descriptor.getQueryOptions().getPagingLimit().getValue(), 7);

    ImmobilizerService::InfoDescriptor info;
    info.setQueryOptions({ImmobilizerService::INFO_FIELDS_elementId, ImmobilizerService::INFO_FIELDS_vehicleIdentificationNumber},
                         tolm::QueryOptions::EXPAND_LEVEL_0);
    // The selected fields are joined by commas in the order given. At expand level 0 no further
    // option appears in the string.
    EXPECT_EQ(info.createQueryOptionsString(), "$fields=elementId,vehicleIdentificationNumber");
}

}  // namespace
}  // namespace tolmobjects_test
