// The Tolm libraries' logger on the logging facade: prefix, level mapping,
// sub-facility loggers, and received bodies reduced to their length.

#include "HollenTestSupport.h"
#include "ornal_client/OrnalLogger.h"
#include "ornal_client/OrnalLoggerFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ornal_client_test {
namespace {

using ara::log::LogLevel;
using ::testing::ElementsAre;

class OrnalLoggerTest : public LoggedTest {};

// The facade has no level of its own for "system", so such an entry lands on kVerbose like a
// trace. Changing the mapping of one method shows up here as a changed level in the list.
TEST_F(OrnalLoggerTest, EachLevelWritesOneEntryOfFacilityAndTextAtItsFacadeLevel) {
    ornal_client::OrnalLoggerFactory factory;
    auto logger = factory.createLogger("ElementRegistry");
    logger->trace("t");
    logger->debug("d");
    logger->info("i");
    logger->warning("w");
    logger->error("e");
    logger->system("s");
    EXPECT_THAT(Lines(), ElementsAre(LogLine{LogLevel::kVerbose, "ElementRegistry: t"},
                                     LogLine{LogLevel::kDebug, "ElementRegistry: d"},
                                     LogLine{LogLevel::kInfo, "ElementRegistry: i"},
                                     LogLine{LogLevel::kWarn, "ElementRegistry: w"},
                                     LogLine{LogLevel::kError, "ElementRegistry: e"},
                                     LogLine{LogLevel::kVerbose, "ElementRegistry: s"}));
    // Both report enabled because SetUp put the facade at its verbose level.
    EXPECT_TRUE(logger->isTrace());
    EXPECT_TRUE(logger->isSystem());
}

// The new name replaces the parent's and is not appended: the entry reads "Sub: x", without
// "ElementRegistry".
TEST_F(OrnalLoggerTest, SubFacilityLoggerCarriesOnlyItsOwnName) {
    ornal_client::OrnalLogger logger("ElementRegistry");
    logger.getSubFacilityLogger("Sub")->info("x");
    // An empty facility still writes the separator, which gives ": y".
    ornal_client::OrnalLogger("").info("y");
    EXPECT_THAT(Lines(), ElementsAre(LogLine{LogLevel::kInfo, "Sub: x"}, LogLine{LogLevel::kInfo, ": y"}));
}

// The text up to the colon stays and the body after it is replaced by its size, here "(56 bytes)".
// Both spellings, "received" and "Received", must be caught, while a request line passes
// unchanged.
TEST_F(OrnalLoggerTest, ReceivedBodiesAreLoggedByLengthOnly) {
    ornal_client::OrnalLogger logger("TolmAccessor servicemanagement");
    const std::string body = R"({"data":[{"userid":"u-1","signedPayload":"eyJhbGciOi"}]})";
    logger.debug("findFirst received response: " + body);
    logger.debug("updateElement Received response: " + body);
    logger.debug("findFirst request=/servicemanagement/binarySigned");
    EXPECT_THAT(Lines(),
                ElementsAre(LogLine{LogLevel::kDebug, "TolmAccessor servicemanagement: findFirst received response: (" +
                                                          std::to_string(body.size()) + " bytes)"},
                            LogLine{LogLevel::kDebug, "TolmAccessor servicemanagement: updateElement Received response: (" +
                                                          std::to_string(body.size()) + " bytes)"},
                            LogLine{LogLevel::kDebug,
                                    "TolmAccessor servicemanagement: findFirst request=/servicemanagement/binarySigned"}));
    // The user id is part of the body, so finding it anywhere in the log would mean that a body
    // got through.
    EXPECT_EQ(CountContaining("u-1"), 0);
}

}  // namespace
}  // namespace ornal_client_test
