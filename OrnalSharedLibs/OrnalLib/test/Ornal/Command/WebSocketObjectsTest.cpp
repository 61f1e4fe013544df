// WebSocket requests and answers: reading request texts and JSON objects,
// the ranges of interval and update limit, defaults, building requests from
// parts, and the answer shapes, errors and their JSON text.

#include "Ornal/Command/WebSocketRequestObject.h"
#include "Ornal/Command/WebSocketResponseObject.h"

#include "Ornal/Command/Query/FilterParameter.h"

#include "Logging/LogCaptureTestSupport.h"

#include "Ornal/Command/JsonTestSupport.h"
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace Ornal::Command;

// Turns request texts, JSON objects and separate parts into WebSocketRequestObject values, then
// uses such requests to build WebSocketResponseObject answers. The request tests read back
// validity, settings, path and the JSON form. The response tests take an event from a request and
// compare the answer's JSON text, or its single keys where a timestamp makes the text vary. Two of
// them also capture the log, to tell what is reported there from what the answer itself carries.
const std::string kElement = "/svc/res/6ba7b810-9dad-11d1-80b4-00c04fd430c8";

using ornal_test::jsonObject;

// The update limit is not in the text, so hasUpdateLimit() is false while getUpdateLimit() still
// gives the default of 30. A caller that needs to know whether the client chose the value has to
// ask the has method. The time spans are the settings times 1000: 1000 becomes 1000000 and 30
// becomes 30000.
TEST(WebSocketRequestObjectTest, ASubscribeTextIsReadWithItsEventCriteriaAndSettings) {
    const WebSocketRequestObject request(R"({"type":"subscribe","event":")" + kElement +
                                         R"(?$fields=a","interval":1000,"Authorization":"Bearer t","autosubscribe":true})");
    EXPECT_TRUE(request.isValid());
    EXPECT_EQ(WebSocketRequestObject::TYPE_SUBSCRIBE, request.getType());
    EXPECT_EQ(UrlPath::ELEMENT, request.getUrlPath().getCharacteristic());
    EXPECT_TRUE(request.hasFieldsCriteria());
    EXPECT_TRUE(request.hasInterval());
    EXPECT_EQ(1000, request.getInterval());
    EXPECT_EQ(1000000, request.getIntervalTimeSpan());
    EXPECT_FALSE(request.hasUpdateLimit());
    EXPECT_EQ(30, request.getUpdateLimit());
    EXPECT_EQ(30000, request.getUpdateLimitTimeSpan());
    EXPECT_EQ("Bearer t", request.getAuthorization());
    EXPECT_TRUE(request.isAutoSubscribe());
    EXPECT_FALSE(request.getJsonObject().isNull());
}

TEST(WebSocketRequestObjectTest, SettingsOfTheWrongKindOrOutOfRangeLeaveTheRequestInvalid) {
    // The interval and updateLimit members hold what the getters give, which is the default (0 and
    // 30) whenever a value is absent or refused.
    struct Case {
        std::string members;
        bool valid;
        bool hasInterval;
        long interval;
        bool hasUpdateLimit;
        long updateLimit;
    };
    // The bound itself is accepted and one more is refused, so these two texts fix the limit as
    // inclusive.
    const std::string big = std::to_string(WebSocketRequestObject::MAX_MILLISECONDS);
    const std::string tooBig = std::to_string(WebSocketRequestObject::MAX_MILLISECONDS + 1);
    // Zero is treated differently for the two settings: an interval of 0 counts as not set, an
    // update limit of 0 as set. A null counts as absent and keeps the request valid. A refused
    // interval does not stop the reading, so the last row still has its update limit of 5. The two
    // longest numbers are the largest signed and unsigned 64-bit values, which must be refused
    // rather than wrap round.
    const std::vector<Case> cases = {
        {"", true, false, 0, false, 30},
        {R"("interval":0)", true, false, 0, false, 30},
        {R"("updatelimit":0)", true, false, 0, true, 0},
        {R"("interval":"1000")", false, false, 0, false, 30},
        {R"("interval":1.5)", false, false, 0, false, 30},
        {R"("interval":-1)", false, false, 0, false, 30},
        {R"("updatelimit":-100)", false, false, 0, false, 30},
        {R"("interval":)" + big, true, true, WebSocketRequestObject::MAX_MILLISECONDS, false, 30},
        {R"("interval":)" + tooBig, false, false, 0, false, 30},
        {R"("updatelimit":9223372036854775807)", false, false, 0, false, 30},
        {R"("updatelimit":18446744073709551615)", false, false, 0, false, 30},
        {R"("interval":null,"updatelimit":5)", true, false, 0, true, 5},
        {R"("interval":"x","updatelimit":5)", false, false, 0, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        // The comma is added only for a row with members, since a trailing comma would make the
        // empty row fail as bad JSON instead of showing the defaults.
        const WebSocketRequestObject request(R"({"type":"data","event":"/svc/res")" +
                                             (c.members.empty() ? "" : "," + c.members) + "}");
        EXPECT_EQ(c.valid, request.isValid());
        EXPECT_EQ(c.hasInterval, request.hasInterval());
        EXPECT_EQ(c.interval, request.getInterval());
        EXPECT_EQ(c.hasUpdateLimit, request.hasUpdateLimit());
        EXPECT_EQ(c.updateLimit, request.getUpdateLimit());
        // The largest accepted interval also goes through this product, so raising
        // MAX_MILLISECONDS is only possible while a thousand times its value still fits the type.
        EXPECT_EQ(request.getInterval() * 1000, request.getIntervalTimeSpan());
        // A refused update limit falls back to 30, so a negative span here would mean that a huge
        // number had slipped through and overflowed.
        EXPECT_GE(request.getUpdateLimitTimeSpan(), 0);
    }
}

TEST(WebSocketRequestObjectTest, BadTextsGiveInvalidRequestsAndBadObjectsThrow) {
    // The list covers text that is not JSON, JSON that is not an object, objects lacking the type
    // or the event, and an event that is no URI. The text constructor reports all of these through
    // isValid() and lets no exception out.
    for (const char* text : {"", "{}", "[1]", "{", "\"text\"", "5", "null", R"({"type":"subscribe"})",
                             R"({"event":"/svc"})", R"({"type":"data","event":"http://[bad"})"}) {
        EXPECT_FALSE(WebSocketRequestObject(text).isValid()) << text;
    }
    // The type read before the missing event is noticed stays readable, so an error answer can
    // still name it.
    const WebSocketRequestObject withoutEvent(R"({"type":"subscribe"})");
    EXPECT_EQ("subscribe", withoutEvent.getType());
    try {
        // The same content given as a JSON object throws instead, because the absent event is an
        // empty value that cannot be converted to a string.
        WebSocketRequestObject thrown(jsonObject(R"({"type":"subscribe"})"));
        FAIL();
    } catch (const Poco::InvalidAccessException& e) {
        EXPECT_EQ("Can not convert empty value.", e.message());
    }
    // A null object pointer is a different error from an object with missing members, and has its
    // own exception type.
    EXPECT_THROW(WebSocketRequestObject(Poco::SharedPtr<Poco::JSON::Object>()), Poco::NullPointerException);
    // A type that is a number is converted to its text and not refused.
    EXPECT_EQ("5", WebSocketRequestObject(R"({"type":5,"event":"/svc"})").getType());

    // The flag must be a JSON boolean, and the string "yes" makes the whole request invalid. The
    // other settings keep the values from the text, so they can be read from an invalid request.
    const WebSocketRequestObject badFlag(
        R"({"type":"data","event":"/svc","interval":7,"updatelimit":8,"Authorization":"a","autosubscribe":"yes"})");
    EXPECT_FALSE(badFlag.isValid());
    EXPECT_EQ(7, badFlag.getInterval());
    EXPECT_EQ(8, badFlag.getUpdateLimit());
    EXPECT_EQ("a", badFlag.getAuthorization());
    EXPECT_FALSE(badFlag.isAutoSubscribe());
}

TEST(WebSocketRequestObjectTest, RequestsBuiltFromPartsCarryTheirJsonForm) {
    const std::string authorization = "secret";
    // The interval of 0 is written to the JSON although hasInterval() is false, whereas an empty
    // Optional leaves its key out altogether.
    const WebSocketRequestObject request(WebSocketRequestObject::TYPE_SUBSCRIBE, "/svc/res?$expand=1", 0L,
                                         Poco::Optional<long>(), &authorization, true);
    EXPECT_TRUE(request.isValid());
    EXPECT_FALSE(request.hasInterval());
    EXPECT_EQ(0, request.getJsonObject()->getValue<int>("interval"));
    EXPECT_FALSE(request.getJsonObject()->has("updatelimit"));
    EXPECT_EQ("secret", request.getJsonObject()->getValue<std::string>("Authorization"));
    EXPECT_TRUE(request.getJsonObject()->getValue<bool>("autosubscribe"));
    EXPECT_EQ(1u, request.getExpansionLevel());

    // An empty type alone makes the request invalid; the path is parsed all the same. A false
    // autosubscribe is left out of the JSON instead of being written as false.
    const WebSocketRequestObject untyped("", "/svc/res", Poco::Optional<long>(), Poco::Optional<long>(), nullptr, false);
    EXPECT_FALSE(untyped.isValid());
    EXPECT_TRUE(untyped.getUrlPath().isValid());
    EXPECT_FALSE(untyped.getJsonObject()->has("autosubscribe"));
    // Values passed as parts meet the same range check as those read from text, so a negative
    // interval is refused here too.
    EXPECT_FALSE(WebSocketRequestObject("data", "/svc", -5L, Poco::Optional<long>(), nullptr, false).isValid());

    WebSocketRequestObject moved(request);
    // Setting the event has to update three things together: the stored URI, the parsed path and
    // the event in the JSON form.
    moved.setEvent(Poco::URI("/other/res"));
    EXPECT_EQ("/other/res", moved.getJsonObject()->getValue<std::string>("event"));
    EXPECT_EQ("other", moved.getUrlPath().getService());
    EXPECT_TRUE(moved.isValid());
    // A default request has no JSON object to write into, so setEvent() throws. The event is
    // stored before that point and is not rolled back, as the last check shows.
    WebSocketRequestObject empty;
    EXPECT_THROW(empty.setEvent(Poco::URI("/x")), Poco::NullPointerException);
    EXPECT_EQ("/x", empty.getEvent().toString());

    WebSocketRequestObject copied;
    const auto source = jsonObject(R"({"type":"data","event":"/svc","nested":{"a":1}})");
    // The copy is shallow: the outer object is new, but nested objects are shared with the source,
    // so a change inside "nested" would show in both.
    copied.copyAndInitFromJsonObject(*source);
    EXPECT_TRUE(copied.isValid());
    EXPECT_NE(source.get(), copied.getJsonObject().get());
    EXPECT_EQ(source->getObject("nested").get(), copied.getJsonObject()->getObject("nested").get());
}

std::string compact(const WebSocketResponseObject& response) {
    return response.toJsonString();
}

TEST(WebSocketResponseObjectTest, AnswersToRequestsHaveTheirShape) {
    const WebSocketRequestObject subscribe(R"({"type":"subscribe","event":"/svc/res"})");
    // Whole texts can be compared because Poco's JSON object writes its keys in sorted order
    // unless told to keep insertion order.
    EXPECT_EQ(R"({"event":"/svc/res","status":"ok","type":"subscribe"})", compact(WebSocketResponseObject(subscribe)));
    const WebSocketRequestObject data(R"({"type":"data","event":"/svc/res"})");
    const WebSocketResponseObject dataAnswer(data);
    // An answer to a data request carries the current time, so only the presence of the key is
    // checked and not the full text.
    EXPECT_TRUE(dataAnswer.getObject()->has("timestamp"));
    EXPECT_TRUE(dataAnswer.isValid());
    EXPECT_FALSE(WebSocketResponseObject().isValid());

    Poco::JSON::Array::Ptr list(new Poco::JSON::Array);
    list->add(1);
    // An answer that carries data has no type, even though the request it answers has one.
    const WebSocketResponseObject withData(subscribe, list);
    EXPECT_FALSE(withData.getObject()->has("type"));
    EXPECT_EQ(1, Poco::JSON::Parser().parse(withData.getData()).extract<Poco::JSON::Array::Ptr>()->getElement<int>(0))
        << "the JSON text of the data";
    // In an error answer the type is "error" and not the request's own, and code and message stand
    // in place of the status.
    EXPECT_EQ(R"({"code":403,"event":"/svc/res","message":"m","type":"error"})",
              compact(WebSocketResponseObject(subscribe, static_cast<unsigned short>(403), "m")));
}

TEST(WebSocketResponseObjectTest, JsonTextsAreValidUtf8WhateverBytesTheirStringsHold) {
    const WebSocketRequestObject subscribe(R"({"type":"subscribe","event":"/svc/res?name=%FF%FE"})");
    // Reading the query parameter decodes the escapes, so the message holds the raw bytes FF and
    // FE, which cannot occur in UTF-8, followed by a well-formed two-byte character.
    WebSocketResponseObject answer(subscribe, static_cast<unsigned short>(404),
                                   "no element named " + Poco::URI("/x?name=%FF%FE%C3%A4").getQueryParameters()[0].second);
    // Each bad byte becomes one replacement character (EF BF BD), so two of them appear, and the
    // valid C3 A4 passes unchanged. The event keeps its percent escapes and needs no replacement.
    EXPECT_EQ("{\"code\":404,\"event\":\"/svc/res?name=%FF%FE\",\"message\":\"no element named "
              "\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA4\",\"type\":\"error\"}",
              answer.toJsonString());
}

TEST(WebSocketResponseObjectTest, ErrorKindsGiveMessageAndCodeAndLogTheDetailOnly) {
    auto& log = ornal_test::LogCapture::install();
    const WebSocketRequestObject request(R"({"type":"unsubscribe","event":"/svc/res"})");
    // The last argument is detail for the log: " for x" is appended to the logged warning but is
    // missing from the message sent to the client.
    const WebSocketResponseObject noSubscription(request, WebSocketResponseObject::noSubscription, " for x");
    EXPECT_EQ(R"({"code":404,"event":"/svc/res","message":"There was no subscription to unsubscribe.","type":"error"})",
              compact(noSubscription));
    EXPECT_EQ(1u, log.linesWith("Warning: There was no subscription to unsubscribe. for x").size());
    struct Case {
        int kind;
        int code;
        std::string message;
    };
    // Kinds 2 and 7 share the general answer "No data" with code 400, while the others have a text
    // of their own. The kinds are plain numbers here, so renumbering the enum would break these
    // rows.
    const std::vector<Case> cases = {
        {3, 400, "Bad subscription."},
        {4, 400, "Expand is only allowed on elements with the maximum expand level 3. For service or resource the "
                 "expand is restricted to level 0."},
        {6, 404, "Subscriptions are not allowed with invalid offset."},
        {2, 400, "No data"},
        {7, 400, "No data"},
    };
    for (const Case& c : cases) {
        const WebSocketResponseObject answer(request, static_cast<WebSocketResponseObject::RequestError>(c.kind), "");
        EXPECT_EQ(c.code, answer.getObject()->getValue<int>("code")) << c.kind;
        EXPECT_EQ(c.message, answer.getMessage()) << c.kind;
        EXPECT_FALSE(answer.getObject()->has("status"));
    }
    try {
        // This kind has no answer at all and throws from the constructor, so a caller must not
        // pass it expecting an error object. The same holds for notARootURL below.
        WebSocketResponseObject(request, WebSocketResponseObject::alreadyConnected, "");
        FAIL();
    } catch (const Poco::NotImplementedException& e) {
        EXPECT_EQ("websocket::sendError alreadyConnected", e.message());
    }
    EXPECT_THROW(WebSocketResponseObject(request, WebSocketResponseObject::notARootURL, ""),
                 Poco::NotImplementedException);
}

TEST(WebSocketResponseObjectTest, DataAndErrorsAreSetOnExistingAnswers) {
    const WebSocketRequestObject request(R"({"type":"data","event":"/svc/res"})");
    WebSocketResponseObject answer(request);
    ResponseObject source(Poco::JSON::Parser().parse("[1,2]").extract<Poco::JSON::Array::Ptr>());
    source.setPaging(jsonObject(R"({"total":2})"));
    // Only the data is taken over, and by pointer: both objects then hold the same array, while
    // the paging of the source stays behind and must be set separately.
    answer.setData(&source);
    EXPECT_EQ(source.getDataAsJsonArray().get(), answer.getDataAsJsonArray().get());
    EXPECT_FALSE(answer.getObject()->has("paging"));
    answer.setPaging(jsonObject(R"({"total":2})"));
    // Turning an answer into an error removes status and timestamp and replaces the type, but
    // data, paging and event stay. Paging has to be dropped by its own call.
    answer.setError(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "gone");
    EXPECT_EQ("error", answer.getType());
    EXPECT_FALSE(answer.getObject()->has("status"));
    EXPECT_FALSE(answer.getObject()->has("timestamp"));
    EXPECT_TRUE(answer.getObject()->has("paging"));
    EXPECT_TRUE(answer.getObject()->has("data"));
    EXPECT_EQ("/svc/res", answer.getEvent().toString());
    answer.resetPagingObject();
    EXPECT_FALSE(answer.getObject()->has("paging"));

    WebSocketResponseObject unchanged(request);
    unchanged.setType(WebSocketRequestObject::TYPE_SUBSCRIBE);
    const ResponseObject withoutData;
    // A source without data is accepted and leaves the type as it was set.
    unchanged.setData(&withoutData);
    EXPECT_EQ("subscribe", unchanged.getType());
    ResponseObject textData;
    // Data that is a string and not an array counts as a programming error, hence the Bugcheck
    // exception, and a null source is told apart from it.
    textData.setCustomField("data", "text");
    EXPECT_THROW(unchanged.setData(&textData), Poco::BugcheckException);
    EXPECT_THROW(unchanged.setData(static_cast<const ResponseObject*>(nullptr)), Poco::NullPointerException);

    // On a default answer the getters differ: type and timestamp throw when absent, while data and
    // message give an empty string.
    const WebSocketResponseObject none;
    EXPECT_THROW(none.getType(), Poco::InvalidAccessException);
    EXPECT_THROW(none.getTimestamp(), Poco::InvalidAccessException);
    EXPECT_EQ("", none.getData());
    EXPECT_EQ("", none.getMessage());
}

TEST(WebSocketResponseObjectTest, JsonTextsRoundTripAndBadTextsAreLoggedWithoutTheirContent) {
    auto& log = ornal_test::LogCapture::install();
    const WebSocketRequestObject request(R"({"type":"data","event":"/svc/res"})");
    const WebSocketResponseObject answer(request);
    const WebSocketResponseObject read = WebSocketResponseObject::fromJsonString(answer.toJsonString());
    EXPECT_TRUE(read.isValid());
    EXPECT_EQ(answer.toJsonString(), read.toJsonString());
    EXPECT_EQ(answer.getTimestamp(), read.getTimestamp());

    log.clear();
    // Empty text gives an invalid answer without a log line, unlike the broken texts that follow.
    EXPECT_FALSE(WebSocketResponseObject::fromJsonString("").isValid());
    EXPECT_TRUE(log.lines().empty());
    // The closing brace is left out so that parsing fails. The log line may then give only the
    // length, 27 bytes for this text.
    const std::string secret = R"({"access_token":"eyJsecret")";
    for (const std::string& text : {std::string("{}"), std::string("[1]"), secret}) {
        log.clear();
        const WebSocketResponseObject bad = WebSocketResponseObject::fromJsonString(text);
        EXPECT_FALSE(bad.isValid());
        // The object returned for a bad text still says "ok" in its JSON, so callers must go by
        // isValid() and not by the status.
        EXPECT_EQ(R"({"status":"ok"})", bad.toJsonString());
        EXPECT_EQ(1u, log.linesWith("Error: The data '<" + std::to_string(text.size()) +
                                    " bytes>' is not valid for json parsing")
                          .size());
    }
    // The log is cleared on each pass, so it now holds the lines of the last text only. The secret
    // therefore has to stay last in the list.
    EXPECT_TRUE(log.linesWith("eyJsecret").empty()) << "the text itself never reaches the log";
}

}  // namespace
