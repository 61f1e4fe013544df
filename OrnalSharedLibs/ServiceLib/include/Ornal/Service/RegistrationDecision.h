#ifndef ORNAL_SERVICE_REGISTRATIONDECISION_H
#define ORNAL_SERVICE_REGISTRATIONDECISION_H

// What a program knows of its services' entries at the local service
// registry, the one decision of what to ask the registry next, and the one
// write rule that turns the registry's answers into what it knows. Plain
// values and pure functions: the owner keeps the state under its lock, asks
// DecideRegistration, runs the step without the lock and hands the answer to
// ApplyRegistration. Times are Poco::Clock values (microseconds) of a clock
// the owner chooses.

#include <Poco/Clock.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace Ornal {
namespace Service {

// One service's entry at the registry.
struct RegisteredEntry {
    enum class Known {
        None,        // no entry of this program's (or none it must look for)
        Registered,  // stored with id
        Unknown,     // a request of unknown effect since unknownSince: its entry may be stored
    };
    Known known = Known::None;
    // Registered; Unknown after a removal of it that was not answered (kept,
    // so that it is removed again by id).
    std::string id;
    Poco::Clock::ClockVal unknownSince = 0;
    // Unknown with an id: its removal is not asked again before this time
    // (the retry after the look-up that followed its last removal).
    Poco::Clock::ClockVal removeAgainAt = 0;
    // The holds of this service's doubts that ran out since a look-up last
    // cleared its name (none of its own unkept entries left there): each may
    // have left an entry, and each doubles the next hold (HoldTime).
    unsigned holdsRunOut = 0;
    // Registered: the registry monitor reported the id missing.
    bool reportedMissing = false;
};

struct RegistrationState {
    // One per service, in the order of the service list.
    std::vector<RegisteredEntry> services;
    // No request before this time (after an exchange that failed).
    Poco::Clock::ClockVal retryAt = 0;
    // A look-up has run since the start.
    bool lookedUp = false;
    // The stop has begun: only removals and one last look-up.
    bool stopping = false;
    // A removal of the stop failed: the stop asks nothing more.
    bool stopGaveUp = false;
    // The stop's look-up has run.
    bool swept = false;
};

struct RegistrationTimes {
    // After an exchange that failed.
    Poco::Clock::ClockDiff retry = 10 * 1000 * 1000;
    // How long an unknown entry holds the registrations back when nothing
    // settles it, after its entry was last settled; doubled for each hold
    // that ran out since, up to longestHold.
    Poco::Clock::ClockDiff hold = 10 * 60 * 1000 * 1000LL;
    Poco::Clock::ClockDiff longestHold = 160 * 60 * 1000 * 1000LL;
};

struct RegistrationStep {
    enum class Kind {
        Nothing,   // nothing to ask now: wait for a report or the next tick
        Wait,      // not before until
        Register,  // the services in `services`, in order, stopping at the first that is not stored
        Remove,    // the id of service `services[0]` (registered and reported, or kept in doubt)
        LookUp,    // the services' entries; remove the own ones not in `kept`
    };
    Kind kind = Kind::Nothing;
    std::vector<std::size_t> services;
    std::string id;
    std::set<std::string> kept;
    Poco::Clock::ClockVal until = 0;
};

// How the registry answered a step.
struct RegistrationAnswer {
    enum class Put { Stored, Refused, Unknown };
    // Register: one per service asked, in order (the first that was not
    // stored is the last); empty when no exchange could begin.
    std::vector<Put> puts;
    std::vector<std::string> ids;
    // Remove: answered 200 or 404.
    bool removed = false;
    // LookUp: names whose list was read, names whose own unkept entries were
    // all removed after it was read, and the ids listed under the names read.
    std::set<std::string> namesRead;
    std::set<std::string> namesCleared;
    std::set<std::string> idsListed;
    // Names read under which an unkept entry holds what the service writes
    // and members besides: another host's, or one of its own to which the
    // registry added members, which no look-up can tell apart.
    std::set<std::string> namesWithLookAlikes;
    // Any exchange of the step failed or was not answered.
    bool failed = false;
};

// The next step.
RegistrationStep DecideRegistration(const RegistrationState& state, Poco::Clock::ClockVal now,
                                    const RegistrationTimes& times);

// The write rule: the state after step was answered so at now; names[i] is
// service i's name.
void ApplyRegistration(RegistrationState& state, const RegistrationStep& step, const RegistrationAnswer& answer,
                       const std::vector<std::string>& names, Poco::Clock::ClockVal now,
                       const RegistrationTimes& times);

// The answer of a step cut short (an exception while it ran or while its
// answer was applied): its effect is unknown, so it is applied as one in
// doubt. A registration may have stored each service asked (no id learnt);
// a removal may have left its id; a look-up read nothing and may have
// removed some entries.
RegistrationAnswer AnswerInDoubt(const RegistrationStep& step);

// The monitor reported id missing: marks every registered service, so that
// all are removed and registered anew (a stale id, one no longer
// registered, is ignored). True when they were marked.
bool ReportMissing(RegistrationState& state, const std::string& id);

// The ids a registry monitor should watch: those registered and not reported.
std::set<std::string> WatchedIds(const RegistrationState& state);

// How long entry's doubt holds the registrations back from its
// unknownSince: times.hold doubled entry.holdsRunOut times, at most
// times.longestHold.
Poco::Clock::ClockDiff HoldTime(const RegisteredEntry& entry, const RegistrationTimes& times);

// Whether every service is registered.
bool AllRegistered(const RegistrationState& state);

}  // namespace Service
}  // namespace Ornal

#endif
