// The token service's factory-reset element in the real data cache: its
// first state, the outcomes of resets, and a lost element.

#include "sarvind/FactoryResetOrnalCache.h"

#include "sarvind/SVNDServiceNames.h"

#include "DataCacheTestSupport.h"

#include <Poco/JSON/Stringifier.h>
#include <Poco/RegularExpression.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using sarvind_test::Notification;

class FactoryResetOrnalCacheTest : public sarvind_test::DataCacheTest {
protected:
    // Uses EXPECT because ASSERT can't be used in a function that returns a value; after a failed
    // read the caller still gets a non-null object.
    Poco::JSON::Object::Ptr Read() {
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
        EXPECT_TRUE(mReset.GetFactoryResetData(object));
        return object;
    }
    static std::string Json(const Poco::JSON::Object::Ptr& object) {
        std::ostringstream text;
        Poco::JSON::Stringifier::stringify(object, text);
        return text.str();
    }

    // Must stay declared before mReset: members are initialised in declaration order, and mReset
    // takes this pointer. Keeping it here lets the tests inspect what mReset announces.
    std::shared_ptr<sarvind_test::RecordingNotifier> mNotifier = std::make_shared<sarvind_test::RecordingNotifier>();
    FactoryResetOrnalCache mReset{mNotifier};
};

TEST_F(FactoryResetOrnalCacheTest, BeforeAnyResetTheElementIsOnlineNotDefaultWithoutDates) {
    mReset.InitFactoryResetData();
    EXPECT_TRUE(Logged(LogLevel::kInfo, "FactoryResetOrnalCache: xObject created"));
    const Poco::JSON::Object::Ptr reset = Read();
    EXPECT_EQ(reset->getValue<std::string>("name"), "Sarvind");
    EXPECT_EQ(reset->getValue<std::string>("category"), "online");
    EXPECT_FALSE(reset->getValue<bool>("isFactoryDefault"));
    // The uri ends in the element's own generated id, so the expected text is built from the id
    // just read.
    EXPECT_EQ(reset->getValue<std::string>("uri"), "/FactoryReset/resets/" + reset->getValue<std::string>("id"));
    // isNull holds for a missing key as well as for a null value, so either form passes; the JSON
    // is printed on failure to tell them apart.
    EXPECT_TRUE(reset->isNull("lastReset")) << Json(reset);
    EXPECT_TRUE(reset->isNull("restrictionReason")) << Json(reset);
    EXPECT_EQ(Count(SERVICE_FACTORY_RESET, RESOURCE_RESETS), 1U);
}

TEST_F(FactoryResetOrnalCacheTest, ALostElementIsCreatedAgainByTheNextRead) {
    mReset.InitFactoryResetData();
    // Deletes the element directly in the cache, without going through mReset. The id is looked up
    // by name because it isn't known beforehand.
    ASSERT_TRUE(mCache->deleteXObject(Text(Element(SERVICE_FACTORY_RESET, RESOURCE_RESETS, "name", "Sarvind"), "id")));
    // Writing to the lost element fails and doesn't bring it back; the read below does, with the
    // initial category. The count of 1 then shows that no duplicate was added.
    EXPECT_FALSE(mReset.SetFactoryResetData(true, false));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "FactoryResetOrnalCache: xObject not found"));
    EXPECT_EQ(Read()->getValue<std::string>("category"), "online");
    EXPECT_EQ(Count(SERVICE_FACTORY_RESET, RESOURCE_RESETS), 1U);
}

TEST_F(FactoryResetOrnalCacheTest, EachOutcomeIsShownAndAnnouncedWhenItChangesTheElement) {
    mReset.InitFactoryResetData();
    // The id is read once and used for every expected notification, so the test also requires that
    // updates keep the same element.
    const std::string id = Read()->getValue<std::string>("id");
    const Notification update{"update", SERVICE_FACTORY_RESET, RESOURCE_RESETS, id};

    // The first argument sets isFactoryDefault. The second decides whether a restrictionReason
    // appears, as the last step of this test shows.
    ASSERT_TRUE(mReset.SetFactoryResetData(true, false));
    Poco::JSON::Object::Ptr reset = Read();
    EXPECT_TRUE(reset->getValue<bool>("isFactoryDefault"));
    const std::string lastReset = reset->getValue<std::string>("lastReset");
    // Expects whole seconds with a trailing Z, such as 2024-01-31T08:05:09Z; fractions or a
    // numeric offset would fail.
    EXPECT_TRUE(Poco::RegularExpression("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$").match(lastReset))
        << lastReset;
    EXPECT_TRUE(reset->isNull("restrictionReason"));
    // Taken also empties the record, so each later check sees only the notifications of its own
    // step.
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{update});

    // New token data ends the default state; the date of the reset stays.
    ASSERT_TRUE(mReset.SetFactoryResetData(false, false));
    reset = Read();
    EXPECT_FALSE(reset->getValue<bool>("isFactoryDefault"));
    EXPECT_EQ(reset->getValue<std::string>("lastReset"), lastReset);
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{update});
    // The same outcome again changes nothing and is not announced.
    EXPECT_TRUE(mReset.SetFactoryResetData(false, false));
    // An unchanged outcome still returns true, so the return value alone doesn't tell whether
    // subscribers were notified.
    EXPECT_TRUE(mNotifier->Taken().empty());

    // Only the second argument differs from the previous call, so the single update comes from the
    // restriction reason alone.
    ASSERT_TRUE(mReset.SetFactoryResetData(false, true));
    EXPECT_EQ(Read()->getValue<std::string>("restrictionReason"), "dataUpdate");
    EXPECT_EQ(mNotifier->Taken(), std::vector<Notification>{update});
}

TEST_F(FactoryResetOrnalCacheTest, WithoutDataCacheOrAnswerObjectNothingIsRead) {
    mReset.InitFactoryResetData();
    // The cache is still registered here, so this failure comes from the null answer object alone.
    EXPECT_FALSE(mReset.GetFactoryResetData(nullptr));
    Unregister();
    // Clears the log so that the count below covers only calls made after the cache was
    // unregistered.
    ClearLog();
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
    EXPECT_FALSE(mReset.GetFactoryResetData(object));
    EXPECT_FALSE(mReset.SetFactoryResetData(true, false));
    mReset.InitFactoryResetData();
    // One message each from the read, the write and the initialisation, which gives 3; each call
    // looks the cache up anew.
    EXPECT_EQ(CountContaining("SVNDOrnalCache service not found"), 3);
    // The test gets no result from InitFactoryResetData, so its failure is checked through the
    // log.
    EXPECT_TRUE(Logged(LogLevel::kDebug, "FactoryResetOrnalCache: failed to create element"));
}

}  // namespace
}  // namespace sarvind
