/*
 * Pins down how SubLog and SubEntry join a logger's context to the text: a context given at
 * construction is followed by a colon and a space, two constructor texts are joined bare, and one
 * given through SetContext is followed by a space alone.
 */
#include "lumo_logging/LUMOSubLogger.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo_logging {
namespace {

TEST(LUMOSubLoggerTest, PrefixDependsOnHowTheContextWasGiven) {
    LUMOSubLogger later;
    later.SetContext("Storage");
    struct Case {
        const char* name;
        LUMOSubLogger logger;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"none", LUMOSubLogger(), ""},
        {"at construction", LUMOSubLogger("Storage"), "Storage: "},
        {"two texts", LUMOSubLogger("A", "B"), "AB"},
        {"set later", later, "Storage "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.logger.SubLog("ok").Get(), c.prefix + "ok") << c.name;
        EXPECT_EQ((c.logger.SubEntry() << "n=" << 3).Get(), c.prefix + "n=3") << c.name;
    }
}

TEST(LUMOSubLoggerTest, SetContextReplacesAConstructedPrefix) {
    LUMOSubLogger logger("Old");
    // The separator changes along with the text: "Old: " gives way to "New ".
    logger.SetContext("New");
    EXPECT_EQ(logger.SubLog("x").Get(), "New x");
}

}  // namespace
}  // namespace lumo_logging
