// The answer envelope: status members, data (with unwrapping), paging, time
// stamps, copies and the compact text.

#include "Ornal/Command/ResponseObject.h"

#include "Ornal/Command/JsonTestSupport.h"
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Ornal::Command::ResponseObject;
using Ornal::Command::StatusObject;

// Builds answer envelopes and checks them in two ways: as compact text through the stream
// operator, and member by member through getObject, which gives access to the JSON object behind
// the envelope. Changes made through that object are seen by the getters, and some tests use this
// to plant values the setters would not write. Data goes in and out as shared pointers, so tests
// compare addresses to tell sharing from copying. Members are written in name order, which keeps
// the expected text independent of the order of the setter calls.
std::string text(const ResponseObject& response) {
    std::ostringstream out;
    out << response;
    return out.str();
}

using ornal_test::jsonArray;
using ornal_test::jsonObject;

TEST(ResponseObjectTest, StatusMembersFollowTheConstructorsAndSetters) {
    const ResponseObject ok;
    EXPECT_EQ(R"({"status":"ok"})", text(ok));
    EXPECT_EQ("ok", ok.getStatus());

    ResponseObject error(404, "gone");
    EXPECT_EQ(R"({"code":404,"message":"gone","status":"error"})", text(error));
    error.setStatus(StatusObject::STATUS_OK);
    EXPECT_EQ(R"({"code":404,"message":"gone","status":"ok"})", text(error)) << "code and message stay";
    // STATUS_NONE removes the member instead of storing an empty text, and getStatus then answers
    // with an empty string.
    error.setStatus(StatusObject::STATUS_NONE);
    EXPECT_FALSE(error.getObject()->has("status"));
    EXPECT_EQ("", error.getStatus());

    ResponseObject coded;
    coded.setErrorStatus(StatusObject::JSON_ERROR_NOT_FOUND, "x");
    EXPECT_EQ(404, coded.getObject()->getValue<int>("code"));
    coded.setErrorStatus(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "y");
    EXPECT_EQ(400, coded.getObject()->getValue<int>("code"));

    // A number is planted where a text belongs: getStatus throws for it and does not convert 5 to
    // "5".
    coded.getObject()->set("status", 5);
    EXPECT_THROW(coded.getStatus(), Poco::BadCastException);
}

TEST(ResponseObjectTest, DataIsSharedUnwrappedAndStampedAndEmptyPointersChangeNothing) {
    ResponseObject error(500, "x");
    const auto list = jsonArray("[1,2]");
    error.setData(list);
    EXPECT_TRUE(error.hasData());
    // The same address shows that the envelope shares the list, so later changes to the list would
    // appear in the answer.
    EXPECT_EQ(list.get(), error.getDataAsJsonArray().get());
    EXPECT_TRUE(error.getDataAsJsonObject().isNull());
    EXPECT_TRUE(error.getObject()->has("timestamp"));
    EXPECT_EQ("error", error.getStatus());

    ResponseObject wrapped;
    // An object with a data member is taken as an envelope: only the inner {"a":1} is stored, and
    // the paging beside it is not taken over. The object without such a member below is stored
    // whole.
    wrapped.setData(jsonObject(R"({"data":{"a":1},"paging":{"total":1}})"));
    EXPECT_EQ(1, wrapped.getDataAsJsonObject()->getValue<int>("a"));
    EXPECT_FALSE(wrapped.getObject()->has("paging"));
    ResponseObject whole;
    whole.setData(jsonObject(R"({"a":1})"));
    EXPECT_EQ(1, whole.getDataAsJsonObject()->getValue<int>("a"));
    EXPECT_TRUE(whole.getDataAsJsonArray().isNull());

    // The text includes the time stamp, so the comparison also covers a stamp changed by one of
    // the three empty pointers.
    const std::string before = text(whole);
    whole.setData(Poco::SharedPtr<Poco::JSON::Array>());
    whole.setData(Poco::SharedPtr<Poco::JSON::Object>());
    whole.setPaging(Poco::SharedPtr<Poco::JSON::Object>());
    EXPECT_EQ(before, text(whole));

    const ResponseObject none;
    EXPECT_FALSE(none.hasData());
    EXPECT_TRUE(none.getDataAsJsonArray().isNull());
    EXPECT_TRUE(none.getDataAsJsonObject().isNull());
    EXPECT_EQ("", none.getPagingString());
    EXPECT_TRUE(none.getPaging().isNull());
}

TEST(ResponseObjectTest, PagingAndCustomMembersAreWrittenInNameOrder) {
    // The setters run in an order other than that of the names, so the positions checked below
    // come from the writing and not from the calls.
    ResponseObject response(jsonArray("[]"));
    response.setPaging(jsonObject(R"({"total":0})"));
    response.setErrorStatus(400, "m");
    response.setCustomField("zeta", 1);
    EXPECT_EQ(0, jsonObject(response.getPagingString())->getValue<int>("total")) << "the JSON text of the object";
    EXPECT_EQ(0, response.getPaging()->getValue<int>("total"));
    const std::string compact = text(response);
    // A missing member gives npos, the largest value, and so fails where it stands on the left of
    // a comparison.
    const auto at = [&](const char* name) { return compact.find(std::string("\"") + name + "\""); };
    EXPECT_LT(at("code"), at("data"));
    EXPECT_LT(at("data"), at("message"));
    EXPECT_LT(at("message"), at("paging"));
    EXPECT_LT(at("paging"), at("status"));
    EXPECT_LT(at("status"), at("timestamp"));
    EXPECT_LT(at("timestamp"), at("zeta"));
    EXPECT_EQ(std::string::npos, compact.find(' '));
    // Paging replaced by a plain text is returned as it is, without the quotes of a JSON string.
    response.setCustomField("paging", "text");
    EXPECT_EQ("text", response.getPagingString());
}

TEST(ResponseObjectTest, CopiesShareNestedDataAndCopyObjectRenewsOnlyACopiedTimeStamp) {
    ResponseObject source(jsonArray("[1]"));
    // A negative stamp cannot come from the current clock, so -10 marks a stamp that was copied
    // and a value of 0 or more one that was renewed.
    source.getObject()->set("timestamp", Poco::Int64(-10));
    const ResponseObject copied(source);
    EXPECT_EQ(source.getDataAsJsonArray().get(), copied.getDataAsJsonArray().get());
    EXPECT_EQ(-10, copied.getObject()->getValue<Poco::Int64>("timestamp"));

    ResponseObject assigned(404, "x");
    assigned = source;
    // Assignment replaces the whole content: the code of the 404 answer is gone, not merged with
    // the source.
    EXPECT_FALSE(assigned.getObject()->has("code"));

    ResponseObject renewed;
    renewed.copyObject(&source);
    EXPECT_GE(renewed.getObject()->getValue<Poco::Int64>("timestamp"), 0);
    ResponseObject withoutStamp;
    // The source is a bare JSON object without a time stamp, and copying adds none; only a stamp
    // that was copied is renewed.
    withoutStamp.copyObject(ResponseObject(404, "x").getObject().get());
    EXPECT_FALSE(withoutStamp.getObject()->has("timestamp"));

    try {
        // The cast selects the overload for response objects, since copyObject also accepts a
        // pointer to a JSON object.
        withoutStamp.copyObject(static_cast<const ResponseObject*>(nullptr));
        FAIL();
    } catch (const Poco::NullPointerException& e) {
        EXPECT_EQ("Invalid response object", e.message());
    }
    std::ostringstream out;
    EXPECT_THROW(out << static_cast<const ResponseObject*>(nullptr), Poco::NullPointerException);
    out << &source;
    EXPECT_EQ(text(source), out.str());
}

}  // namespace
