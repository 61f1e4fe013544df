#include "trelk/sec/crypto/crypto.h"
#include "trelk/sec/crypto/testing.h"

#include "VaultKey.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>

// The vault key's rules as one stateful property: a program's calls (start,
// stop, store and read blobs) between damage to either key file (a flipped
// bit, a cut, a byte more, the file deleted, vault.key cut to the earlier
// layout's 32 bytes after a flip in its head) and a disk that fills up and
// empties again (every key write failing). The model is the key decision
// itself (DecideKey) over what the model knows the files hold: every blob
// reported stored reads back, unless the decision made a new key, which the
// README allows only with no intact copy anywhere (both damaged while no
// program held the key); a call fails only when the decision must write and
// the disk is full with no intact copy to use, and then says so; after
// every call the key files the model holds intact hold the one key, in the
// checked layout.

namespace trelk {
namespace sec {
namespace crypto {
namespace vaultkeyproperty {
namespace {

namespace fs = std::filesystem;
using common::ByteVector;
using vaultkey::CopyState;

constexpr int kSlots = 4;

struct Stored {
    int version = 0;
    int key = 0;  // the generation of the key it was sealed under
};

struct Model {
    std::array<CopyState, 2> copies{CopyState::kMissing, CopyState::kMissing};
    bool running = false;
    int key = 0;  // the vault's key generation; 0: none made yet
    int nextVersion = 1;
    std::map<int, Stored> stored;
    bool diskFull = false;
    // vault.key is damaged into the earlier layout's size: only the second
    // copy's presence tells it from a key (a limit the README states).
    bool mainLooksOld = false;
    // A new key was decided while the key was held or intact on disk: a
    // loss the README does not allow.
    bool lossBeyondLimits = false;
};

vaultkey::Key KeyOf(int generation) {
    return vaultkey::Key(32, static_cast<std::uint8_t>(generation));
}

// What a call that checks the key leaves: DecideKey on what the model
// knows, carried out; false when the call fails for it (a write the full
// disk refuses, with no intact copy to use instead).
bool Settle(Model& model) {
    vaultkey::KeyView view;
    for (std::size_t i = 0; i < view.copies.size(); ++i) {
        view.copies[i].state = model.copies[i];
        if (model.copies[i] == CopyState::kIntact) {
            view.copies[i].key = KeyOf(model.key);
        }
    }
    if (model.running) {
        view.held = KeyOf(model.key);
    }
    const vaultkey::KeyPlan plan = vaultkey::DecideKey(view);
    if (plan.verdict == vaultkey::KeyVerdict::kFail) {
        return false;
    }
    if (plan.verdict == vaultkey::KeyVerdict::kWrite && model.diskFull) {
        return plan.source == vaultkey::KeySource::kMain || plan.source == vaultkey::KeySource::kSecond;
    }
    if (plan.source == vaultkey::KeySource::kNew) {
        const bool intact = model.copies[0] == CopyState::kIntact || model.copies[1] == CopyState::kIntact;
        model.lossBeyondLimits = model.lossBeyondLimits || model.running || intact;
        ++model.key;
    }
    model.copies = {CopyState::kIntact, CopyState::kIntact};
    model.mainLooksOld = false;
    return true;
}

ByteVector Value(int slot, int version) {
    const std::string text = "slot " + std::to_string(slot) + " version " + std::to_string(version);
    return ByteVector(text.begin(), text.end());
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Sut {
    Sut() { testing::SetStorageDirectory(temp.Path()); }
    ~Sut() {
        store.reset();
        testing::FailKeyWrites(false);
        if (running) {
            cleanupCryptoLib();
        }
    }
    fs::path File(std::size_t copy) const {
        return fs::path(temp.Path()) / (copy == vaultkey::kMain ? "vault.key" : "vault.key.copy");
    }
    // After a call: the key files the model holds intact hold one key, in
    // the checked layout (both of them, unless the disk is full).
    void AssertKeyFilesSettled(const Model& model) const {
        std::string key;
        for (std::size_t i = 0; i < model.copies.size(); ++i) {
            if (model.copies[i] != CopyState::kIntact) {
                continue;
            }
            const std::string file = FileText(File(i));
            RC_ASSERT(file.size() == 52U);
            RC_ASSERT(key.empty() || file == key);
            key = file;
        }
    }

    lumo_test::TempDirectory temp{"vault-key-property"};
    bool running = false;
    std::shared_ptr<store::ITrustStore> store;
};

using Command = rc::state::Command<Model, Sut>;

struct Damage : Command {
    std::size_t copy = *rc::gen::inRange<std::size_t>(0, 2);
    int kind = *rc::gen::inRange(0, 5);  // flip, cut, a byte more, delete, the earlier layout's size
    std::size_t at = *rc::gen::inRange<std::size_t>(0, 52 * 8);

    void checkPreconditions(const Model& model) const override {
        RC_PRE(model.copies[copy] == CopyState::kIntact);
        // Without a second copy, 32 bytes in vault.key read as the earlier
        // layout: two faults at once the README leaves uncovered.
        RC_PRE(!(kind == 4 && copy == vaultkey::kMain && model.copies[vaultkey::kSecond] == CopyState::kMissing));
        RC_PRE(!(kind == 3 && copy == vaultkey::kSecond && model.mainLooksOld));
    }
    void apply(Model& model) const override {
        model.copies[copy] = kind == 3 ? CopyState::kMissing : CopyState::kDamaged;
        model.mainLooksOld = model.mainLooksOld || (kind == 4 && copy == vaultkey::kMain);
    }
    void run(const Model&, Sut& sut) const override {
        const fs::path file = sut.File(copy);
        std::string content = FileText(file);
        RC_ASSERT(content.size() == 52U);
        switch (kind) {
        case 0:
            content[at / 8] = static_cast<char>(content[at / 8] ^ (1 << (at % 8)));
            break;
        case 1:
            content.resize(at / 8);
            break;
        case 2:
            content.push_back(static_cast<char>(at));
            break;
        case 4:
            content[at % 4] = static_cast<char>(content[at % 4] ^ (1 << (at / 4 % 8)));
            content.resize(32);
            break;
        default:
            fs::remove(file);
            return;
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    void show(std::ostream& os) const override {
        static const char* const kKinds[] = {"flip bit", "cut at byte", "a byte more", "delete",
                                             "earlier layout's size, head bit flipped"};
        os << "Damage(" << (copy == vaultkey::kMain ? "vault.key" : "vault.key.copy") << ", " << kKinds[kind];
        if (kind < 2 || kind == 4) {
            os << " " << (kind == 0 ? at : kind == 1 ? at / 8 : at % 4 * 8 + at / 4 % 8);
        }
        os << ")";
    }
};

// Every call that checks the key: the decision it is checked against
// keeps to the README's limits.
void AssertWithinLimits(const Model& model, const Command& command) {
    Model next = model;
    command.apply(next);
    RC_ASSERT(!next.lossBeyondLimits);
}

struct Start : Command {
    void checkPreconditions(const Model& model) const override { RC_PRE(!model.running); }
    void apply(Model& model) const override { model.running = Settle(model); }
    void run(const Model& model, Sut& sut) const override {
        AssertWithinLimits(model, *this);
        Model next = model;
        apply(next);
        auto provider = initCryptoLib();
        RC_ASSERT(provider.failed() == !next.running);
        if (next.running) {
            sut.running = true;
            auto store =
                provider.getObject()->createTrustStoreManager().getObject()->createTrustStore("SarvindStorage");
            RC_ASSERT(!store.failed());
            sut.store = store.getObject();
        } else {
            RC_ASSERT(provider.getResultCode() == common::kStorageError);
        }
        sut.AssertKeyFilesSettled(next);
    }
    void show(std::ostream& os) const override { os << "Start"; }
};

struct Stop : Command {
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    // The last cleanup writes the held key back; when it cannot, it fails
    // and keeps the key for a retry.
    void apply(Model& model) const override { model.running = !Settle(model); }
    void run(const Model& model, Sut& sut) const override {
        AssertWithinLimits(model, *this);
        Model next = model;
        apply(next);
        RC_ASSERT(cleanupCryptoLib() == (next.running ? common::kStorageError : common::kSuccess));
        if (!next.running) {
            sut.store.reset();
            sut.running = false;
        }
        sut.AssertKeyFilesSettled(next);
    }
    void show(std::ostream& os) const override { os << "Stop"; }
};

struct Store : Command {
    int slot = *rc::gen::inRange(0, kSlots);
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void apply(Model& model) const override {
        if (Settle(model)) {
            model.stored[slot] = Stored{model.nextVersion++, model.key};
        }
    }
    void run(const Model& model, Sut& sut) const override {
        AssertWithinLimits(model, *this);
        Model next = model;
        const bool settles = Settle(next);
        const auto slotIndex = static_cast<std::uint8_t>(slot);
        RC_ASSERT(sut.store->storeValueBlob(slotIndex, Value(slot, model.nextVersion)) ==
                  (settles ? common::kSuccess : common::kStorageError));
        sut.AssertKeyFilesSettled(next);
    }
    void show(std::ostream& os) const override { os << "Store(" << slot << ")"; }
};

struct Read : Command {
    int slot = *rc::gen::inRange(0, kSlots);
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void apply(Model& model) const override { Settle(model); }
    void run(const Model& model, Sut& sut) const override {
        AssertWithinLimits(model, *this);
        Model next = model;
        const bool settles = Settle(next);
        const auto read = sut.store->readValueBlob(static_cast<std::uint8_t>(slot));
        const auto stored = next.stored.find(slot);
        if (!settles) {
            RC_ASSERT(read.getResultCode() == common::kStorageError);
        } else if (stored == next.stored.end()) {
            RC_ASSERT(read.getResultCode() == common::kNotFound);
        } else if (stored->second.key == next.key) {
            RC_ASSERT(!read.failed());
            RC_ASSERT(read.getObject() == Value(slot, stored->second.version));
        } else {
            // Sealed under a key the decision gave up with no intact copy
            // anywhere: the README's one loss.
            RC_ASSERT(read.getResultCode() == common::kIntegrityError);
        }
        sut.AssertKeyFilesSettled(next);
    }
    void show(std::ostream& os) const override { os << "Read(" << slot << ")"; }
};

// The disk fills up or empties again: while full, every key write fails.
struct DiskFull : Command {
    bool full = *rc::gen::arbitrary<bool>();
    void checkPreconditions(const Model& model) const override { RC_PRE(full != model.diskFull); }
    void apply(Model& model) const override { model.diskFull = full; }
    void run(const Model&, Sut&) const override { testing::FailKeyWrites(full); }
    void show(std::ostream& os) const override { os << (full ? "DiskFull" : "DiskRoomAgain"); }
};

RC_GTEST_PROP(VaultKeyProperty, NoBlobReportedStoredIsLostButWithNoIntactKeyCopyAnywhere, ()) {
    testing::Reset();
    Sut sut;
    Model model;
    rc::state::check(model, sut, rc::state::gen::execOneOfWithArgs<Start, Stop, Store, Store, Read, Read, Damage, DiskFull>());
}

}  // namespace
}  // namespace vaultkeyproperty
}  // namespace crypto
}  // namespace sec
}  // namespace trelk
