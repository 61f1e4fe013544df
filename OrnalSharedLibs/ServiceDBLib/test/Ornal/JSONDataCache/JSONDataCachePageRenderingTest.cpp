// A resource GET renders only the page it answers: every answer (status and
// bytes) equals the one of rendering every selected element at the
// requested level and filtering that, as the cache used to answer, over a
// table of paging, sorting, search, field and expansion cases, on elements
// that refer to each other and on an empty resource.

#include "Ornal/JSONDataCache/JSONDataCache.h"

#include "Logging/LogCaptureTestSupport.h"
#include "Ornal/Command/Query/Paging.h"
#include "Ornal/Command/QueryFilterJSON.h"
#include "Ornal/Command/StatusObject.h"
#include "Ornal/DBData/DBDataTestSupport.h"
#include "Ornal/JSONDataCache/DBDataToJSONTransformator.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::Command::HttpResponse;
using Ornal::Command::Paging;
using Ornal::Command::QueryFilterJSON;
using Ornal::Command::RequestBase;
using Ornal::Command::UrlPath;
using Ornal::DBData::AttributeValue;
using Ornal::DBData::XObject;
using Ornal::JSONDataCache::DBDataToJSONTransformator;
using Ornal::JSONDataCache::JSONDataCache;
using Poco::Dynamic::Var;
using Poco::Net::HTTPResponse;

constexpr unsigned short kPort = 8123;
constexpr int kElements = 60;
const char* const kColors[] = {"red", "blue", "green", "rose", "ruby", "teal"};

// The answer as the cache gave it before it learned to render the page
// only: every selected element at the requested level, then search, sort,
// paging, fields and expansion on all of them.
HTTPResponse::HTTPStatus renderEverything(JSONDataCache& cache, const RequestBase& request, HttpResponse& response) {
    Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
    const UrlPath& path = request.getUrlPath();
    Poco::SharedPtr<Poco::JSON::Array> array(new Poco::JSON::Array);
    Poco::SharedPtr<Poco::JSON::Object> paging;
    JSONDataCache::XObjectList objects;
    cache.selectXObjectsByRequest(request, objects);
    const std::string text = path.getUri().getPathAndQuery();
    const bool offsetGiven = text.find(UrlPath::QUERY_PAGING_OFFSET) != std::string::npos;
    const bool offsetZero = text.find(UrlPath::QUERY_PAGING_OFFSET + "=0") != std::string::npos;
    if (!DBDataToJSONTransformator::transformXObjectsToJSONArray(objects, *array,
                                                                 JSONDataCache::getExpansionLevel(request))) {
        return HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    if (array->size() == 0 && request.hasPagingCriteria()) {
        if (offsetGiven && !offsetZero) {
            JSONDataCache::setErrorMessagesToJson("the given offset could not find any element for empty resource",
                                                  Ornal::Command::StatusObject::JSON_ERROR_NOT_FOUND, response);
            return HTTPResponse::HTTP_NOT_FOUND;
        }
        QueryFilterJSON::filterJSONArrayByQuery(*array, request, *array, paging);
    } else if (array->size() != 0) {
        QueryFilterJSON::filterJSONArrayByQuery(*array, request, *array, paging);
    }
    switch (Paging::getHttpResponse()) {
        case Paging::OFFSET_BELOW_MINUS_ONE:
            JSONDataCache::setErrorMessagesToJson("offset is invalid with bad request",
                                                  Ornal::Command::StatusObject::JSON_ERROR_BAD_REQUEST, response);
            Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
            return HTTPResponse::HTTP_BAD_REQUEST;
        case Paging::OFFSET_OUTSIDE_LIST:
            JSONDataCache::setErrorMessagesToJson("the given offset could not find any element",
                                                  Ornal::Command::StatusObject::JSON_ERROR_NOT_FOUND, response);
            Paging::setHttpResponse(Paging::OFFSET_ACCEPTED);
            return HTTPResponse::HTTP_NOT_FOUND;
        default:
            break;
    }
    JSONDataCache::constructArrayResponse(nullptr, array, paging, response, request);
    return HTTPResponse::HTTP_OK;
}

// The answer's bytes; error answers without their time stamp.
std::string bytesOf(const HttpResponse& response) {
    if (!response.hasJsonContent()) {
        return response.getText();
    }
    Poco::JSON::Object copy(*response.getJson());
    copy.remove("timestamp");
    std::ostringstream text;
    copy.stringify(text);
    return text.str();
}

class JSONDataCachePageRenderingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ornal_test::LogCapture::install();
        m_schema = servicedb_test::makeSchema("svc", "cars",
                                              {{"color", Ornal::DBData::String, false},
                                               {"speed", Ornal::DBData::Integer, false},
                                               {"next", Ornal::DBData::ObjectRef, false}});
        m_schema.service->setPort(kPort);
        // A second resource of the same shape that stays empty.
        Poco::SharedPtr<Ornal::DBData::Resource> none(new Ornal::DBData::Resource(*m_schema.service));
        none->setName("none");
        none->setDBID(20);
        none->generateId();
        m_schema.service->addResource(none);
        Poco::SharedPtr<Ornal::DBData::Element> noneElement(new Ornal::DBData::Element(*none));
        noneElement->setName("none");
        noneElement->setDBID(21);
        noneElement->setAttributes(m_schema.element->getAttributes());
        none->setElement(noneElement);
        m_services["svc"] = m_schema.service;
        m_cache.reset(new JSONDataCache(m_services));

        for (int i = 0; i < kElements; ++i) {
            std::string uuid;
            ASSERT_TRUE(m_cache->insertXObject("svc", "cars", uuid));
            m_uuids.push_back(uuid);
        }
        // Each element refers to the next, so every level pulls in one more.
        for (int i = 0; i < kElements; ++i) {
            Poco::SharedPtr<XObject> copy = m_cache->selectXObject(m_uuids[i], 0);
            set(*copy, "color", Var(std::string(kColors[i % 6])));
            set(*copy, "speed", Var(static_cast<long>(((i * 7) % kElements) * 10)));
            set(*copy, "name", Var("car-" + std::to_string(i)));
            set(*copy, "next", Var(m_schema.pathOf(m_uuids[(i + 1) % kElements])));
        }
    }

    void set(XObject& copy, const std::string& name, const Var& value) {
        Poco::SharedPtr<AttributeValue> slot = copy.getValue(name);
        ASSERT_FALSE(slot.isNull()) << name;
        slot->setValue(value, false);
        ASSERT_TRUE(m_cache->updateCacheAttributeValueById(*slot, true)) << name;
    }

    servicedb_test::Schema m_schema;
    JSONDataCache::ServiceMap m_services;
    std::unique_ptr<JSONDataCache> m_cache;
    std::vector<std::string> m_uuids;
};

TEST_F(JSONDataCachePageRenderingTest, EveryPageIsAnsweredWithTheBytesOfRenderingEverything) {
    struct Case {
        std::string resource;
        std::string query;
        HTTPResponse::HTTPStatus status;
    };
    const std::string middle = m_uuids[30];
    const std::vector<Case> cases = {
        // The default page of 25, at every level.
        {"cars", "", HTTPResponse::HTTP_OK},
        {"cars", "?$expand=0", HTTPResponse::HTTP_OK},
        {"cars", "?$expand=1", HTTPResponse::HTTP_OK},
        {"cars", "?$expand=2", HTTPResponse::HTTP_OK},
        {"cars", "?$expand=3", HTTPResponse::HTTP_OK},
        // Pages: inner, last (short), backwards, the last element, by id,
        // none at all, more than the maximum.
        {"cars", "?$limit=10&$offset=20&$expand=2", HTTPResponse::HTTP_OK},
        {"cars", "?$limit=10&$offset=55&$expand=3", HTTPResponse::HTTP_OK},
        {"cars", "?$limit=25&$offset=50&$expand=1", HTTPResponse::HTTP_OK},
        {"cars", "?$limit=-10&$offset=59&$expand=1", HTTPResponse::HTTP_OK},
        {"cars", "?$offset=-1&$expand=2", HTTPResponse::HTTP_OK},
        {"cars", "?$offset=" + middle + "&$limit=5&$expand=2", HTTPResponse::HTTP_OK},
        {"cars", "?$limit=0&$expand=3", HTTPResponse::HTTP_OK},
        {"cars", "?$limit=500&$expand=1", HTTPResponse::HTTP_OK},
        {"cars", "?$offset=0&$expand=2", HTTPResponse::HTTP_OK},
        // Offsets off the list.
        {"cars", "?$offset=70&$expand=1", HTTPResponse::HTTP_NOT_FOUND},
        {"cars", "?$offset=-5&$expand=2", HTTPResponse::HTTP_BAD_REQUEST},
        // Sorting, also by the reference, which reads as the referenced id.
        {"cars", "?$sortby=-speed&$expand=2&$limit=7&$offset=3", HTTPResponse::HTTP_OK},
        {"cars", "?$sortby=next&$expand=3", HTTPResponse::HTTP_OK},
        {"cars", "?$sortby=-next,color&$expand=1&$limit=9", HTTPResponse::HTTP_OK},
        // Orders by the names every element has are decided without
        // reading its other values.
        {"cars", "?$sortby=-name&$expand=2&$limit=5&$offset=7", HTTPResponse::HTTP_OK},
        {"cars", "?$sortby=uri,-id&$expand=0", HTTPResponse::HTTP_OK},
        {"cars", "?$sortby=name,speed&$expand=1&$offset=-1&$limit=-4", HTTPResponse::HTTP_OK},
        // Searches: by value, by the referenced id, and free text, which
        // also reads the values of the referenced element.
        {"cars", "?color=r%25&$expand=3", HTTPResponse::HTTP_OK},
        {"cars", "?color=blue,teal&$expand=2&$limit=4&$offset=2", HTTPResponse::HTTP_OK},
        {"cars", "?next=" + middle + "&$expand=2", HTTPResponse::HTTP_OK},
        {"cars", "?$q=blue&$expand=0", HTTPResponse::HTTP_OK},
        {"cars", "?$q=blue&$expand=1", HTTPResponse::HTTP_OK},
        {"cars", "?$q=blue&$expand=3&$limit=3", HTTPResponse::HTTP_OK},
        {"cars", "?$q=car-1%25&$expand=2", HTTPResponse::HTTP_OK},
        // The index picks by the first text; the answer also needs the
        // second, which only the referenced element's color holds.
        {"cars", "?$q=blue&$q=green&$expand=1", HTTPResponse::HTTP_OK},
        {"cars", "?$q=blue&$q=green&$expand=3&$limit=2&$offset=1", HTTPResponse::HTTP_OK},
        {"cars", "?color=none&$expand=2", HTTPResponse::HTTP_OK},
        // Fields and expansion by property.
        {"cars", "?$fields=color,next&$expand=2&$limit=5", HTTPResponse::HTTP_OK},
        {"cars", "?$expand=next&$limit=6", HTTPResponse::HTTP_OK},
        // The empty resource.
        {"none", "", HTTPResponse::HTTP_OK},
        {"none", "?$expand=3", HTTPResponse::HTTP_OK},
        {"none", "?$limit=5&$offset=0&$expand=2", HTTPResponse::HTTP_OK},
        {"none", "?$limit=5&$offset=3&$expand=2", HTTPResponse::HTTP_NOT_FOUND},
    };
    for (const Case& c : cases) {
        const std::string uri = "/svc/" + c.resource + c.query;
        const RequestBase request(uri);
        HttpResponse expected;
        const HTTPResponse::HTTPStatus expectedStatus = renderEverything(*m_cache, request, expected);
        HttpResponse answered;
        const HTTPResponse::HTTPStatus status = m_cache->queryCache(request, answered, kPort);
        EXPECT_EQ(c.status, expectedStatus) << uri;
        EXPECT_EQ(expectedStatus, status) << uri;
        EXPECT_EQ(bytesOf(expected), bytesOf(answered)) << uri;
    }
}

TEST_F(JSONDataCachePageRenderingTest, ThePageIsRenderedAtTheRequestedLevel) {
    // Guards the table above against a fixture whose references never
    // resolve: three levels deep, "next" nests three times.
    HttpResponse answered;
    ASSERT_EQ(HTTPResponse::HTTP_OK, m_cache->queryCache(RequestBase("/svc/cars?$expand=3&$limit=1"), answered, kPort));
    Poco::JSON::Object::Ptr record = answered.getJson()->getArray("data")->getObject(0);
    for (int depth = 0; depth < 3; ++depth) {
        ASSERT_TRUE(record->isObject("next")) << depth;
        record = record->getObject("next");
        EXPECT_TRUE(record->has("color")) << depth;
    }
    // The fourth level only names the element.
    ASSERT_TRUE(record->isObject("next"));
    EXPECT_FALSE(record->getObject("next")->has("color"));
    HttpResponse page;
    ASSERT_EQ(HTTPResponse::HTTP_OK, m_cache->queryCache(RequestBase("/svc/cars?$expand=3"), page, kPort));
    EXPECT_EQ(25u, page.getJson()->getArray("data")->size());
}

}  // namespace
