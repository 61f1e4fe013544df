// The generated data objects of the service management service: the fill
// with its per-key and per-entry handling, nested and list fields, the guard
// that ends a fill with a warning, setters, renderings and typed options.

#include "TolmDataObjects_TOLM/Servicemanagement.h"
#include "WarningCapture.h"

#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tolmobjects_test {
namespace {

using SM = tolmobjects_TOLM::ServicemanagementService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The top-level value is taken as an object, so the tests pass texts whose outermost value is a
// JSON object.
std::shared_ptr<tolmutil::JsonObject> Json(const std::string& text) {
    return tolmutil::JsonFactory::createJsonParser()->parse(text)->getObject();
}

// The rendering is compared as a whole string, so the order of the keys and the lack of spaces
// count. The expected texts below have their keys in alphabetical order, whatever the order of the
// setter calls.
std::string Text(const std::shared_ptr<tolmutil::JsonObject>& json) {
    std::ostringstream out;
    json->stringify(out);
    return out.str();
}

class ServicemanagementObjectsTest : public ::testing::Test {
protected:
    // The capture is one instance shared by all tests of the program, so warnings left by an
    // earlier test would otherwise show up in the exact lists compared here.
    void SetUp() override { WarningCapture::Instance().Clear(); }
    // These texts come without the source location; the full records from the capture's own
    // Warnings() start with it, as the test of a wrongly typed enumeration shows.
    static std::vector<std::string> Warnings() { return WarningCapture::Instance().Texts(); }
};

TEST_F(ServicemanagementObjectsTest, NamesOfTheServiceAndItsResources) {
    EXPECT_EQ(SM::getServiceName(), "servicemanagement");
    // The table keeps the addresses of the names, so getResourceName() has to return a reference
    // to a string that outlives the call, not a temporary.
    const std::vector<std::pair<const std::string*, const char*>> names = {
        {&SM::AllUsersTransactionActivationType::getResourceName(), "allUsersTransactionActivationTypes"},
        {&SM::BinarySigned::getResourceName(), "binarySigned"},
        {&SM::ConnectionState::getResourceName(), "connectionStates"},
        {&SM::HttpOperationType::getResourceName(), "httpOperationTypes"},
        {&SM::MqttOperationType::getResourceName(), "mqttOperationTypes"},
        {&SM::TransactionActivationType::getResourceName(), "transactionActivationTypes"},
        {&SM::TransactionType::getResourceName(), "transactionTypes"}};
    for (const auto& name : names) {
        EXPECT_EQ(*name.first, name.second);
    }
    EXPECT_EQ(SM::BinarySigned::getServiceName(), "servicemanagement");
}

TEST_F(ServicemanagementObjectsTest, AnElementWithOnlyItsIdentityHasNoOwnFields) {
    // A key that is absent leaves its field unset and is no reason for a warning.
    SM::HttpOperationType http(Json(R"({"id":"h","name":"n","uri":"/servicemanagement/httpOperationTypes/h"})"));
    EXPECT_EQ(http.getId().getValue(), "h");
    EXPECT_FALSE(http.getAllowedTargetHostsAndPorts().isSet());
    EXPECT_FALSE(http.getUniformResourceLocator().isSet());
    EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(ServicemanagementObjectsTest, EnumerationTextsAreMatchedExactly) {
    EXPECT_EQ(SM::ConnectionState(Json(R"({"connectionState":"connectionStateOnDemand"})")).getConnectionState().getValue(), 3);
    // Differs from the known text in the case of its first letter alone. The field stays unset and
    // the element is still built, with one warning that names the key.
    SM::ConnectionState other(Json(R"({"connectionState":"ConnectionStateOnDemand"})"));
    EXPECT_FALSE(other.getConnectionState().isSet());
    EXPECT_THAT(Warnings(), ElementsAre("unknown enum value in connectionState"));
}

// A received text is one value only as a whole: one with a NUL inside is
// not read as the text before the NUL.
TEST_F(ServicemanagementObjectsTest, EnumerationTextsWithANulInsideNameNoValue) {
    struct Case {
        const char* json;
        bool set;
    };
    const std::vector<Case> cases = {
        {R"({"connectionState":"connectionStateConnected"})", true},
        {R"({"connectionState":"connectionStateConnected\u0000junk"})", false},
        {R"({"connectionState":"connectionStateConnected\u0000"})", false},
        {R"({"connectionState":"\u0000connectionStateConnected"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // SetUp runs once per test, not once per case, so the warnings of the previous case must
        // be dropped here for the count below to hold.
        WarningCapture::Instance().Clear();
        SM::ConnectionState state(Json(c.json));
        EXPECT_EQ(state.getConnectionState().isSet(), c.set);
        EXPECT_EQ(Warnings().size(), c.set ? 0u : 1u);
    }
    // The same in a list of texts.
    WarningCapture::Instance().Clear();
    // The entry with the NUL is dropped and the plain one kept, so two entries give a list of one
    // value and one warning.
    SM::TransactionActivationType activation(
        Json(R"({"disabledReason":["privacyConflict\u0000x","privacyConflict"]})"));
    EXPECT_THAT(activation.getDisabledReason().getValue(),
                ElementsAre(SM::TRANSACTIONACTIVATIONTYPE_DISABLEDREASON_privacyConflict));
    EXPECT_THAT(Warnings(), ElementsAre("unknown enum value in disabledReason"));
}

TEST_F(ServicemanagementObjectsTest, AnEnumerationOfAnotherTypeCostsItsFieldWithAWarning) {
    // The number stands between two good fields. Both are filled, which shows that the failed cast
    // is caught for the one key and does not end the fill.
    SM::HttpOperationType http(
        Json(R"({"allowedTargetHostsAndPorts":["a:1"],"authorizationLevel":5,"requiredScopeOfAccessToken":"s"})"));
    EXPECT_THAT(http.getAllowedTargetHostsAndPorts().getValue(), ElementsAre("a:1"));
    EXPECT_FALSE(http.getAuthorizationLevel().isSet());
    EXPECT_EQ(http.getRequiredScopeOfAccessToken().getValue(), "s");
    EXPECT_THAT(Warnings(), ElementsAre("could not get authorizationLevel as std::string, exception=Bad cast"));
    const auto warnings = WarningCapture::Instance().Warnings();
    EXPECT_EQ(warnings[0].facility, "Servicemanagement");
    // Only the start is compared, so the line number that follows the file name may change without
    // breaking the test.
    EXPECT_THAT(warnings[0].text, ::testing::StartsWith("TolmDataObjects_TOLM/Servicemanagement.cpp:"));
}

TEST_F(ServicemanagementObjectsTest, ATextOfAnotherTypeIsSkippedAndTheFillGoesOn) {
    SM::BinarySigned binary(Json(R"({"signedPayload":42,"userid":"u1"})"));
    EXPECT_FALSE(binary.getSignedPayload().isSet());
    EXPECT_EQ(binary.getUserid().getValue(), "u1");
    EXPECT_THAT(Warnings(), ElementsAre("could not get signedPayload as std::string, exception=Bad cast"));
}

TEST_F(ServicemanagementObjectsTest, ListEntriesOfAnotherTypeAreSkippedOneByOne) {
    // The number between "a" and "b" is left out and the others keep their order. The warning
    // names the key of the list, not the position of the entry.
    SM::HttpOperationType http(Json(R"({"allowedTargetHostsAndPorts":["a",1,"b"],"tlsServerHpkpHash":[]})"));
    EXPECT_THAT(http.getAllowedTargetHostsAndPorts().getValue(), ElementsAre("a", "b"));
    // An empty list in the JSON is a value: the field is set and holds nothing, unlike a key that
    // is absent. The check is an ASSERT because getValue() on an unset field throws.
    ASSERT_TRUE(http.getTlsServerHpkpHash().isSet());
    EXPECT_THAT(http.getTlsServerHpkpHash().getValue(), IsEmpty());
    EXPECT_THAT(Warnings(), ElementsAre("could not get allowedTargetHostsAndPorts as std::string, exception=Bad cast"));
}

TEST_F(ServicemanagementObjectsTest, DisabledReasonsKeepKnownTextsIncludingValue17) {
    // An unknown text is skipped like an entry of the wrong type, but with a warning of its own.
    // Of the three entries the first and the third remain, so the one with value 17 ends up at
    // position 1.
    SM::TransactionActivationType activation(
        Json(R"({"disabledReason":["privacyConflict","somethingElse","blockedByVennik"],"userid":"u"})"));
    EXPECT_THAT(activation.getDisabledReason().getValue(),
                ElementsAre(SM::TRANSACTIONACTIVATIONTYPE_DISABLEDREASON_privacyConflict,
                            SM::TRANSACTIONACTIVATIONTYPE_DISABLEDREASON_blockedByVennik));
    EXPECT_EQ(activation.getDisabledReason().getValue()[1], 17);
    EXPECT_THAT(Warnings(), ElementsAre("unknown enum value in disabledReason"));

    WarningCapture::Instance().Clear();
    // The 3 is not read as the number of an enumerator, although 3 lies in the range of the
    // values: entries have to be texts. The userid behind the list is still filled.
    SM::AllUsersTransactionActivationType all(Json(R"({"disabledReason":["privacyConflict",3],"userid":"u"})"));
    EXPECT_THAT(all.getDisabledReason().getValue(),
                ElementsAre(SM::ALLUSERSTRANSACTIONACTIVATIONTYPE_DISABLEDREASON_privacyConflict));
    EXPECT_EQ(all.getUserid().getValue(), "u");
    EXPECT_THAT(Warnings(), ElementsAre("could not get disabledReason as std::string, exception=Bad cast"));
    EXPECT_EQ(SM::to_string(SM::ALLUSERSTRANSACTIONACTIVATIONTYPE_DISABLEDREASON_blockedByVennik), "blockedByVennik(17)");
}

TEST_F(ServicemanagementObjectsTest, TransactionTypeReadsNestedElementsAndSkipsNull) {
    // A null counts as an absent key, so the field stays unset without a warning.
    SM::TransactionType skipped(Json(R"({"connectionState":null,"privacyGroups":["dormantData"]})"));
    EXPECT_FALSE(skipped.getConnectionState().isSet());
    EXPECT_THAT(skipped.getPrivacyGroups().getValue(), ElementsAre(SM::TRANSACTIONTYPE_PRIVACYGROUPS_dormantData));
    EXPECT_THAT(Warnings(), IsEmpty());

    // A text where an object is expected costs this field alone, and the warning says "as object"
    // instead of naming a string type.
    SM::TransactionType text(Json(R"({"connectionState":"connectionStateConnected","privacyGroups":["dormantData"]})"));
    EXPECT_FALSE(text.getConnectionState().isSet());
    EXPECT_THAT(text.getPrivacyGroups().getValue(), ElementsAre(SM::TRANSACTIONTYPE_PRIVACYGROUPS_dormantData));
    EXPECT_THAT(Warnings(), ElementsAre("could not get connectionState as object, exception=Bad cast"));

    WarningCapture::Instance().Clear();
    // The inner connectionState has an unknown text. That leaves the enumeration inside the nested
    // element unset, while the element itself is kept with its id; the single warning comes from
    // the fill of the nested element.
    SM::TransactionType nested(Json(
        R"({"attachedOperations":[{"id":"op1","name":"Op"}],"connectionState":{"id":"c1","name":"C","connectionState":"later"},)"
        R"("privacyGroups":["trackingData"],"transactionActivationType":{"id":"a1","name":"A","userid":"u"}})"));
    ASSERT_TRUE(nested.getConnectionState().isSet());
    EXPECT_EQ(nested.getConnectionState().getValue().getId().getValue(), "c1");
    EXPECT_FALSE(nested.getConnectionState().getValue().getConnectionState().isSet());
    EXPECT_THAT(nested.getPrivacyGroups().getValue(), ElementsAre(SM::TRANSACTIONTYPE_PRIVACYGROUPS_trackingData));
    EXPECT_EQ(nested.getTransactionActivationType().getValue().getUserid().getValue(), "u");
    // The size is asserted first because the next line reads entry 0.
    ASSERT_EQ(nested.getAttachedOperations().getValue().size(), 1u);
    EXPECT_EQ(nested.getAttachedOperations().getValue()[0].getId().getValue(), "op1");
    EXPECT_THAT(Warnings(), ElementsAre("unknown enum value in connectionState"));
}

TEST_F(ServicemanagementObjectsTest, ARefillKeepsWhatTheNewElementLacks) {
    SM::MqttOperationType mqtt(Json(R"({"isAlwaysOnOperation":true})"));
    // A second fill writes the fields whose keys are present and leaves the rest, so the true from
    // the first element must still be there afterwards.
    mqtt.fillFromJson(Json(R"({"payloadSecurityLevel":"payloadSecurityLevelAuthentic"})"));
    EXPECT_TRUE(mqtt.getIsAlwaysOnOperation().getValue());
    EXPECT_EQ(mqtt.getPayloadSecurityLevel().getValue(), 1);
    // A null pointer is accepted as an element and raises neither an exception nor a warning.
    mqtt.fillFromJson(nullptr);
    EXPECT_THAT(Warnings(), IsEmpty());
    // The name is treated more strictly than the service's own fields: a value of the wrong type
    // is not skipped with a warning but makes the constructor throw.
    EXPECT_THROW(SM::MqttOperationType(Json(R"({"name":false})")), tolmutil::JsonException);
}

TEST_F(ServicemanagementObjectsTest, TextGettersGiveTheTextOfTheStoredValue) {
    SM::MqttOperationType mqtt(Json(R"({"isAlwaysOnOperation":true})"));
    EXPECT_EQ(mqtt.getIsAlwaysOnOperationAsString().getValue(), "true");
    SM::HttpOperationType http(Json(R"({"tlsServerCertificateRevocationCheck":false,"uniformResourceLocator":"https://x/"})"));
    // A stored false is a value and gives the text "false"; the field that was not in the JSON,
    // checked last, stays unset in its text form too.
    EXPECT_EQ(http.getTlsServerCertificateRevocationCheckAsString().getValue(), "false");
    EXPECT_EQ(http.getUniformResourceLocatorAsString().getValue(), "https://x/");
    EXPECT_FALSE(http.getTlsServerTruststoreIdAsString().isSet());
}

TEST_F(ServicemanagementObjectsTest, SettersFilterAndRenderings) {
    SM::BinarySignedDescriptor binary;
    EXPECT_EQ(Text(binary.getAsJson()), "{}");
    binary.setUserid("user-1");
    binary.setId("b1");
    binary.setUri("/servicemanagement/binarySigned/b1");
    // A setter stores the value and also enters it as text in the filter map under the name of the
    // field.
    EXPECT_EQ(binary.getTolmFilter().getFilterMap().at("userid"), "user-1");
    EXPECT_EQ(Text(binary.getAsJson()), R"({"id":"b1","uri":"/servicemanagement/binarySigned/b1","userid":"user-1"})");
    // The body leaves out the id and uri that getAsJson() renders from the same descriptor.
    EXPECT_EQ(Text(binary.getAsTOLMBody()), R"({"userid":"user-1"})");

    SM::TransactionActivationTypeDescriptor activation;
    // An empty list is stored and rendered as [], but it makes no filter entry, since it has no
    // first entry to offer.
    activation.setDisabledReason({});
    EXPECT_TRUE(activation.getDisabledReason().isSet());
    EXPECT_EQ(activation.getTolmFilter().getFilterMap().count("disabledReason"), 0u);
    EXPECT_EQ(Text(activation.getAsJson()), R"({"disabledReason":[]})");

    SM::HttpOperationTypeDescriptor http;
    http.setAllowedTargetHostsAndPorts({"a:1", "b:2"});
    http.setTlsServerCertificateRevocationCheck(false);
    // The filter holds one text per field, and for a list that is its first entry: "a:1" of "a:1"
    // and "b:2". The body below still carries both.
    EXPECT_EQ(http.getTolmFilter().getFilterMap().at("allowedTargetHostsAndPorts"), "a:1");
    EXPECT_EQ(http.getTolmFilter().getFilterMap().at("tlsServerCertificateRevocationCheck"), "false");
    EXPECT_EQ(Text(http.getAsTOLMBody()),
              R"({"allowedTargetHostsAndPorts":["a:1","b:2"],"tlsServerCertificateRevocationCheck":false})");

    SM::ConnectionStateDescriptor state;
    // A value without a text makes the setter throw, and the empty rendering afterwards shows that
    // nothing was stored.
    EXPECT_THROW(state.setConnectionState(static_cast<SM::CONNECTIONSTATE_CONNECTIONSTATE>(7)), std::out_of_range);
    EXPECT_EQ(Text(state.getAsJson()), "{}");
}

TEST_F(ServicemanagementObjectsTest, TransactionTypeRendersNestedElementsAsReferences) {
    // The state has no uri on purpose, so the one rendered below must be composed from the service
    // name, the resource name and the id.
    SM::ConnectionState state(Json(R"({"id":"c1","name":"C"})"));
    SM::TransactionTypeDescriptor transaction;
    transaction.setConnectionState(state);
    // One nested element appears in three forms: its id in the filter, its uri as a reference in
    // the body, and an object with id, name and uri in the JSON.
    EXPECT_EQ(transaction.getTolmFilter().getFilterMap().at("connectionState"), "c1");
    EXPECT_EQ(Text(transaction.getAsTOLMBody()), R"({"connectionState":"/servicemanagement/connectionStates/c1"})");
    EXPECT_EQ(Text(transaction.getAsJson()),
              R"({"connectionState":{"id":"c1","name":"C","uri":"/servicemanagement/connectionStates/c1"}})");

    // These are generic objects without a service or resource name. Both parts of the reference
    // stay empty, so "op1" becomes "///op1".
    std::vector<tolm::XObject<tolm::XObjectDescriptor>> operations;
    operations.emplace_back(Json(R"({"id":"op1"})"));
    transaction.setAttachedOperations(operations);
    EXPECT_EQ(Text(transaction.getAsTOLMBody()),
              R"({"attachedOperations":["///op1"],"connectionState":"/servicemanagement/connectionStates/c1"})");
    // The operation has an id but no name, while the state rendered above had both. The message is
    // compared as well, which EXPECT_THROW cannot do, hence the try block; FAIL covers the case
    // that nothing is thrown.
    try {
        transaction.getAsJson();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "getValue called on uninitialized Optional");
    }
    // Without an id there is no text for the filter, so the setter throws. The next check finds a
    // state without an id in the field in place of "c1": the new value is stored before the id is
    // read, unlike the enumeration setter, which leaves its field untouched.
    SM::ConnectionState anonymous(Json(R"({"name":"C"})"));
    EXPECT_THROW(transaction.setConnectionState(anonymous), std::runtime_error);
    EXPECT_FALSE(transaction.getConnectionState().getValue().getId().isSet());
}

TEST_F(ServicemanagementObjectsTest, CopyWithIdFromUriGivesAGenericObjectOfTheDescriptor) {
    SM::ConnectionState state(Json(R"({"id":"x","connectionState":"connectionStateConnected"})"));
    // The new id is the last segment of the uri, "abc", and replaces "x". The other fields go
    // along, but the copy is generic, so they are reached through getDescriptor().
    auto copy = state.copyWithIdFromUri("/servicemanagement/connectionStates/abc");
    EXPECT_EQ(copy->getId().getValue(), "abc");
    EXPECT_EQ(copy->getUri().getValue(), "/servicemanagement/connectionStates/abc");
    EXPECT_EQ(copy->getDescriptor().getConnectionState().getValue(), 1);
}

TEST_F(ServicemanagementObjectsTest, TypedQueryOptions) {
    SM::BinarySignedDescriptor binary;
    binary.setQueryOptions({SM::BINARYSIGNED_FIELDS_userid}, tolm::QueryOptions::EXPAND_LEVEL_0);
    EXPECT_THAT(binary.getQueryOptions().getFieldsFilter(), ElementsAre("userid"));
    // Fields are translated to their names one by one, in the given order and with duplicates
    // kept.
    EXPECT_THAT(SM::BinarySignedDescriptor::getBinarySignedVectorAsStringVector(
                    {SM::BINARYSIGNED_FIELDS_id, SM::BINARYSIGNED_FIELDS_id, SM::BINARYSIGNED_FIELDS_uri}),
                ElementsAre("id", "id", "uri"));
    const auto keys = SM::TransactionTypeDescriptor::getSortByFieldsAsStringVector(
        {{tolm::QueryOptions::DESCENDING, SM::TRANSACTIONTYPE_FIELDS_name}});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].first, tolm::QueryOptions::DESCENDING);
    EXPECT_EQ(keys[0].second, "name");
    // The translation to names throws for a number outside the enumeration, whereas to_string
    // below gives a fallback text for one.
    EXPECT_THROW(SM::BinarySignedDescriptor::getBinarySignedVectorAsStringVector({static_cast<SM::BINARYSIGNED_FIELDS>(40)}),
                 std::out_of_range);
    EXPECT_EQ(SM::to_string(SM::HTTPOPERATIONTYPE_TLSCLIENTKEYIDTYPE_clientKeyIdFalk), "clientKeyIdFalk(2)");
    EXPECT_EQ(SM::to_string(static_cast<SM::HTTPOPERATIONTYPE_AUTHORIZATIONLEVEL>(9)), "unknown value(9)");
    // An unset optional has a rendering of its own, so it can be passed to to_string without a
    // check.
    EXPECT_EQ(SM::to_string(tolmutil::Optional<SM::CONNECTIONSTATE_CONNECTIONSTATE>()), "optional invalid");
}

// The enumerators every field enumeration ends with, per descriptor class.
template <typename D>
struct CommonFields;
// The typed test needs the three enumerators under the same names for each descriptor, but their
// real names carry the enumeration as a prefix. The ## pastes them together: BINARYSIGNED_FIELDS
// and _id give BINARYSIGNED_FIELDS_id. The primary template is only declared, so a descriptor
// without a specialization fails to compile.
#define COMMON_FIELDS(DESCRIPTOR, ENUMERATION)                                 \
    template <>                                                                \
    struct CommonFields<SM::DESCRIPTOR> {                                      \
        static constexpr SM::ENUMERATION id = SM::ENUMERATION##_id;            \
        static constexpr SM::ENUMERATION name = SM::ENUMERATION##_name;        \
        static constexpr SM::ENUMERATION uri = SM::ENUMERATION##_uri;          \
    }
// Each descriptor in the type list below needs its line here, and a new one has to be added in
// both places.
COMMON_FIELDS(AllUsersTransactionActivationTypeDescriptor, ALLUSERSTRANSACTIONACTIVATIONTYPE_FIELDS);
COMMON_FIELDS(BinarySignedDescriptor, BINARYSIGNED_FIELDS);
COMMON_FIELDS(ConnectionStateDescriptor, CONNECTIONSTATE_FIELDS);
COMMON_FIELDS(HttpOperationTypeDescriptor, HTTPOPERATIONTYPE_FIELDS);
COMMON_FIELDS(MqttOperationTypeDescriptor, MQTTOPERATIONTYPE_FIELDS);
COMMON_FIELDS(TransactionActivationTypeDescriptor, TRANSACTIONACTIVATIONTYPE_FIELDS);
COMMON_FIELDS(TransactionTypeDescriptor, TRANSACTIONTYPE_FIELDS);
#undef COMMON_FIELDS

// The fixture is empty because the typed test looks at the options of a fresh descriptor and at no
// warnings.
template <typename D>
class TypedQueryOptionsTest : public ::testing::Test {};

using Descriptors = ::testing::Types<SM::AllUsersTransactionActivationTypeDescriptor, SM::BinarySignedDescriptor,
                                     SM::ConnectionStateDescriptor, SM::HttpOperationTypeDescriptor,
                                     SM::MqttOperationTypeDescriptor, SM::TransactionActivationTypeDescriptor,
                                     SM::TransactionTypeDescriptor>;
TYPED_TEST_SUITE(TypedQueryOptionsTest, Descriptors);

// Each of the seven setters hands every option it takes to the base, by
// name, and leaves the others as they were.
TYPED_TEST(TypedQueryOptionsTest, EverySetterStoresWhatItTakesAndKeepsTheRest) {
    using F = CommonFields<TypeParam>;
    using Fields = typename TypeParam::FieldList;
    using Sort = typename TypeParam::SortFieldList;
    // The reference is taken once and read after every call, so getQueryOptions() must return the
    // descriptor's own options; a copy would keep showing the state before the first setter.
    TypeParam descriptor;
    const auto& options = descriptor.getQueryOptions();

    descriptor.setQueryOptions(Fields{F::id, F::uri}, tolm::QueryOptions::EXPAND_LEVEL_1);
    EXPECT_THAT(options.getFieldsFilter(), ElementsAre("id", "uri"));
    EXPECT_EQ(options.getExpandLevel(), tolm::QueryOptions::EXPAND_LEVEL_1);

    // An empty list means "leave as it is" and does not clear the filter. The expand level has no
    // such empty form and is overwritten by each call.
    descriptor.setQueryOptions(Fields{}, tolm::QueryOptions::EXPAND_LEVEL_2);
    EXPECT_THAT(options.getFieldsFilter(), ElementsAre("id", "uri"));
    EXPECT_EQ(options.getExpandLevel(), tolm::QueryOptions::EXPAND_LEVEL_2);

    // A list that is not empty replaces the stored one instead of adding to it: the filter goes
    // from "id", "uri" to "name". The expand and sort fields keep the order given.
    descriptor.setQueryOptions(Fields{F::name}, tolm::QueryOptions::EXPAND_LEVEL_0, Fields{F::uri, F::id},
                               Sort{{tolm::QueryOptions::DESCENDING, F::name}, {tolm::QueryOptions::ASCENDING, F::id}});
    EXPECT_THAT(options.getFieldsFilter(), ElementsAre("name"));
    EXPECT_EQ(options.getExpandLevel(), tolm::QueryOptions::EXPAND_LEVEL_0);
    EXPECT_THAT(options.getExpandFields(), ElementsAre("uri", "id"));
    const tolm::XObjectDescriptor::SortKeys sorted = {{tolm::QueryOptions::DESCENDING, "name"},
                                                      {tolm::QueryOptions::ASCENDING, "id"}};
    EXPECT_EQ(options.getSortbyFields(), sorted);

    // The three empty lists keep what the previous call stored, and the two numbers are the limit
    // and then the offset.
    descriptor.setQueryOptions(Fields{}, tolm::QueryOptions::EXPAND_LEVEL_1, Fields{}, Sort{}, 5, 10);
    EXPECT_THAT(options.getFieldsFilter(), ElementsAre("name"));
    EXPECT_EQ(options.getExpandLevel(), tolm::QueryOptions::EXPAND_LEVEL_1);
    EXPECT_THAT(options.getExpandFields(), ElementsAre("uri", "id"));
    EXPECT_EQ(options.getSortbyFields(), sorted);
    EXPECT_EQ(options.getPagingLimit().getValue(), 5);
    EXPECT_EQ(options.getPagingOffset().getValue(), 10);

    std::string uuid = "u-1";
    // A string in the last place selects the overload for an offset by uuid, which is stored apart
    // from the numeric one.
    descriptor.setQueryOptions(Fields{}, tolm::QueryOptions::EXPAND_LEVEL_0, Fields{}, Sort{}, 6, uuid);
    EXPECT_EQ(options.getPagingLimit().getValue(), 6);
    EXPECT_EQ(options.getPagingOffsetUuid().getValue(), "u-1");

    // This form takes a limit without an offset, so the uuid from the call before must survive.
    descriptor.setQueryOptionsLimit(Fields{F::uri}, tolm::QueryOptions::EXPAND_LEVEL_2, Fields{}, Sort{}, 7);
    EXPECT_THAT(options.getFieldsFilter(), ElementsAre("uri"));
    EXPECT_EQ(options.getExpandLevel(), tolm::QueryOptions::EXPAND_LEVEL_2);
    EXPECT_EQ(options.getPagingLimit().getValue(), 7);
    EXPECT_EQ(options.getPagingOffsetUuid().getValue(), "u-1");

    // The counterpart takes an offset without a limit: the offset goes from 10 to 3 and the limit
    // stays 7.
    descriptor.setQueryOptionsOffset(Fields{}, tolm::QueryOptions::EXPAND_LEVEL_0, Fields{F::name}, Sort{}, 3);
    EXPECT_THAT(options.getExpandFields(), ElementsAre("name"));
    EXPECT_EQ(options.getPagingOffset().getValue(), 3);
    EXPECT_EQ(options.getPagingLimit().getValue(), 7);

    std::string other = "u-2";
    // The sort keys have passed through several calls with an empty list, and here a single key
    // replaces the two stored earlier.
    descriptor.setQueryOptionsOffset(Fields{}, tolm::QueryOptions::EXPAND_LEVEL_1, Fields{},
                                     Sort{{tolm::QueryOptions::ASCENDING, F::uri}}, other);
    EXPECT_EQ(options.getPagingOffsetUuid().getValue(), "u-2");
    EXPECT_EQ(options.getPagingLimit().getValue(), 7);
    EXPECT_EQ(options.getSortbyFields(),
              (tolm::XObjectDescriptor::SortKeys{{tolm::QueryOptions::ASCENDING, "uri"}}));
    // The setter must not alter the string handed to it by the caller.
    EXPECT_EQ(other, "u-2");
}

}  // namespace
}  // namespace tolmobjects_test
