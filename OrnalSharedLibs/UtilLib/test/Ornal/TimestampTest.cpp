#include "Ornal/Timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Makes a time stamp at a known offset from the start time: retried until
// the clock moved less than slack microseconds while it was made, so a
// loaded machine cannot push it over a step.
template <class Make>
int64_t stampAtOffset(Poco::Timestamp::TimeDiff offsetMicros, Poco::Timestamp::TimeDiff slack, Make make) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const Poco::Timestamp before;
        Ornal::Timestamp::initSystemTime(before - offsetMicros);
        const int64_t value = make();
        if (Poco::Timestamp() - before < slack) {
            return value;
        }
    }
    ADD_FAILURE() << "the clock never held still long enough";
    return -1;
}

class TimestampTest : public ::testing::Test {
protected:
    void TearDown() override { Ornal::Timestamp::initSystemTime(Poco::Timestamp()); }
};

TEST_F(TimestampTest, ElapsedTimeIsTruncatedToTheResolution) {
    struct Case {
        Poco::Timestamp::TimeDiff offset;
        long resolution;
        int64_t expected;
    };
    const Case cases[] = {
        {12345, 10, 10}, {12345, 1, 12}, {999, 10, 0}, {400, 1, 0}, {-12345, 10, -10}, {-12800, 1, -12},
        {1234567, 100, 1200}, {12345, 0, 12}, {12345, -5, 12},
    };
    for (const Case& c : cases) {
        // Time moves on by up to the slack while the stamp is made: each
        // offset leaves room for that on the side the clock moves to.
        const int64_t value = stampAtOffset(c.offset, 500, [&] {
            return Ornal::Timestamp::createTimestamp(c.resolution).asMilliseconds();
        });
        EXPECT_EQ(c.expected, value) << c.offset << " us at " << c.resolution;
    }
    EXPECT_EQ(10, stampAtOffset(12345, 500, [] { return Ornal::Timestamp::createTimestamp().asMilliseconds(); }));
}

TEST_F(TimestampTest, AFreshStartTimeGivesZeroUntilTheFirstStep) {
    EXPECT_EQ(0, stampAtOffset(0, 5000, [] { return Ornal::Timestamp::createTimestamp().asMilliseconds(); }));
    Ornal::Timestamp::initSystemTime(Poco::Timestamp());
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const int64_t later = Ornal::Timestamp::createTimestamp().asMilliseconds();
    EXPECT_GE(later, 20);
    EXPECT_EQ(0, later % 10);
}

}  // namespace
