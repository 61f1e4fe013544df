#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace lumo_test {
namespace {

// While the object lives no descriptor can be had; afterwards every one it
// took is closed again and the limit is what it was.
TEST(DescriptorsUsedUpTest, TakesEveryDescriptorAndGivesAllBackWithTheLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const std::set<int> openBefore = OpenDescriptors();
    int openError = 0;
    int pipeError = 0;
    {
        DescriptorsUsedUp usedUp;
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        openError = fd < 0 ? errno : 0;
        int ends[2] = {-1, -1};
        pipeError = ::pipe(ends) != 0 ? errno : 0;
        // Closed only when the helper failed, so that the expectations below
        // report it rather than a leak.
        for (const int taken : {fd, ends[0], ends[1]}) {
            if (taken >= 0) {
                ::close(taken);
            }
        }
    }
    EXPECT_EQ(openError, EMFILE);
    EXPECT_EQ(pipeError, EMFILE);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    EXPECT_EQ(OpenDescriptors(), openBefore);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace lumo_test
