/*
 * Translates daemon status bytes into the result codes programs see, through one constant table
 * for plain tokens and one for personalized tokens. The status is the index, so the order of the
 * entries matters.
 */
#include "corvane/CorvTokenStatusMapper.h"

#include "corvane/CorvaneTypes.h"

namespace corvane {

namespace {

// Indexed by daemon status 0 to 14; 0 never comes from the daemon.
constexpr std::uint32_t kTokenMap[] = {
    token_status::kFailed,           token_status::kIssued,          token_status::kFailed,
    token_status::kDaemonStatus3469, token_status::kDaemonStatus3469, token_status::kDaemonStatus5,
    token_status::kDaemonStatus3469, token_status::kFailed,          token_status::kFailed,
    token_status::kDaemonStatus3469, token_status::kFailed,          token_status::kNotStarted,
    token_status::kTimeout,          token_status::kDaemonStatus13,  token_status::kDaemonStatus14,
};

namespace pts = personalized_token_status;
// Differs from kTokenMap only at index 8, which keeps its own code here but becomes kFailed there.
constexpr std::uint32_t kPersonalizedMap[] = {
    pts::kFailed,           pts::kIssued,         pts::kFailed,         pts::kDaemonStatus3469,
    pts::kDaemonStatus3469, pts::kDaemonStatus5,  pts::kDaemonStatus3469, pts::kFailed,
    pts::kDaemonStatus8,    pts::kDaemonStatus3469, pts::kFailed,       pts::kNotStarted,
    pts::kTimeout,          pts::kDaemonStatus13, pts::kDaemonStatus14,
};

constexpr std::uint8_t kTableSize = sizeof(kTokenMap) / sizeof(kTokenMap[0]);
// kTableSize is taken from kTokenMap but bounds both lookups; a shorter second table would be read
// past its end.
static_assert(sizeof(kPersonalizedMap) == sizeof(kTokenMap), "one entry per daemon status in both tables");

}  // namespace

std::uint32_t CorvTokenStatusMapper::MapTokenStatus(std::uint8_t daemonStatus) {
    // The status is unsigned, so one upper check suffices: 14 reads the last entry, 15 and above
    // give kFailed.
    return daemonStatus < kTableSize ? kTokenMap[daemonStatus] : token_status::kFailed;
}

std::uint32_t CorvTokenStatusMapper::MapPersonalizedTokenStatus(std::uint8_t daemonStatus) {
    return daemonStatus < kTableSize ? kPersonalizedMap[daemonStatus] : pts::kFailed;
}

}  // namespace corvane
