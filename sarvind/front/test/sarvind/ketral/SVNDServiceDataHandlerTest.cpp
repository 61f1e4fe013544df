// The served services' data handler: what it answers the data cache, and
// what it logs of the framework's reports.

#include "sarvind/ketral/SVNDServiceDataHandler.h"

#include "sarvind/SVNDServiceNames.h"

#include "../DataCacheTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using Ornal::Mapping::OperationResult;
using ketral::SVNDServiceDataHandler;

// Adds to the cache fixture one helper that makes a known element, so the delete and client write
// tests start from the same data.
class SVNDServiceDataHandlerTest : public sarvind_test::DataCacheTest {
protected:
    // Inserts an empty object, then fills it with a JSON update, and returns the UUID the object
    // then carries. The checks are EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    std::string AddResetElement() {
        Ornal::DBData::XObject object(nullptr);
        EXPECT_EQ(mCache->insertXObject(SERVICE_FACTORY_RESET, RESOURCE_RESETS, object),
                  OperationResult::ObjectCreated);
        Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
        json->set("name", "Sarvind");
        json->set("category", "online");
        EXPECT_EQ(mCache->updateCacheXObjectWithJSON(SERVICE_FACTORY_RESET, RESOURCE_RESETS, object, json),
                  OperationResult::ObjectUpdated);
        return object.getUUID();
    }
};

TEST_F(SVNDServiceDataHandlerTest, AnswersItsOwnIpcAddress) {
    EXPECT_EQ(mDataHandler.getOwnIPCAddress(), 1229018703U);
}

TEST_F(SVNDServiceDataHandlerTest, IpcStatusIsLoggedOnceAndTwiceForTheMainPeerArriving) {
    struct Case {
        unsigned int peer;
        bool available;
        std::string line;
        int lines;
    };
    // The second log line belongs to one combination only: the main peer becoming available. The
    // same peer leaving, or another peer (7) arriving, gives one.
    const std::vector<Case> cases = {
        {SVNDServiceDataHandler::kMainPeerIPCAddress, true, "handleIPCStatusChanged: 1229018706=1", 2},
        {SVNDServiceDataHandler::kMainPeerIPCAddress, false, "handleIPCStatusChanged: 1229018706=0", 1},
        {7, true, "handleIPCStatusChanged: 7=1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case counts from an empty log; otherwise the second case would also count the two
        // lines of the first.
        ClearLog();
        mDataHandler.handleIPCStatusChanged(c.peer, c.available);
        EXPECT_TRUE(Logged(LogLevel::kDebug, c.line));
        EXPECT_EQ(CountContaining("handleIPCStatusChanged"), c.lines);
    }
}

TEST_F(SVNDServiceDataHandlerTest, DeletesRoutedThroughItAreAllowedAndLoggedOnce) {
    const std::string uuid = AddResetElement();
    const std::string object = "FactoryReset.resets." + uuid;
    ClearLog();
    // A list of names deletes just those attributes and keeps the element; the empty list further
    // down deletes the element itself.
    EXPECT_EQ(mCache->updateDELETECacheInternal(SERVICE_FACTORY_RESET, RESOURCE_RESETS, uuid, {"category"}),
              Poco::Net::HTTPResponse::HTTP_OK);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "ServiceDataHandler: 1 attributes are deleted from " + object));
    const Poco::JSON::Object::Ptr reset = Element(SERVICE_FACTORY_RESET, RESOURCE_RESETS, "id", uuid);
    // The checks below read this element, so the test ends here if it is gone.
    ASSERT_FALSE(reset.isNull());
    EXPECT_EQ(Text(reset, "category"), "<none>");
    EXPECT_EQ(Text(reset, "name"), "Sarvind");

    ClearLog();
    EXPECT_EQ(mCache->updateDELETECacheInternal(SERVICE_FACTORY_RESET, RESOURCE_RESETS, uuid, {}),
              Poco::Net::HTTPResponse::HTTP_OK);
    // The earlier message says "are deleted", so this text matches only the removal of a whole
    // element.
    EXPECT_EQ(CountContaining("is deleted"), 1);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "ServiceDataHandler: " + object + " is deleted"));
    EXPECT_EQ(Count(SERVICE_FACTORY_RESET, RESOURCE_RESETS), 0U);
}

TEST_F(SVNDServiceDataHandlerTest, ClientWritesReportedToItAreLoggedAndAnsweredUnchanged) {
    const std::string uuid = AddResetElement();
    using Context = Ornal::DataLayer::JSONProcessingContext;
    struct Case {
        Context::Enum context;
        bool isFactoryDefault;
        std::string line;
    };
    // Both cases write to the same existing element, so "is inserted" follows from the context and
    // flag passed, not from a new element.
    const std::vector<Case> cases = {
        {Context::InputUserToDB, true, "ServiceDataHandler: FactoryReset.resets." + uuid + " is inserted"},
        {Context::InputUserToMapper, false,
         "ServiceDataHandler: update is requested for FactoryReset.resets." + uuid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Ornal::DBData::XObject object(nullptr);
        ASSERT_TRUE(mCache->GetXobject(SERVICE_FACTORY_RESET, RESOURCE_RESETS, {"id", uuid}, object));
        Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
        json->set("isFactoryDefault", c.isFactoryDefault);
        ClearLog();
        // The qualified name calls the base class's overload that takes a context, without virtual
        // dispatch. The result must be ObjectUnchanged even though the JSON carries a value: the
        // handler's part here shows in the log line.
        EXPECT_EQ(mCache->Ornal::Mapping::MappingServiceJSONDataCache::updateCacheXObjectWithJSON(
                      c.context, SERVICE_FACTORY_RESET, RESOURCE_RESETS, object, json),
                  OperationResult::ObjectUnchanged);
        EXPECT_TRUE(Logged(LogLevel::kDebug, c.line));
    }
}

}  // namespace
}  // namespace sarvind
