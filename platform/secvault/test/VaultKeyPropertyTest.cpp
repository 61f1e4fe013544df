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
// bit, a cut, a byte more, the file deleted). The model is the key decision
// itself (DecideKey) over what the model knows the files hold: every blob
// reported stored reads back, unless the decision made a new key, which the
// README allows only with no intact copy anywhere (both damaged while no
// program held the key); after every call both key files hold the one key,
// in the checked layout.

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
    // A new key was decided while the key was held or intact on disk: a
    // loss the README does not allow.
    bool lossBeyondLimits = false;
};

vaultkey::Key KeyOf(int generation) {
    return vaultkey::Key(32, static_cast<std::uint8_t>(generation));
}

// What a call that checks the key leaves: DecideKey on what the model
// knows, carried out.
void Settle(Model& model) {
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
        return;
    }
    if (plan.source == vaultkey::KeySource::kNew) {
        const bool intact = model.copies[0] == CopyState::kIntact || model.copies[1] == CopyState::kIntact;
        model.lossBeyondLimits = model.lossBeyondLimits || model.running || intact;
        ++model.key;
    }
    model.copies = {CopyState::kIntact, CopyState::kIntact};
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
        if (running) {
            cleanupCryptoLib();
        }
    }
    fs::path File(std::size_t copy) const {
        return fs::path(temp.Path()) / (copy == vaultkey::kMain ? "vault.key" : "vault.key.copy");
    }
    // After a call: both key files hold one key, in the checked layout.
    void AssertKeyFilesSettled() const {
        const std::string main = FileText(File(vaultkey::kMain));
        RC_ASSERT(main.size() == 52U);
        RC_ASSERT(FileText(File(vaultkey::kSecond)) == main);
    }

    lumo_test::TempDirectory temp{"vault-key-property"};
    bool running = false;
    std::shared_ptr<store::ITrustStore> store;
};

using Command = rc::state::Command<Model, Sut>;

struct Damage : Command {
    std::size_t copy = *rc::gen::inRange<std::size_t>(0, 2);
    int kind = *rc::gen::inRange(0, 4);  // flip, cut, a byte more, delete
    std::size_t at = *rc::gen::inRange<std::size_t>(0, 52 * 8);

    void checkPreconditions(const Model& model) const override {
        RC_PRE(model.copies[copy] == CopyState::kIntact);
    }
    void apply(Model& model) const override {
        model.copies[copy] = kind == 3 ? CopyState::kMissing : CopyState::kDamaged;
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
        default:
            fs::remove(file);
            return;
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    void show(std::ostream& os) const override {
        static const char* const kKinds[] = {"flip bit", "cut at byte", "a byte more", "delete"};
        os << "Damage(" << (copy == vaultkey::kMain ? "vault.key" : "vault.key.copy") << ", " << kKinds[kind];
        if (kind < 2) {
            os << " " << (kind == 0 ? at : at / 8);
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
    void apply(Model& model) const override {
        Settle(model);
        model.running = true;
    }
    void run(const Model& model, Sut& sut) const override {
        AssertWithinLimits(model, *this);
        auto provider = initCryptoLib();
        RC_ASSERT(!provider.failed());
        sut.running = true;
        auto store = provider.getObject()->createTrustStoreManager().getObject()->createTrustStore("SarvindStorage");
        RC_ASSERT(!store.failed());
        sut.store = store.getObject();
        sut.AssertKeyFilesSettled();
    }
    void show(std::ostream& os) const override { os << "Start"; }
};

struct Stop : Command {
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void apply(Model& model) const override {
        Settle(model);  // the last cleanup writes the held key back
        model.running = false;
    }
    void run(const Model& model, Sut& sut) const override {
        AssertWithinLimits(model, *this);
        sut.store.reset();
        RC_ASSERT(cleanupCryptoLib() == common::kSuccess);
        sut.running = false;
        sut.AssertKeyFilesSettled();
    }
    void show(std::ostream& os) const override { os << "Stop"; }
};

struct Store : Command {
    int slot = *rc::gen::inRange(0, kSlots);
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void apply(Model& model) const override {
        Settle(model);
        model.stored[slot] = Stored{model.nextVersion++, model.key};
    }
    void run(const Model& model, Sut& sut) const override {
        AssertWithinLimits(model, *this);
        const auto slotIndex = static_cast<std::uint8_t>(slot);
        RC_ASSERT(sut.store->storeValueBlob(slotIndex, Value(slot, model.nextVersion)) == common::kSuccess);
        sut.AssertKeyFilesSettled();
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
        apply(next);
        const auto read = sut.store->readValueBlob(static_cast<std::uint8_t>(slot));
        const auto stored = next.stored.find(slot);
        if (stored == next.stored.end()) {
            RC_ASSERT(read.getResultCode() == common::kNotFound);
        } else if (stored->second.key == next.key) {
            RC_ASSERT(!read.failed());
            RC_ASSERT(read.getObject() == Value(slot, stored->second.version));
        } else {
            // Sealed under a key the decision gave up with no intact copy
            // anywhere: the README's one loss.
            RC_ASSERT(read.getResultCode() == common::kIntegrityError);
        }
        sut.AssertKeyFilesSettled();
    }
    void show(std::ostream& os) const override { os << "Read(" << slot << ")"; }
};

RC_GTEST_PROP(VaultKeyProperty, NoBlobReportedStoredIsLostButWithNoIntactKeyCopyAnywhere, ()) {
    testing::Reset();
    Sut sut;
    Model model;
    rc::state::check(model, sut, rc::state::gen::execOneOfWithArgs<Start, Stop, Store, Store, Read, Read, Damage>());
}

}  // namespace
}  // namespace vaultkeyproperty
}  // namespace crypto
}  // namespace sec
}  // namespace trelk
