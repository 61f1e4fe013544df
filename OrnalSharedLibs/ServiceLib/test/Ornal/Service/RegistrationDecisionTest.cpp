// The registration's hold, through the decision and its write rule alone:
// how long an entry in doubt holds the registrations back while nothing
// settles it, and what brings the hold back to its first length.

#include "Ornal/Service/RegistrationDecision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ornal::Service::ApplyRegistration;
using Ornal::Service::DecideRegistration;
using Ornal::Service::HoldTime;
using Ornal::Service::RegisteredEntry;
using Ornal::Service::RegistrationAnswer;
using Ornal::Service::RegistrationState;
using Ornal::Service::RegistrationStep;
using Ornal::Service::RegistrationTimes;
using Known = RegisteredEntry::Known;

constexpr Poco::Clock::ClockDiff kMinute = 60LL * 1000 * 1000;
const std::vector<std::string> kNames = {"tokenmanagement", "FactoryReset", "RefreshTokenManagement"};

// Runs the decision against a registry that stores every registration and
// answers it 500, and never lets a look-up be read, from `from` until
// `until`; what is asked is answered at once. Returns the minutes (since
// `origin`) at which the services were registered.
std::vector<long> RegistrationsWhileNothingSettles(RegistrationState& state, Poco::Clock::ClockVal origin,
                                                   Poco::Clock::ClockVal& now, Poco::Clock::ClockVal until) {
    const RegistrationTimes times;
    std::vector<long> registered;
    while (now < until) {
        const RegistrationStep step = DecideRegistration(state, now, times);
        RegistrationAnswer answer;
        switch (step.kind) {
        case RegistrationStep::Kind::Wait:
            now = step.until;
            continue;
        case RegistrationStep::Kind::Nothing:
            ADD_FAILURE() << "nothing asked while in doubt";
            return registered;
        case RegistrationStep::Kind::Register:
            registered.push_back(static_cast<long>((now - origin) / kMinute));
            answer.puts.assign(step.services.size(), RegistrationAnswer::Put::Unknown);
            answer.ids.assign(step.services.size(), "");
            break;
        case RegistrationStep::Kind::Remove:
        case RegistrationStep::Kind::LookUp:
            answer.failed = true;
            break;
        }
        ApplyRegistration(state, step, answer, kNames, now, times);
    }
    return registered;
}

TEST(RegistrationDecisionTest, TheHoldDoublesWhileNothingSettlesUpTo160MinutesAndFallsBackOnceALookUpIsRead) {
    const Poco::Clock::ClockVal origin = 1000 * kMinute;
    RegistrationState state;
    state.services.resize(kNames.size());
    state.lookedUp = true;
    Poco::Clock::ClockVal now = origin;
    // Each registration leaves one entry: the figures the README gives
    // (1 + the holds that ran out) for 1, 6 and 24 hours.
    const std::vector<long> registered = RegistrationsWhileNothingSettles(state, origin, now, origin + 24 * 60 * kMinute);
    ASSERT_GE(registered.size(), 6u);
    const std::vector<long> first(registered.begin(), registered.begin() + 6);
    EXPECT_EQ(first, (std::vector<long>{0, 10, 30, 70, 150, 310}));
    for (std::size_t k = 6; k < registered.size(); ++k) {
        EXPECT_EQ(registered[k] - registered[k - 1], 160) << k;
    }
    const auto by = [&](long minutes) {
        return std::count_if(registered.begin(), registered.end(), [&](long at) { return at < minutes; });
    };
    EXPECT_EQ(by(60), 3);
    EXPECT_EQ(by(6 * 60), 6);
    EXPECT_EQ(by(24 * 60), 13);

    // A look-up that reads the name and leaves none of its own: the next
    // doubt is held 10 minutes again.
    ASSERT_EQ(state.services[0].known, Known::Unknown);
    RegistrationStep lookUp;
    lookUp.kind = RegistrationStep::Kind::LookUp;
    RegistrationAnswer read;
    read.namesRead = {kNames[0]};
    read.namesCleared = {kNames[0]};
    ApplyRegistration(state, lookUp, read, kNames, now, RegistrationTimes());
    EXPECT_EQ(state.services[0].known, Known::None);
    const Poco::Clock::ClockVal settled = now;
    const std::vector<long> after = RegistrationsWhileNothingSettles(state, settled, now, settled + 45 * kMinute);
    EXPECT_EQ(after, (std::vector<long>{0, 10, 30}));
}

// What an answer does to a doubt whose hold has doubled three times (80
// minutes): an answer that settles the doubt ends it, but only a look-up that
// leaves none of the service's own unkept entries under its name (what the
// three holds left included) brings the hold back to 10 minutes.
struct SettleCase {
    const char* name;
    RegistrationStep::Kind kind;
    RegistrationAnswer answer;
    Known known;
    Poco::Clock::ClockDiff hold;
};

void PrintTo(const SettleCase& settle, std::ostream* os) { *os << settle.name; }

RegistrationAnswer LookedUp(std::set<std::string> read, std::set<std::string> cleared, std::set<std::string> listed) {
    RegistrationAnswer answer;
    answer.namesRead = std::move(read);
    answer.namesCleared = std::move(cleared);
    answer.idsListed = std::move(listed);
    answer.failed = answer.namesRead.size() < kNames.size() || answer.namesCleared.size() < answer.namesRead.size();
    return answer;
}

// Under the first name an unkept entry holds what the service writes and
// members besides: another host's, or one of its own the registry added to.
RegistrationAnswer WithLookAlike(RegistrationAnswer answer) {
    answer.namesWithLookAlikes = {kNames[0]};
    return answer;
}

RegistrationAnswer Removed(bool removed) {
    RegistrationAnswer answer;
    answer.removed = removed;
    answer.failed = !removed;
    return answer;
}

class RegistrationSettleTest : public ::testing::TestWithParam<SettleCase> {};

TEST_P(RegistrationSettleTest, OnlyALookUpThatClearsTheNameShortensItsHold) {
    const SettleCase& settle = GetParam();
    const RegistrationTimes times;
    const Poco::Clock::ClockVal since = 1000 * kMinute;
    RegistrationState state;
    state.services.resize(kNames.size());
    state.lookedUp = true;
    // A removal of "kept-id" that was not answered, three holds run out.
    state.services[0].known = Known::Unknown;
    state.services[0].id = "kept-id";
    state.services[0].unknownSince = since;
    state.services[0].holdsRunOut = 3;
    for (std::size_t i = 1; i < kNames.size(); ++i) {
        state.services[i].known = Known::Registered;
        state.services[i].id = "id-" + std::to_string(i);
    }
    ASSERT_EQ(HoldTime(state.services[0], times), 80 * kMinute);
    RegistrationStep step;
    step.kind = settle.kind;
    if (settle.kind == RegistrationStep::Kind::Remove) {
        step.services = {0};
        step.id = "kept-id";
    }
    const Poco::Clock::ClockVal now = since + 5 * kMinute;
    ApplyRegistration(state, step, settle.answer, kNames, now, times);
    EXPECT_EQ(state.services[0].known, settle.known);
    EXPECT_EQ(HoldTime(state.services[0], times), settle.hold);
    if (settle.known == Known::Unknown) {
        EXPECT_EQ(state.services[0].unknownSince, since) << "a retry does not lengthen the doubt";
        EXPECT_EQ(state.services[0].id, "kept-id");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RegistrationSettleTest,
    ::testing::Values(
        SettleCase{"LookUpReadTheNameAndLeftNoneOfItsOwn", RegistrationStep::Kind::LookUp,
                   LookedUp({kNames[0]}, {kNames[0]}, {}), Known::None, 10 * kMinute},
        SettleCase{"LookUpListedTheKeptIdAndLeftNoneOfItsOwnUnkept", RegistrationStep::Kind::LookUp,
                   LookedUp({kNames[0]}, {kNames[0]}, {"kept-id"}), Known::Registered, 10 * kMinute},
        SettleCase{"LookUpListedTheKeptIdButCouldNotRemoveWhatHoldsLeft", RegistrationStep::Kind::LookUp,
                   LookedUp({kNames[0]}, {}, {"kept-id"}), Known::Registered, 80 * kMinute},
        SettleCase{"LookUpReadTheNameButCouldNotRemoveWhatItFound", RegistrationStep::Kind::LookUp,
                   LookedUp({kNames[0]}, {}, {}), Known::Unknown, 80 * kMinute},
        SettleCase{"LookUpReadOnlyTheOtherNames", RegistrationStep::Kind::LookUp,
                   LookedUp({kNames[1], kNames[2]}, {kNames[1], kNames[2]}, {"id-1", "id-2"}), Known::Unknown,
                   80 * kMinute},
        SettleCase{"LookUpNotRead", RegistrationStep::Kind::LookUp, LookedUp({}, {}, {}), Known::Unknown,
                   80 * kMinute},
        SettleCase{"LookUpLeftNoneOfItsOwnButListsALookAlike", RegistrationStep::Kind::LookUp,
                   WithLookAlike(LookedUp({kNames[0]}, {kNames[0]}, {})), Known::None, 80 * kMinute},
        SettleCase{"RemovalByTheKeptIdAnswered", RegistrationStep::Kind::Remove, Removed(true), Known::None,
                   80 * kMinute},
        SettleCase{"RemovalByTheKeptIdFailedAgain", RegistrationStep::Kind::Remove, Removed(false), Known::Unknown,
                   80 * kMinute}),
    [](const ::testing::TestParamInfo<SettleCase>& info) { return std::string(info.param.name); });

// While registered, too: a look-up that lists a look-alike under the name
// does not count it cleared, so the holds that left entries stay counted.
TEST(RegistrationDecisionTest, ALookAlikeListedKeepsTheCountOfHoldsOfARegisteredService) {
    const RegistrationTimes times;
    RegistrationState state;
    state.services.resize(kNames.size());
    state.lookedUp = true;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        state.services[i].known = Known::Registered;
        state.services[i].id = "id-" + std::to_string(i);
        state.services[i].holdsRunOut = 3;
    }
    RegistrationStep lookUp;
    lookUp.kind = RegistrationStep::Kind::LookUp;
    RegistrationAnswer read = LookedUp({kNames[0], kNames[1], kNames[2]}, {kNames[0], kNames[1], kNames[2]},
                                       {"id-0", "id-1", "id-2"});
    read.namesWithLookAlikes = {kNames[0]};
    ApplyRegistration(state, lookUp, read, kNames, 1000 * kMinute, times);
    EXPECT_EQ(state.services[0].holdsRunOut, 3u) << "a look-alike may be an entry a hold left";
    EXPECT_EQ(state.services[1].holdsRunOut, 0u) << "cleared";
    EXPECT_EQ(state.services[0].known, Known::Registered);
}

// A removal in doubt is asked again by its id at the next retry, also when
// the same pass ends with another service's failed registration before any
// look-up.
TEST(RegistrationDecisionTest, AFailedRemovalIsAskedAgainAtTheNextRetryWhateverEndedThePass) {
    const RegistrationTimes times;
    RegistrationState state;
    state.services.resize(kNames.size());
    state.lookedUp = true;
    state.services[0].known = Known::Registered;
    state.services[0].id = "kept-id";
    state.services[0].reportedMissing = true;
    for (std::size_t i = 1; i < kNames.size(); ++i) {
        state.services[i].known = Known::Registered;
        state.services[i].id = "id-" + std::to_string(i);
    }
    Poco::Clock::ClockVal now = 1000 * kMinute;
    RegistrationStep step = DecideRegistration(state, now, times);
    ASSERT_EQ(step.kind, RegistrationStep::Kind::Remove);
    ApplyRegistration(state, step, Removed(false), kNames, now, times);
    state.services[1] = RegisteredEntry();  // its entry settled as none meanwhile
    step = DecideRegistration(state, now, times);
    ASSERT_EQ(step.kind, RegistrationStep::Kind::Register);
    RegistrationAnswer refused;
    refused.puts = {RegistrationAnswer::Put::Refused};
    refused.ids = {""};
    ApplyRegistration(state, step, refused, kNames, now, times);
    step = DecideRegistration(state, now, times);
    ASSERT_EQ(step.kind, RegistrationStep::Kind::Wait);
    now = step.until;
    step = DecideRegistration(state, now, times);
    EXPECT_EQ(step.kind, RegistrationStep::Kind::Remove);
    EXPECT_EQ(step.id, "kept-id");
}


// A step cut short by an exception has an unknown effect: a registration's
// services are in doubt (their look-up is asked before they register
// again), a removal keeps its id in doubt, and a look-up settles nothing.
TEST(RegistrationDecisionTest, AStepCutShortIsAppliedAsAnAnswerInDoubt) {
    const RegistrationTimes times;
    const Poco::Clock::ClockVal now = 1000 * kMinute;
    const auto registered = [] {
        RegistrationState state;
        state.lookedUp = true;
        state.services.resize(kNames.size());
        state.services[1].known = Known::Registered;
        state.services[1].id = "id-1";
        return state;
    };

    RegistrationState state = registered();
    RegistrationStep step = DecideRegistration(state, now, times);
    ASSERT_EQ(step.kind, RegistrationStep::Kind::Register);
    ApplyRegistration(state, step, Ornal::Service::AnswerInDoubt(step), kNames, now, times);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(state.services[i].known, Known::Unknown) << kNames[i];
        EXPECT_TRUE(state.services[i].id.empty()) << kNames[i];
    }
    EXPECT_EQ(state.services[1].id, "id-1");
    step = DecideRegistration(state, now + times.retry, times);
    EXPECT_EQ(step.kind, RegistrationStep::Kind::LookUp) << "what the registration may have stored is looked for";
    EXPECT_EQ(step.kept, std::set<std::string>({"id-1"}));

    ApplyRegistration(state, step, Ornal::Service::AnswerInDoubt(step), kNames, now + times.retry, times);
    EXPECT_EQ(state.services[0].known, Known::Unknown) << "a look-up cut short settles nothing";

    state = registered();
    ASSERT_TRUE(Ornal::Service::ReportMissing(state, "id-1"));
    step = DecideRegistration(state, now, times);
    ASSERT_EQ(step.kind, RegistrationStep::Kind::Remove);
    ApplyRegistration(state, step, Ornal::Service::AnswerInDoubt(step), kNames, now, times);
    EXPECT_EQ(state.services[1].known, Known::Unknown);
    EXPECT_EQ(state.services[1].id, "id-1") << "a removal cut short keeps its id in doubt";
}

// A limit of the bound, stated in the README: another host's look-alike of
// a service, listed for good, keeps that service's count of holds from
// falling back, so each registration answer of it that is lost keeps it
// unregistered for a hold twice as long as the one before, up to 160
// minutes. Once a day the registry here loses the service's entry and the
// answer of its next registration (not stored).
TEST(RegistrationDecisionTest, AForeignLookAlikeListedForGoodDoublesTheHoldOfEachLostAnswerUpTo160Minutes) {
    const RegistrationTimes times;
    RegistrationState state;
    state.services.resize(kNames.size());
    state.lookedUp = true;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        state.services[i].known = Known::Registered;
        state.services[i].id = "id-" + std::to_string(i);
    }
    Poco::Clock::ClockVal now = 1000 * kMinute;
    int serial = 100;
    std::vector<long> unregisteredMinutes;
    for (int day = 0; day < 8; ++day) {
        now += 24 * 60 * kMinute;
        ASSERT_TRUE(Ornal::Service::ReportMissing(state, state.services[0].id));
        const Poco::Clock::ClockVal lost = now;
        bool loseNext = true;
        int steps = 0;
        for (; steps < 10000 && !Ornal::Service::AllRegistered(state); ++steps) {
            const RegistrationStep step = DecideRegistration(state, now, times);
            RegistrationAnswer answer;
            if (step.kind == RegistrationStep::Kind::Wait) {
                now = step.until;
                continue;
            }
            ASSERT_NE(step.kind, RegistrationStep::Kind::Nothing);
            if (step.kind == RegistrationStep::Kind::Remove) {
                answer.removed = true;
            } else if (step.kind == RegistrationStep::Kind::LookUp) {
                answer = LookedUp({kNames[0], kNames[1], kNames[2]}, {kNames[0], kNames[1], kNames[2]}, step.kept);
                answer.namesWithLookAlikes = {kNames[0]};
            } else {
                for (std::size_t k : step.services) {
                    const bool lose = k == 0 && loseNext;
                    loseNext = loseNext && !lose;
                    answer.puts.push_back(lose ? RegistrationAnswer::Put::Unknown : RegistrationAnswer::Put::Stored);
                    answer.ids.push_back(lose ? std::string() : "id-" + std::to_string(++serial));
                }
            }
            ApplyRegistration(state, step, answer, kNames, now, times);
            now += kMinute / 60;
        }
        ASSERT_LT(steps, 10000);
        unregisteredMinutes.push_back(static_cast<long>((now - lost) / kMinute));
    }
    EXPECT_EQ(unregisteredMinutes, std::vector<long>({10, 20, 40, 80, 160, 160, 160, 160}));
}

}  // namespace
