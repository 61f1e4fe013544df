#include "Ornal/Service/RegistrationDecision.h"

#include <algorithm>
#include <limits>

namespace Ornal {
namespace Service {

namespace {

using Known = RegisteredEntry::Known;

// A failed removal's next one: not in this pass (the pass's look-up, or the
// failure that ends it, sets its retry).
constexpr Poco::Clock::ClockVal kAfterThisPass = std::numeric_limits<Poco::Clock::ClockVal>::max();

RegistrationStep Step(RegistrationStep::Kind kind) {
    RegistrationStep step;
    step.kind = kind;
    return step;
}

RegistrationStep Removal(std::size_t service, const std::string& id) {
    RegistrationStep step = Step(RegistrationStep::Kind::Remove);
    step.services.push_back(service);
    step.id = id;
    return step;
}

// The ids a look-up must leave: the registered ones, and those whose removal
// went unanswered (listed, they are registered after all).
std::set<std::string> KeptIds(const RegistrationState& state) {
    std::set<std::string> kept;
    for (const RegisteredEntry& entry : state.services) {
        if (!entry.id.empty()) {
            kept.insert(entry.id);
        }
    }
    return kept;
}

}  // namespace

RegistrationStep DecideRegistration(const RegistrationState& state, Poco::Clock::ClockVal now,
                                    const RegistrationTimes& times) {
    if (state.stopping) {
        // A stop removes what it knows of, then looks once for what an
        // answer it never had may have stored; a registry that fails one
        // removal is asked nothing more, so that the stop stays short.
        if (state.stopGaveUp) {
            return Step(RegistrationStep::Kind::Nothing);
        }
        for (std::size_t i = 0; i < state.services.size(); ++i) {
            if (!state.services[i].id.empty()) {
                return Removal(i, state.services[i].id);
            }
        }
        return state.swept ? Step(RegistrationStep::Kind::Nothing) : Step(RegistrationStep::Kind::LookUp);
    }
    if (now < state.retryAt) {
        RegistrationStep wait = Step(RegistrationStep::Kind::Wait);
        wait.until = state.retryAt;
        return wait;
    }
    // A reported entry is removed before it is forgotten: the monitor takes
    // a busy registry's answer for "missing" too, and an entry still stored
    // must not be left behind at each such report.
    for (std::size_t i = 0; i < state.services.size(); ++i) {
        const RegisteredEntry& entry = state.services[i];
        if (entry.known == Known::Registered && entry.reportedMissing) {
            return Removal(i, entry.id);
        }
    }
    // An entry of unknown effect may be stored: registering its service
    // again before something settled it could add one entry per attempt.
    // The doubt holds back that service alone, for its hold, so that at most
    // one such entry per service is ever in doubt; the hold doubles until a
    // look-up clears the name, so that a registry whose look-ups cannot
    // clear it adds entries ever more slowly. The other services register
    // meanwhile: an entry of theirs adds nothing to the doubt.
    bool held = false;
    std::vector<std::size_t> toRegister;
    for (std::size_t i = 0; i < state.services.size(); ++i) {
        const RegisteredEntry& entry = state.services[i];
        if (entry.known == Known::Unknown) {
            if (now - entry.unknownSince >= HoldTime(entry, times)) {
                toRegister.push_back(i);
            } else if (!entry.id.empty() && now >= entry.removeAgainAt) {
                // A removal in doubt is asked again by its id, once a
                // retry: it needs no look-up, and its answer (200 or 404)
                // settles the entry at once.
                return Removal(i, entry.id);
            } else {
                held = true;
            }
        } else if (entry.known == Known::None) {
            toRegister.push_back(i);
        }
    }
    // What an earlier run left is looked for once before the first
    // registration.
    if (!toRegister.empty() && state.lookedUp) {
        RegistrationStep step = Step(RegistrationStep::Kind::Register);
        step.services = toRegister;
        return step;
    }
    if (held || !toRegister.empty()) {
        RegistrationStep lookUp = Step(RegistrationStep::Kind::LookUp);
        lookUp.kept = KeptIds(state);
        return lookUp;
    }
    return Step(RegistrationStep::Kind::Nothing);
}

void ApplyRegistration(RegistrationState& state, const RegistrationStep& step, const RegistrationAnswer& answer,
                       const std::vector<std::string>& names, Poco::Clock::ClockVal now,
                       const RegistrationTimes& times) {
    bool failed = answer.failed;
    switch (step.kind) {
    case RegistrationStep::Kind::Register:
        for (std::size_t k = 0; k < step.services.size(); ++k) {
            if (k >= answer.puts.size()) {
                failed = true;
                break;
            }
            RegisteredEntry& entry = state.services[step.services[k]];
            if (entry.known == Known::Unknown) {
                // Its hold ran out unsettled: the entry, if stored, is left.
                ++entry.holdsRunOut;
            }
            entry.reportedMissing = false;
            entry.id.clear();
            switch (answer.puts[k]) {
            case RegistrationAnswer::Put::Stored:
                entry.known = Known::Registered;
                entry.id = answer.ids[k];
                break;
            case RegistrationAnswer::Put::Refused:
                entry.known = Known::None;
                failed = true;
                break;
            case RegistrationAnswer::Put::Unknown:
                entry.known = Known::Unknown;
                entry.unknownSince = now;
                failed = true;
                break;
            }
        }
        break;
    case RegistrationStep::Kind::Remove: {
        RegisteredEntry& entry = state.services[step.services.front()];
        if (entry.id != step.id) {
            break;  // settled otherwise meanwhile
        }
        entry.reportedMissing = false;
        if (answer.removed) {
            // Settled, but not what earlier holds may have left: only a
            // look-up that clears the name ends their count.
            entry.known = Known::None;
            entry.id.clear();
        } else if (state.stopping) {
            state.stopGaveUp = true;
        } else {
            // It may still be stored: the id is kept and removed again at
            // the next retry; meanwhile the look-up may settle it. The doubt
            // dates from the first removal that failed, so that retrying
            // does not lengthen its hold.
            if (entry.known != Known::Unknown) {
                entry.known = Known::Unknown;
                entry.unknownSince = now;
            }
            // Asked again once a retry, however long removals take: at the
            // retry that the look-up following in this pass sets, or, when
            // a failed registration of another service ends the pass before
            // that look-up, at the retry that failure sets (below).
            entry.removeAgainAt = kAfterThisPass;
            failed = false;
        }
        break;
    }
    case RegistrationStep::Kind::LookUp:
        state.lookedUp = true;
        state.swept = state.stopping;
        for (std::size_t i = 0; i < state.services.size() && i < names.size(); ++i) {
            RegisteredEntry& entry = state.services[i];
            if (answer.namesRead.count(names[i]) == 0) {
                continue;
            }
            // Settled: its id listed, or none of its own unkept entries left.
            // A registration in doubt whose id it never learnt may be an
            // entry the registry added members to: a look-alike under its
            // name clears nothing then.
            const bool lookAlikesListed = answer.namesWithLookAlikes.count(names[i]) != 0;
            const bool lookAlike = entry.known == Known::Unknown && entry.id.empty() && lookAlikesListed;
            const bool cleared = answer.namesCleared.count(names[i]) != 0 && !lookAlike;
            if (!entry.id.empty() && answer.idsListed.count(entry.id) != 0) {
                if (entry.known == Known::Unknown) {
                    entry.known = Known::Registered;
                }
            } else if (cleared && entry.known == Known::Unknown) {
                entry.known = Known::None;
                entry.id.clear();
            }
            // What earlier holds left under the name is gone only once
            // none of the own unkept entries is left there, nor a look-alike,
            // which may be one of them with a member the registry added.
            if (cleared && !lookAlikesListed) {
                entry.holdsRunOut = 0;
            }
        }
        // A look-up that could not be read holds nothing back unless an
        // entry is in doubt: the first registration does not wait for it.
        // One that left a doubt unsettled is asked again at the next retry,
        // and so is the removal of a kept id.
        failed = false;
        for (RegisteredEntry& entry : state.services) {
            if (entry.known == Known::Unknown) {
                failed = true;
                entry.removeAgainAt = now + times.retry;
            }
        }
        break;
    case RegistrationStep::Kind::Nothing:
    case RegistrationStep::Kind::Wait:
        break;
    }
    if (failed && !state.stopping) {
        state.retryAt = now + times.retry;
        for (RegisteredEntry& entry : state.services) {
            if (entry.removeAgainAt == kAfterThisPass) {
                entry.removeAgainAt = state.retryAt;
            }
        }
    }
}

RegistrationAnswer AnswerInDoubt(const RegistrationStep& step) {
    RegistrationAnswer answer;
    answer.failed = true;
    if (step.kind == RegistrationStep::Kind::Register) {
        answer.puts.assign(step.services.size(), RegistrationAnswer::Put::Unknown);
        answer.ids.assign(step.services.size(), std::string());
    }
    return answer;
}

bool ReportMissing(RegistrationState& state, const std::string& id) {
    const bool known = std::any_of(state.services.begin(), state.services.end(), [&](const RegisteredEntry& entry) {
        return entry.known == Known::Registered && entry.id == id && !entry.reportedMissing;
    });
    if (!known) {
        return false;
    }
    // The services are registered anew together: every registered entry is
    // removed first.
    for (RegisteredEntry& entry : state.services) {
        if (entry.known == Known::Registered) {
            entry.reportedMissing = true;
        }
    }
    return true;
}

std::set<std::string> WatchedIds(const RegistrationState& state) {
    std::set<std::string> ids;
    for (const RegisteredEntry& entry : state.services) {
        if (entry.known == Known::Registered && !entry.reportedMissing) {
            ids.insert(entry.id);
        }
    }
    return ids;
}

Poco::Clock::ClockDiff HoldTime(const RegisteredEntry& entry, const RegistrationTimes& times) {
    Poco::Clock::ClockDiff hold = times.hold;
    for (unsigned k = 0; k < entry.holdsRunOut && hold < times.longestHold; ++k) {
        hold *= 2;
    }
    return std::min(hold, times.longestHold);
}

bool AllRegistered(const RegistrationState& state) {
    for (const RegisteredEntry& entry : state.services) {
        if (entry.known != Known::Registered || entry.reportedMissing) {
            return false;
        }
    }
    return !state.services.empty();
}

}  // namespace Service
}  // namespace Ornal
