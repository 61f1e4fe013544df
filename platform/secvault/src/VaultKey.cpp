#include "VaultKey.h"

#include <algorithm>

namespace trelk {
namespace sec {
namespace crypto {
namespace vaultkey {

KeyPlan DecideKey(const KeyView& view) {
    KeyPlan plan;
    const KeyCopy& main = view.copies[kMain];
    const KeyCopy& second = view.copies[kSecond];
    const bool mainIntact = main.state == CopyState::kIntact;
    const bool secondIntact = second.state == CopyState::kIntact;
    // Of two intact copies that differ (only a write from outside does
    // that), the main one, unless the program holds the other: then
    // nothing it sealed is lost.
    if (secondIntact && (!mainIntact || (!view.held.empty() && second.key == view.held && main.key != view.held))) {
        plan.source = KeySource::kSecond;
        plan.key = second.key;
    } else if (mainIntact) {
        plan.source = KeySource::kMain;
        plan.key = main.key;
    } else if (!view.held.empty()) {
        plan.source = KeySource::kMemory;
        plan.key = view.held;
    } else if (main.state == CopyState::kUnreadable || second.state == CopyState::kUnreadable) {
        plan.failure = "the vault key cannot be read: " +
                       (main.state == CopyState::kUnreadable ? main.why : second.why);
        return plan;
    } else if (view.othersHold) {
        plan.failure = "no intact copy of the vault key, and another running program holds the key: not making a "
                       "new one (that program writes it back at its next call)";
        return plan;
    } else {
        plan.source = KeySource::kNew;
    }
    plan.changed = !view.held.empty() && plan.key != view.held;
    bool writes = false;
    for (std::size_t i = 0; i < view.copies.size(); ++i) {
        const KeyCopy& copy = view.copies[i];
        const bool intact = copy.state == CopyState::kIntact;
        const bool good = intact && !copy.legacy && plan.source != KeySource::kNew && copy.key == plan.key;
        // An unreadable copy is never taken for damaged, so never touched.
        if (good || copy.state == CopyState::kUnreadable) {
            continue;
        }
        plan.write[i] = true;
        // Damage and an intact copy of another key are kept aside; a copy
        // of this key in the earlier layout is only rewritten.
        plan.aside[i] = copy.state == CopyState::kDamaged || (intact && copy.key != plan.key);
        writes = true;
    }
    plan.verdict = writes ? KeyVerdict::kWrite : KeyVerdict::kUse;
    return plan;
}

bool NoOtherIntactKey(const KeyView& view, const Key& key) {
    return std::none_of(view.copies.begin(), view.copies.end(), [&](const KeyCopy& copy) {
        return copy.state == CopyState::kIntact && copy.key != key;
    });
}

}  // namespace vaultkey
}  // namespace crypto
}  // namespace sec
}  // namespace trelk
