/*
 * Works out from the known slot contents which record answers for each user and which records may
 * be erased. Decide first finds the newest reset, then each user's newest record among those the
 * reset leaves, and from both the obsolete slots in the order of their erasure. It changes no slot
 * and keeps nothing between calls, so it has to be asked again after a slot changes.
 */
#include "sarvind/storage/SlotDecision.h"

#include <algorithm>
#include <tuple>

namespace sarvind {
namespace storage {

namespace {

using Kind = SlotContent::Kind;
using Record = SlotContent::Record;

bool Occupied(const SlotContent& slot) {
    return slot.kind == Kind::kRecord || slot.kind == Kind::kForeign;
}

// Whether record `a` counts as written after record `b` of the same user.
bool Later(const SlotContent& a, std::size_t slotA, const SlotContent& b, std::size_t slotB) {
    // The write order decides first; the steps below matter just for records with equal run and
    // number.
    if (!(a.order == b.order)) {
        return b.order < a.order;
    }
    if (a.record != b.record) {
        return a.record == Record::kRemoval;
    }
    // Compared from left to right: expiry 200 beats expiry 100 whatever the digests. The slot
    // number comes last, so two different slots never tie.
    return std::tie(a.expiry, a.digest, slotA) > std::tie(b.expiry, b.digest, slotB);
}

}  // namespace

Decision Decide(const SlotState& state) {
    Decision decision;
    bool haveReset = false;
    std::size_t reset = 0;
    for (std::size_t slot = 0; slot < state.size(); ++slot) {
        const SlotContent& content = state[slot];
        decision.unknown = decision.unknown || content.kind == Kind::kUnknown;
        // The comparison is strict, so of two resets with the same order the one in the lower slot
        // is kept and the other becomes obsolete below.
        if (content.kind == Kind::kRecord && content.record == Record::kReset &&
            (!haveReset || state[reset].order < content.order)) {
            haveReset = true;
            reset = slot;
        }
    }
    // Foreign content has no order that could place it after a reset, so any reset voids it. A
    // record of the reset's own order stays, and so does the reset itself.
    const auto voided = [&](const SlotContent& content) {
        return haveReset && (content.kind == Kind::kForeign || content.order < state[reset].order);
    };
    bool voidedLeft = false;
    std::map<std::string, unsigned> records;  // by user, the records the reset leaves
    for (std::size_t slot = 0; slot < state.size(); ++slot) {
        const SlotContent& content = state[slot];
        if (!Occupied(content)) {
            continue;
        }
        if (voided(content)) {
            voidedLeft = true;
            continue;
        }
        if (content.kind != Kind::kRecord || content.record == Record::kReset) {
            continue;
        }
        // Counts superseded records too. With a token {5,1} and a removal {5,2} the count is 2:
        // the token is obsolete and the removal stays. Once the token is erased, the next decision
        // counts 1 and lets the removal go, unless a slot is unknown.
        ++records[content.ssoId];
        const auto known = decision.newest.emplace(content.ssoId, slot);
        if (!known.second && Later(content, slot, state[known.first->second], known.first->second)) {
            known.first->second = slot;
        }
    }
    for (const auto& newest : decision.newest) {
        if (state[newest.second].record == Record::kToken) {
            decision.tokens.emplace(newest);
        }
    }
    for (std::size_t slot = 0; slot < state.size(); ++slot) {
        const SlotContent& content = state[slot];
        if (!Occupied(content)) {
            continue;
        }
        bool obsolete = voided(content);
        if (!obsolete && content.kind == Kind::kRecord) {
            if (content.record == Record::kReset) {
                // A copy of the newest reset goes; the newest once nothing
                // it voids is left.
                obsolete = slot != reset || (!decision.unknown && !voidedLeft);
            } else if (decision.newest.at(content.ssoId) != slot) {
                obsolete = true;
            } else if (content.record == Record::kRemoval) {
                obsolete = !decision.unknown && records.at(content.ssoId) == 1;
            }
        }
        if (obsolete) {
            decision.obsolete.push_back(slot);
        }
    }
    // Foreign content comes first, then rising order, such as {4,9} before {5,1}; equal orders
    // keep their slot order.
    std::stable_sort(decision.obsolete.begin(), decision.obsolete.end(), [&](std::size_t a, std::size_t b) {
        const bool foreignA = state[a].kind == Kind::kForeign;
        const bool foreignB = state[b].kind == Kind::kForeign;
        return foreignA != foreignB ? foreignA : state[a].order < state[b].order;
    });
    return decision;
}

}  // namespace storage
}  // namespace sarvind
