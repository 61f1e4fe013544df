#include "sarvind/storage/SecretScrub.h"
#include "sarvind/storage/StorageTestSupport.h"

#include "trelk/sec/crypto/testing.h"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The storage's rules as one stateful property: the real storage over the
// crypto service stand-in, behind a slot I/O that refuses chosen calls
// through the stand-in, slows every call, or kills the storage after any
// store call (a killed storage's later calls take no effect, and what it
// answers after is not heard). The model is the storage's own decision
// (Decide) over what the store really holds, unreadable slots included: after
// every command each user's answer there is what the commands made it (a
// command that a fault cut may have taken effect or not, nothing third), and
// a start delivers exactly those answers, unless a limit of the README names
// the case: a token lost only when every write of it was refused or the count
// was full (of records the decision keeps, of records whose erase was
// refused, of unreadable slots); a start's delivery differs only where an
// unreadable slot holds a record of that user or a reset. A removal's record
// in a slot of the count lies only where the user's own record lay. Stores
// of fewer blobs (every call from an index up refused, the run number's blob
// included) and runs whose number the store refuses are drawn too. Half of
// the cases begin with commands that set up a rare scene (a reset whose
// record finds no free slot while an older token lies unreadable; a
// clean-up past a refused erase), their faults drawn.

namespace sarvind {
namespace storage {
namespace test {
namespace property {
namespace {

namespace testing = trelk::sec::crypto::testing;

constexpr int kUsers = 3;
constexpr unsigned char kTries = 3;
// Unreadable slots are drawn below this (slots of every count drawn).
constexpr int kDamageable = 2;
constexpr std::size_t kMaxDamaged = 1;
constexpr unsigned kSlots = SVNDSecureStorage::kSlotsThatMayHoldRecords;

using Kind = SlotContent::Kind;
using Record = SlotContent::Record;

// The faults of the store; those of a run end with it, damage stays.
struct Faults {
    std::set<int> damaged;        // size and read refused, for good
    std::set<int> writeRefused;   // writes (not erases) of these slots
    int writesRefusedFrom = -1;   // writes (not erases) of this slot and above
    std::set<int> eraseRefused;
    bool erasesRefused = false;   // every erase of the run
    unsigned writesToSkip = 0;    // then `writesToRefuse` writes or erases refused
    unsigned writesToRefuse = 0;
    unsigned slowMicros = 0;
    unsigned killAfter = 0;       // the n-th store call from now is the last (0: none)
    bool dead = false;
    // The store's blobs (every call of a higher index refused), for good.
    int blobs = 256;
    bool runBlobRefused = false;  // writes of the run number, in this run
    // Slots whose erase was refused since the last check.
    std::set<int> eraseFailed;
    // Record writes that landed, and that were refused, by kind and user.
    std::map<std::pair<Record, std::string>, unsigned> landed;
    std::map<std::pair<Record, std::string>, std::set<int>> refused;  // the slots
};

// The slot I/O on the crypto service stand-in: a refused call is failed by
// the stand-in itself. Counts the size calls by slot (each read of a slot
// asks its size first).
class FaultIo : public SVNDSecureStorageIoIf {
public:
    FaultIo(std::shared_ptr<SVNDSecureStorageIoIf> io, Faults& faults, std::mutex& mutex)
        : mIo(std::move(io)), mFaults(faults), mMutex(mutex) {}

    bool Initialize() override { return mIo->Initialize(); }
    void Deinitialize() override { mIo->Deinitialize(); }
    bool Write(unsigned char slot, const unsigned char* data, unsigned long length) override {
        bool refuse = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mFaults.dead) {
                return false;
            }
            if (slot >= mFaults.blobs) {
                // No such blob: refused before the stand-in is asked.
                Called();
                if (length == 1) {
                    mFaults.eraseFailed.insert(slot);
                }
                return false;
            }
            const bool erase = length == 1;
            refuse = (slot == SVNDSecureStorage::kRunBlob && mFaults.runBlobRefused) ||
                     (erase ? mFaults.eraseRefused : mFaults.writeRefused).count(slot) > 0 ||
                     (erase && mFaults.erasesRefused) ||
                     (!erase && mFaults.writesRefusedFrom >= 0 && slot >= mFaults.writesRefusedFrom &&
                      slot < kSlots);
            if (mFaults.writesToSkip > 0) {
                --mFaults.writesToSkip;
            } else if (mFaults.writesToRefuse > 0) {
                --mFaults.writesToRefuse;
                refuse = true;
            }
        }
        Slow();
        if (refuse) {
            testing::FailNext(length == 1 ? testing::Operation::kDeleteValueBlob
                                          : testing::Operation::kStoreValueBlob,
                              1);
        }
        const bool written = mIo->Write(slot, data, length);
        std::lock_guard<std::mutex> lock(mMutex);
        if (length == 1 && !written) {
            mFaults.eraseFailed.insert(slot);
        }
        if (length > 1 && slot < kSlots) {
            RefreshTokenObject token;
            SlotContent content;
            if (SVNDSecureStorage::Describe(data, length, token, content)) {
                if (written) {
                    ++mFaults.landed[{content.record, content.ssoId}];
                } else {
                    mFaults.refused[{content.record, content.ssoId}].insert(slot);
                }
            }
            ScrubString(token.refreshToken);
        }
        Called();
        return written;
    }
    bool Read(unsigned char slot, unsigned char* buffer, unsigned long* length) override {
        if (!Refuse(slot, testing::Operation::kReadValueBlob)) {
            return false;
        }
        const bool read = mIo->Read(slot, buffer, length);
        std::lock_guard<std::mutex> lock(mMutex);
        Called();
        return read;
    }
    bool GetSize(unsigned char slot, unsigned long* size) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mSizeCalls[slot];
        }
        if (!Refuse(slot, testing::Operation::kGetValueBlobSize)) {
            return false;
        }
        const bool got = mIo->GetSize(slot, size);
        std::lock_guard<std::mutex> lock(mMutex);
        Called();
        return got;
    }
    // Size calls by slot since the last time this was asked.
    std::map<int, unsigned> TakeSizeCalls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::exchange(mSizeCalls, {});
    }

private:
    // Under the lock, after a call: the kill, when it is due.
    void Called() {
        if (mFaults.killAfter > 0 && --mFaults.killAfter == 0) {
            mFaults.dead = true;
        }
    }
    // False when the storage is dead (the call takes no effect).
    bool Refuse(unsigned char slot, testing::Operation operation) {
        bool refuse = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mFaults.dead) {
                return false;
            }
            if (slot >= mFaults.blobs) {
                Called();
                return false;
            }
            refuse = mFaults.damaged.count(slot) > 0;
        }
        Slow();
        if (refuse) {
            testing::FailNext(operation, 1);
        }
        return true;
    }
    void Slow() {
        unsigned micros = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            micros = mFaults.slowMicros;
        }
        if (micros > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(micros));
        }
    }

    std::shared_ptr<SVNDSecureStorageIoIf> mIo;
    Faults& mFaults;
    std::mutex& mMutex;
    std::map<int, unsigned> mSizeCalls;
};

// What the storage hands to the token cache in one run, until it is killed.
class Receiver : public SecureStorageCallbackIf {
public:
    Receiver(Faults& faults, std::mutex& faultMutex) : mFaults(faults), mFaultMutex(faultMutex) {}
    void SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) override {
        const bool dead = Dead();
        std::lock_guard<std::mutex> lock(mMutex);
        if (!dead) {
            mDelivered.push_back(tokens);
        }
        mStarted = true;
        mChanged.notify_all();
    }
    void RefreshTokensRemoved(bool removed) override {
        if (Dead()) {
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswers.push_back(removed);
    }
    // Waits for the start's delivery (heard or not); false when none came.
    bool WaitForStart() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mStarted; });
    }
    std::vector<std::vector<RefreshTokenObject>> Delivered() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDelivered;
    }
    std::vector<bool> Answers() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAnswers;
    }
    bool Dead() {
        std::lock_guard<std::mutex> lock(mFaultMutex);
        return mFaults.dead;
    }

private:
    Faults& mFaults;
    std::mutex& mFaultMutex;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::vector<RefreshTokenObject>> mDelivered;
    std::vector<bool> mAnswers;
    bool mStarted = false;
};

// What the store really holds, read past the storage: the state with every
// slot known, and the token text by slot.
struct Store {
    SlotState state;
    std::map<std::size_t, std::string> tokens;
    std::string Answer(const Decision& decision, int user) const {
        const auto token = decision.tokens.find(Token(user).ssoId);
        return token == decision.tokens.end() ? std::string() : tokens.at(token->second);
    }
};

Store ReadStore() {
    Store store;
    store.state.assign(kSlots, SlotContent{Kind::kEmpty, {}, {}, {}, 0, 0});
    const auto reader = SVNDSecureStorageIoIf::Create();
    RC_ASSERT(reader->Initialize());
    // Only the slots with a file: asking the stand-in for every slot would
    // cost most of the test's time.
    const std::filesystem::path files =
        std::filesystem::path(testing::StorageDirectory()) / "stores" / "SarvindStorage";
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        const auto slotNumber = static_cast<unsigned char>(slot);
        if (!std::filesystem::exists(files / (std::to_string(slot) + ".blob"))) {
            continue;
        }
        unsigned long size = 0;
        RC_ASSERT(reader->GetSize(slotNumber, &size));
        if (size < 2) {
            continue;
        }
        std::string bytes(size, '\0');
        unsigned long length = size;
        RC_ASSERT(reader->Read(slotNumber, reinterpret_cast<unsigned char*>(&bytes[0]), &length));
        RefreshTokenObject token;
        SVNDSecureStorage::Describe(reinterpret_cast<const unsigned char*>(bytes.data()), length, token, store.state[slot]);
        store.tokens[slot] = token.refreshToken;
    }
    reader->Deinitialize();
    return store;
}

// A command of the run as the worker carries it out, in order.
struct Op {
    enum Kind { kAdd, kRemove, kReset } kind;
    int user;
    std::string version;
};

// The storage as the process and the token cache see it.
struct Sut {
    std::mutex faultMutex;
    Faults faults;
    std::shared_ptr<thread_handler::ThreadHandler> threadHandler;
    std::shared_ptr<SVNDSecureStorage> storage;
    std::shared_ptr<FaultIo> io;
    std::unique_ptr<Receiver> receiver;
    unsigned char slotCount = 0;
    // The commands since the last check, and the resets of the run.
    std::vector<Op> ops;
    unsigned resetsQueued = 0;
    std::size_t answersChecked = 0;
    // Passes over the slots the commands since the last check may make.
    unsigned passes = 0;
    // Each user's answer in the store at the last check ("" none).
    std::map<int, std::string> answers;
    // What the store held at the last check.
    Store before;
    int nextVersion = 0;

    ~Sut() { EndRun(false); }

    bool Dead() {
        std::lock_guard<std::mutex> lock(faultMutex);
        return faults.dead;
    }

    void CheckPasses() {
        for (const auto& calls : io->TakeSizeCalls()) {
            RC_ASSERT(calls.second <= kTries * passes);
        }
        passes = 0;
    }

    void Flush() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        storage->PrepareForShutdown([done] { done->set_value(); });
        // A killed storage still runs its queue (its calls fail).
        RC_ASSERT(future.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        storage->ReturnToRunning();
        ++passes;
        CheckPasses();
        Check();
    }

    // The store against the commands since the last check.
    void Check() {
        const Store store = ReadStore();
        const Decision decision = Decide(store.state);
        const bool dead = Dead();
        const std::vector<bool> runAnswers = receiver ? receiver->Answers() : std::vector<bool>{};
        std::map<std::pair<Record, std::string>, unsigned> landed;
        std::map<std::pair<Record, std::string>, std::set<int>> refused;
        std::set<int> eraseFailed;
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            landed = std::exchange(faults.landed, {});
            refused = std::exchange(faults.refused, {});
            eraseFailed = std::exchange(faults.eraseFailed, {});
        }
        for (int user = 0; user < kUsers; ++user) {
            const std::string ssoId = Token(user).ssoId;
            std::set<std::string> allowed{answers[user]};
            std::size_t answer = answersChecked;
            for (const Op& op : ops) {
                if (op.kind == Op::kReset) {
                    const bool done = answer < runAnswers.size() && runAnswers[answer];
                    ++answer;
                    if (done) {
                        allowed = {""};
                    } else {
                        allowed.insert("");
                    }
                    continue;
                }
                if (op.user != user) {
                    continue;
                }
                const std::string after = op.kind == Op::kAdd ? op.version : std::string();
                const Record record = op.kind == Op::kAdd ? Record::kToken : Record::kRemoval;
                // Excused: a kill, every write of the record refused, or (a
                // token) the count full with no removal's record in it.
                const bool everyWriteRefused = !refused[{record, ssoId}].empty() && landed[{record, ssoId}] == 0 &&
                                               (op.kind != Op::kAdd || EveryFreeSlotTried(store, refused[{record, ssoId}]));
                const std::set<std::string> tied = TiedUnread(store, ssoId);
                const bool excused = dead || everyWriteRefused || !tied.empty() ||
                                     (op.kind == Op::kAdd && CountFull(store, ssoId, eraseFailed));
                if (!excused) {
                    allowed.clear();
                }
                allowed.insert(tied.begin(), tied.end());
                allowed.insert(after);
            }
            const std::string actual = store.Answer(decision, user);
            RC_ASSERT(allowed.count(actual) > 0);
            answers[user] = actual;
        }
        // A removal's record takes no slot of the count that was free or
        // another user's.
        for (std::size_t slot = 0; slot < slotCount; ++slot) {
            const SlotContent& now = store.state[slot];
            const SlotContent& was = before.state.empty() ? SlotContent{Kind::kEmpty, {}, {}, {}, 0, 0}
                                                          : before.state[slot];
            if (now.kind == Kind::kRecord && now.record == Record::kRemoval) {
                RC_ASSERT(was.kind == Kind::kRecord && was.record != Record::kReset && was.ssoId == now.ssoId);
            }
        }
        before = store;
        answersChecked += std::count_if(ops.begin(), ops.end(), [](const Op& op) { return op.kind == Op::kReset; });
        ops.clear();
    }

    // The README's limit of two runs that both cannot store their number:
    // while this run cannot, a record of the user (or a reset) that an
    // earlier such run left in a slot this run cannot read may carry this
    // run's number. The answers such a record may make ("" for none).
    std::set<std::string> TiedUnread(const Store& store, const std::string& ssoId) {
        std::lock_guard<std::mutex> lock(faultMutex);
        std::set<std::string> tied;
        if (!faults.runBlobRefused && faults.blobs > static_cast<int>(SVNDSecureStorage::kRunBlob)) {
            return tied;
        }
        for (const int slot : faults.damaged) {
            const SlotContent& content = store.state[static_cast<std::size_t>(slot)];
            if (content.kind == Kind::kRecord && content.order.number < SVNDSecureStorage::kNumberedFrom &&
                (content.ssoId == ssoId || content.record == Record::kReset)) {
                tied.insert(content.record == Record::kToken ? store.tokens.at(static_cast<std::size_t>(slot))
                                                             : std::string());
            }
        }
        return tied;
    }

    // Every free slot of the count the storage can read was tried.
    bool EveryFreeSlotTried(const Store& store, const std::set<int>& tried) {
        std::lock_guard<std::mutex> lock(faultMutex);
        for (std::size_t slot = 0; slot < slotCount; ++slot) {
            const int number = static_cast<int>(slot);
            if (faults.damaged.count(number) == 0 && number < faults.blobs && store.state[slot].kind == Kind::kEmpty &&
                tried.count(number) == 0) {
                return false;
            }
        }
        return true;
    }

    // Every slot of the count is unreadable or holds a record the storage
    // could not erase (one its decision keeps, over the slots it cannot
    // read, or one whose erase was refused), and the user has no record
    // that counts (a newest one) the storage can read. A removal's record in
    // the count lies where its user's record lay (see Check), a limit the
    // README names.
    bool CountFull(const Store& store, const std::string& ssoId, const std::set<int>& eraseFailed) {
        std::lock_guard<std::mutex> lock(faultMutex);
        const auto unreadable = [&](std::size_t slot) {
            return faults.damaged.count(static_cast<int>(slot)) > 0 || static_cast<int>(slot) >= faults.blobs;
        };
        SlotState seen = store.state;
        for (std::size_t slot = 0; slot < seen.size(); ++slot) {
            if (unreadable(slot)) {
                seen[slot] = SlotContent{};
            }
        }
        const Decision decision = Decide(seen);
        for (std::size_t slot = 0; slot < slotCount; ++slot) {
            if (unreadable(slot)) {
                continue;
            }
            const bool obsolete =
                std::find(decision.obsolete.begin(), decision.obsolete.end(), slot) != decision.obsolete.end();
            if (store.state[slot].kind == Kind::kEmpty || (obsolete && eraseFailed.count(static_cast<int>(slot)) == 0)) {
                return false;
            }
        }
        return decision.newest.count(ssoId) == 0;
    }

    // Stops the run, checks its answers and what it left.
    void EndRun(bool check) {
        if (!storage) {
            return;
        }
        storage->Stop();
        threadHandler->Stop();
        ++passes;  // the shutdown's
        if (check) {
            CheckPasses();
            // Every reset queued in the run answered, once, unless killed.
            if (!Dead()) {
                RC_ASSERT(receiver->Answers().size() == resetsQueued);
            }
            Check();
        }
        ops.clear();
        resetsQueued = 0;
        answersChecked = 0;
        storage.reset();
        threadHandler.reset();
        receiver.reset();
        io.reset();
    }

    void Start(unsigned char slots, int damage, bool resetBefore, unsigned killAfter, bool erasesRefused,
               bool beyondRefused, bool runBlobRefused) {
        EndRun(true);
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            std::set<int> damaged = faults.damaged;
            if (damage >= 0 && damaged.size() < kMaxDamaged) {
                damaged.insert(damage);
            }
            const int blobs = faults.blobs;
            // The count lies within the store.
            slots = static_cast<unsigned char>(std::min<int>(slots, blobs));
            faults = Faults{};
            faults.blobs = blobs;
            faults.runBlobRefused = runBlobRefused;
            faults.damaged = damaged;
            faults.killAfter = killAfter;
            faults.erasesRefused = erasesRefused;
            faults.writesRefusedFrom = beyondRefused ? slots : -1;
        }
        slotCount = slots;
        const Store store = ReadStore();
        before = store;
        threadHandler = std::make_shared<thread_handler::ThreadHandler>();
        receiver = std::make_unique<Receiver>(faults, faultMutex);
        io = std::make_shared<FaultIo>(SVNDSecureStorageIoIf::Create(), faults, faultMutex);
        storage = std::make_shared<SVNDSecureStorage>(threadHandler, io);
        if (resetBefore) {
            storage->RemoveAllRefreshTokens();
            ops.push_back(Op{Op::kReset, 0, {}});
            ++resetsQueued;
            ++passes;
        }
        passes += 2;  // the start's two
        storage->Start(slots, kTries, 0, *receiver);
        RC_ASSERT(receiver->WaitForStart());
        const auto delivered = receiver->Delivered();
        RC_ASSERT(delivered.size() <= 1U);
        if (!delivered.empty()) {
            CheckDelivery(delivered.front(), resetBefore, store);
        }
    }

    void CheckDelivery(const std::vector<RefreshTokenObject>& tokens, bool resetAsked, const Store& store) {
        std::map<std::string, std::string> got;
        for (const auto& token : tokens) {
            RC_ASSERT(got.emplace(token.ssoId, token.refreshToken).second);
        }
        if (resetAsked) {
            RC_ASSERT(tokens.empty());
            return;
        }
        std::set<int> damaged;
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            damaged = faults.damaged;
        }
        for (int user = 0; user < kUsers; ++user) {
            const std::string ssoId = Token(user).ssoId;
            const auto found = got.find(ssoId);
            const std::string delivered = found == got.end() ? std::string() : found->second;
            if (delivered == answers[user]) {
                continue;
            }
            // Only where an unreadable slot holds a record of the user, or a
            // reset: the start cannot see it.
            RC_ASSERT(std::any_of(damaged.begin(), damaged.end(), [&](int slot) {
                const SlotContent& content = store.state[static_cast<std::size_t>(slot)];
                return content.kind == Kind::kRecord && (content.ssoId == ssoId || content.record == Record::kReset);
            }));
        }
    }
};

struct Model {
    bool running = false;
};

using Command = rc::state::Command<Model, Sut>;

// Users drawn unevenly, so that one user's records meet each other often.
rc::Gen<int> AnyUser() {
    return rc::gen::weightedElement<int>({{4, 0}, {1, 1}, {1, 2}});
}

struct Add : Command {
    Add() = default;
    explicit Add(int who) : user(who) {}
    int user = *AnyUser();
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void run(const Model&, Sut& sut) const override {
        const std::string version = std::to_string(++sut.nextVersion);
        sut.storage->AddRefreshToken(Token(user, version));
        sut.ops.push_back(Op{Op::kAdd, user, Token(user, version).refreshToken});
        ++sut.passes;
        sut.Flush();
    }
    void show(std::ostream& os) const override { os << "Add(user-" << user << ")"; }
};

struct Remove : Command {
    Remove() = default;
    explicit Remove(int who) : user(who) {}
    int user = *AnyUser();
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void run(const Model&, Sut& sut) const override {
        sut.storage->RemoveRefreshTokens({Token(user).ssoId});
        sut.ops.push_back(Op{Op::kRemove, user, {}});
        ++sut.passes;
        sut.Flush();
    }
    void show(std::ostream& os) const override { os << "Remove(user-" << user << ")"; }
};

// A reset, answered at once or left queued for the next flush or the stop.
struct Reset : Command {
    bool flush = *rc::gen::arbitrary<bool>();
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void run(const Model&, Sut& sut) const override {
        sut.storage->RemoveAllRefreshTokens();
        sut.ops.push_back(Op{Op::kReset, 0, {}});
        ++sut.resetsQueued;
        ++sut.passes;
        if (flush) {
            sut.Flush();
        }
    }
    void show(std::ostream& os) const override { os << "Reset(" << (flush ? "flush)" : ")"); }
};

// Stops the run (what is queued is carried out first) and starts the next,
// with a slot of the small counts unreadable from now on, or not. The
// commands come in two draws: `kScene` false draws any scene; true weights
// the starts and faults toward the rare ones (one slot or two, unreadable
// slots, refused erases, refused writes beyond the count), where resets and
// removals of other users meet a full count.
template <bool kScene>
struct StopAndStart : Command {
    StopAndStart() = default;
    // A start of the scene draw's first commands (no reset before, no kill).
    StopAndStart(unsigned char count, int unreadable, bool refuseErases, bool refuseBeyond)
        : slots(count), damage(unreadable), resetBefore(false), erasesRefused(refuseErases),
          beyondRefused(refuseBeyond), killAfter(0) {}
    // Small counts, so that the users fill them.
    unsigned char slots = *(kScene ? rc::gen::weightedElement<unsigned char>({{3, 1}, {3, 2}, {1, 3}})
                                   : rc::gen::weightedElement<unsigned char>({{2, 1}, {3, 2}, {2, 3}, {1, 8}}));
    int damage = *rc::gen::weightedOneOf<int>(
        {{kScene ? 1 : 2, rc::gen::just(-1)}, {kScene ? 3 : 2, rc::gen::inRange(0, kDamageable)}});
    bool resetBefore = *rc::gen::weightedElement<bool>({{1, true}, {kScene ? 8 : 5, false}});
    bool erasesRefused = *rc::gen::weightedElement<bool>({{1, true}, {kScene ? 1 : 4, false}});
    // A store that takes no write beyond the count in this run (it may have
    // taken them in the last).
    bool beyondRefused = *rc::gen::weightedElement<bool>({{1, true}, {kScene ? 1 : 2, false}});
    // A store that takes no run number in this run.
    bool runBlobRefused = *rc::gen::weightedElement<bool>({{1, true}, {kScene ? 3 : 2, false}});
    // The n-th store call of the run is its last (0: none).
    unsigned killAfter = *rc::gen::weightedOneOf<unsigned>(
        {{kScene ? 10 : 5, rc::gen::just(0U)}, {1, rc::gen::inRange(1U, kSlots + 8U)}});
    void apply(Model& model) const override { model.running = true; }
    void run(const Model&, Sut& sut) const override {
        sut.Start(slots, damage, resetBefore, killAfter, erasesRefused, beyondRefused, runBlobRefused);
    }
    void show(std::ostream& os) const override {
        os << "StopAndStart(slots " << static_cast<int>(slots)
           << (damage >= 0 ? ", slot " + std::to_string(damage) + " unreadable" : "")
           << (resetBefore ? ", reset before" : "") << (erasesRefused ? ", erases refused" : "")
           << (beyondRefused ? ", writes beyond the count refused" : "")
           << (runBlobRefused ? ", run number refused" : "")
           << (killAfter > 0 ? ", killed after store call " + std::to_string(killAfter) : "") << ")";
    }
};

// A fault of the store from now on (damage for good, the others for the run).
template <bool kScene>
struct Fault : Command {
    enum Kind { kDamage, kWriteAt, kEraseAt, kWritesFrom, kSlow, kWritesBeyond, kKill };
    Fault() = default;
    // A fault at a slot, of a scene's first commands.
    Fault(Kind what, int at) : kind(what), slot(at) {}
    Kind kind = *(kScene ? rc::gen::weightedElement<Kind>({{2, kDamage}, {5, kEraseAt}, {4, kWritesBeyond}, {1, kKill}})
                         : rc::gen::weightedElement<Kind>({{2, kDamage}, {2, kWriteAt}, {5, kEraseAt}, {1, kWritesFrom},
                                                           {1, kSlow}, {3, kWritesBeyond}, {3, kKill}}));
    // The slot damaged (from the middle of the run on), or refused.
    int slot = *rc::gen::inRange(0, kDamageable);
    unsigned skip = *rc::gen::inRange(0U, 6U);
    unsigned count = *rc::gen::element(1U, 3U, 1000U);
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void run(const Model&, Sut& sut) const override {
        std::lock_guard<std::mutex> lock(sut.faultMutex);
        switch (kind) {
        case kDamage:
            if (sut.faults.damaged.size() < kMaxDamaged) {
                sut.faults.damaged.insert(slot);
            }
            break;
        case kWriteAt:
            sut.faults.writeRefused.insert(slot);
            break;
        case kEraseAt:
            sut.faults.eraseRefused.insert(slot);
            break;
        case kWritesFrom:
            sut.faults.writesToSkip = skip;
            sut.faults.writesToRefuse = count;
            break;
        case kSlow:
            sut.faults.slowMicros = 300;
            break;
        case kWritesBeyond:
            // A store that takes no write beyond the slot count in this run.
            sut.faults.writesRefusedFrom = sut.slotCount;
            break;
        case kKill:
            if (sut.faults.killAfter == 0) {
                sut.faults.killAfter = 1 + skip;
            }
            break;
        }
    }
    void show(std::ostream& os) const override {
        static const char* const kNames[] = {"damage slot", "writes refused at slot", "erases refused at slot",
                                             "writes and erases refused", "slow store",
                                             "writes beyond the count refused", "killed after store call"};
        os << "Fault(" << kNames[kind];
        if (kind == kWritesFrom) {
            os << ": " << count << " after " << skip;
        } else if (kind == kKill) {
            os << " " << 1 + skip;
        } else if (kind != kSlow && kind != kWritesBeyond) {
            os << " " << slot;
        }
        os << ")";
    }
};

}  // namespace

RC_GTEST_FIXTURE_PROP(StorageTest, StorageKeepsItsRulesThroughTheStoresFaults, ()) {
    Sut sut;
    // A store of fewer blobs than the 256 indexes, or of all.
    sut.faults.blobs = *rc::gen::weightedElement<int>({{4, 256}, {1, 4}, {1, 9}});
    // Short scenes, adds and removals three times as likely as the rest:
    // each start costs reading every slot through the stand-in. Half of
    // the cases is drawn toward one of two rare scenes instead: their first
    // commands set it up, their faults drawn, and the rest are drawn with
    // resets as likely as adds and the starts and faults weighted toward
    // one slot or two, unreadable slots and refused erases and writes.
    enum class Scene { kAny, kReset, kCleanUp };
    const Scene scene = *rc::gen::weightedElement<Scene>({{3, Scene::kAny}, {2, Scene::kReset}, {1, Scene::kCleanUp}});
    rc::state::Commands<Command> commands;
    if (scene == Scene::kReset) {
        // A reset whose record finds no free slot: user 0's token, a start
        // that cannot read slot 0, another user's removal (its record
        // beyond the count), a start with a count of two refusing writes
        // beyond it, user 0's next token, a reset.
        commands.push_back(std::make_shared<StopAndStart<true>>(*rc::gen::element<unsigned char>(1, 2), -1, false, false));
        commands.push_back(std::make_shared<Add>(0));
        commands.push_back(std::make_shared<StopAndStart<true>>(
            *rc::gen::element<unsigned char>(1, 2), *rc::gen::weightedElement<int>({{8, 0}, {1, 1}, {1, -1}}),
            *rc::gen::arbitrary<bool>(), false));
        commands.push_back(std::make_shared<Remove>(*rc::gen::weightedElement<int>({{1, 0}, {5, 1}, {5, 2}})));
        commands.push_back(std::make_shared<StopAndStart<true>>(
            *rc::gen::weightedElement<unsigned char>({{6, 2}, {1, 1}, {1, 3}}), -1,
            *rc::gen::weightedElement<bool>({{1, true}, {3, false}}),
            *rc::gen::weightedElement<bool>({{7, true}, {1, false}})));
        commands.push_back(std::make_shared<Add>(0));
        commands.push_back(std::make_shared<Reset>());
    } else if (scene == Scene::kCleanUp) {
        // A clean-up past a refused erase: a slot refusing erases, two
        // tokens of one user (the older obsolete there), the user's removal,
        // another user's token wanting the slot the removal's record holds.
        commands.push_back(std::make_shared<StopAndStart<true>>(
            *rc::gen::weightedElement<unsigned char>({{4, 2}, {1, 3}}), -1, false, false));
        commands.push_back(std::make_shared<Fault<true>>(Fault<true>::kEraseAt,
                                                         *rc::gen::weightedElement<int>({{3, 0}, {1, 1}})));
        const int user = *AnyUser();
        commands.push_back(std::make_shared<Add>(user));
        commands.push_back(std::make_shared<Add>(user));
        commands.push_back(std::make_shared<Remove>(user));
        commands.push_back(std::make_shared<Add>((user + 1) % kUsers));
    }
    for (const auto& command : commands) {
        command->show(RC_LOG());
        RC_LOG() << "\n";
    }
    if (scene == Scene::kAny) {
        commands = *rc::gen::scale(
            0.4, rc::state::gen::commands(Model{}, rc::state::gen::execOneOfWithArgs<
                                                       Add, Add, Add, Remove, Remove, Remove, Reset,
                                                       StopAndStart<false>, Fault<false>>()));
    } else {
        const auto rest = *rc::gen::scale(
            0.4, rc::state::gen::commands(Model{true}, rc::state::gen::execOneOfWithArgs<
                                                           Add, Add, Remove, Remove, Reset, Reset, StopAndStart<true>,
                                                           StopAndStart<true>, Fault<true>>()));
        commands.insert(commands.end(), rest.begin(), rest.end());
    }
    rc::state::runAll(commands, Model{}, sut);
    // The last run's answers, and what it left, at one more start.
    if (!commands.empty()) {
        sut.Start(sut.slotCount, -1, false, 0, false, false, false);
        sut.EndRun(true);
    }
}

}  // namespace property
}  // namespace test
}  // namespace storage
}  // namespace sarvind
