#include "KelvardTestSupport.h"

#include "lumo_logging/LUMOLogging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvard_test {

void LoggedTest::SetUp() {
    lumo_logging::LUMOLogging::InitLogging("KLVD", lumo_logging::ELUMOLogLevel::kVerbose);
    CapturedLogTest::SetUp();
}

DescriptorsUsedUp::DescriptorsUsedUp() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &mSaved), 0);
    rlimit low = mSaved;
    low.rlim_cur = std::min<rlim_t>(mSaved.rlim_cur, 256);
    mLowered = setrlimit(RLIMIT_NOFILE, &low) == 0;
    EXPECT_TRUE(mLowered);
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            EXPECT_EQ(errno, EMFILE);
            break;
        }
        mDescriptors.push_back(fd);
    }
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
    for (const int fd : mDescriptors) {
        close(fd);
    }
    if (mLowered) {
        setrlimit(RLIMIT_NOFILE, &mSaved);
    }
}

}  // namespace kelvard_test
