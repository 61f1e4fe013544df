#include "sarvind/storage/StorageTestSupport.h"

#include "trelk/sec/crypto/testing.h"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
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
// through the stand-in, slows every call, or stops the storage in the middle
// of a start's read. The commands are what the token cache and the process
// do (add, remove, reset, flush, stop and start) and the store's faults. The
// reference is worked out from the commands and the resets' answers; after
// every start no voided token is delivered and every token stored with no
// write or erase refused since is, every reset of a run has one answer, and
// no command reads a slot in more passes than its own.
//
// Left out: both copies of a removal's or a reset's record unreadable for a
// whole start (a known limit). Unreadable slots are slots of the count only
// (the records lie beyond it) and stay unreadable, so a token and an older
// one of its user are never readable the other way round in two runs.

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
constexpr unsigned kSlotsRead = SVNDSecureStorage::kRunBlob + 1;

// The faults of the store; those of a run end with it, damage stays.
struct Faults {
    std::set<int> damaged;      // size and read refused, for good
    std::set<int> writeRefused;  // writes (not erases) of these slots
    int writesRefusedFrom = -1;  // writes (not erases) of this slot and above
    std::set<int> eraseRefused;
    unsigned writesToSkip = 0;  // then `writesToRefuse` writes or erases refused
    unsigned writesToRefuse = 0;
    unsigned slowMicros = 0;
    // The n-th size call from now stops the storage (0: none).
    unsigned stopAtSizeCall = 0;
};

// The slot I/O on the crypto service stand-in: a refused call is failed by
// the stand-in itself. Counts the size calls by slot (each read of a slot
// asks its size first).
class FaultIo : public SVNDSecureStorageIoIf {
public:
    FaultIo(std::shared_ptr<SVNDSecureStorageIoIf> io, Faults& faults, std::mutex& mutex,
            std::function<void()> stop)
        : mIo(std::move(io)), mFaults(faults), mMutex(mutex), mStop(std::move(stop)) {}

    bool Initialize() override { return mIo->Initialize(); }
    void Deinitialize() override { mIo->Deinitialize(); }
    bool Write(unsigned char slot, const unsigned char* data, unsigned long length) override {
        bool refuse = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const std::set<int>& refused = length == 1 ? mFaults.eraseRefused : mFaults.writeRefused;
            refuse = refused.count(slot) > 0 ||
                     (length != 1 && mFaults.writesRefusedFrom >= 0 && slot >= mFaults.writesRefusedFrom);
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
        return mIo->Write(slot, data, length);
    }
    bool Read(unsigned char slot, unsigned char* buffer, unsigned long* length) override {
        Refuse(slot, testing::Operation::kReadValueBlob);
        return mIo->Read(slot, buffer, length);
    }
    bool GetSize(unsigned char slot, unsigned long* size) override {
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mSizeCalls[slot];
            stop = mFaults.stopAtSizeCall > 0 && --mFaults.stopAtSizeCall == 0;
        }
        if (stop) {
            mStop();
        }
        Refuse(slot, testing::Operation::kGetValueBlobSize);
        return mIo->GetSize(slot, size);
    }
    // Size calls by slot since the last time this was asked.
    std::map<int, unsigned> TakeSizeCalls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::exchange(mSizeCalls, {});
    }

private:
    void Refuse(unsigned char slot, testing::Operation operation) {
        bool refuse = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            refuse = mFaults.damaged.count(slot) > 0;
        }
        Slow();
        if (refuse) {
            testing::FailNext(operation, 1);
        }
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
    std::function<void()> mStop;
    std::map<int, unsigned> mSizeCalls;
};

// What the storage hands to the token cache in one run.
class Receiver : public SecureStorageCallbackIf {
public:
    void SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mDelivered.push_back(tokens);
        mChanged.notify_all();
    }
    void RefreshTokensRemoved(bool removed) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswers.push_back(removed);
        mChanged.notify_all();
    }
    void Stopped() {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopped = true;
        mChanged.notify_all();
    }
    // Waits for the start's delivery or the stop in its read; false when
    // neither came.
    bool WaitForStart() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return !mDelivered.empty() || mStopped; });
    }
    std::vector<std::vector<RefreshTokenObject>> Delivered() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDelivered;
    }
    std::vector<bool> Answers() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAnswers;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::vector<RefreshTokenObject>> mDelivered;
    std::vector<bool> mAnswers;
    bool mStopped = false;
};

// What one user's record may be at the next start: the versions it may
// deliver, and the one it must (empty: none).
struct Truth {
    std::set<std::string> allowed;
    std::string required;
};

// A command of the run as the worker carries it out, in order.
struct Op {
    enum Kind { kAdd, kRemove, kReset } kind;
    int user;
    std::string version;
    bool certain;  // no write or erase was refused in the run until then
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
    bool uncertain = false;  // a write or an erase may be refused in this run
    std::vector<Op> ops;
    unsigned resetsQueued = 0;
    // Passes over the slots the commands since the last check may make.
    unsigned passes = 0;
    std::map<int, Truth> truth;
    int nextVersion = 0;
    // The records that lay in unreadable slots at the run's start.
    std::set<std::pair<std::string, std::string>> runUnreadable;
    // The storage of the run, for a stop in the middle of its start.
    std::weak_ptr<SVNDSecureStorage> running;

    ~Sut() { EndRun(false); }

    // Every user but `user` whose token may take a readable slot: one that
    // lay in an unreadable slot at the run's start takes that one.
    unsigned Holders(int user) const {
        unsigned holders = 0;
        for (const auto& entry : truth) {
            const std::string ssoId = Token(entry.first).ssoId;
            const bool readable =
                std::any_of(entry.second.allowed.begin(), entry.second.allowed.end(),
                            [&](const std::string& token) { return runUnreadable.count({ssoId, token}) == 0; });
            holders += entry.first != user && readable ? 1 : 0;
        }
        return holders;
    }
    unsigned Capacity() const {
        unsigned damaged = 0;
        for (const int slot : faults.damaged) {
            damaged += slot < slotCount ? 1 : 0;
        }
        return slotCount - damaged;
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
        RC_ASSERT(future.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        storage->ReturnToRunning();
        ++passes;
        CheckPasses();
    }

    // Stops the run, checks its answers and works out what it left.
    void EndRun(bool check) {
        if (!storage) {
            return;
        }
        storage->Stop();
        threadHandler->Stop();
        ++passes;  // the shutdown's
        const std::vector<bool> answers = receiver->Answers();
        if (check) {
            CheckPasses();
            // Every reset queued in the run answered, once.
            RC_ASSERT(answers.size() == resetsQueued);
        }
        std::size_t answer = 0;
        for (const Op& op : ops) {
            switch (op.kind) {
            case Op::kAdd: {
                Truth& user = truth[op.user];
                // The token is lost only to a refused call or for want of a slot.
                const bool fits = Holders(op.user) + 1 <= Capacity();
                if (op.certain && fits) {
                    user = Truth{{op.version}, op.version};
                } else {
                    user.allowed.insert(op.version);
                    user.required.clear();
                }
                break;
            }
            case Op::kRemove:
                if (op.certain) {
                    truth[op.user] = Truth{};
                } else {
                    truth[op.user].required.clear();
                }
                break;
            case Op::kReset: {
                const bool done = answer < answers.size() && answers[answer];
                ++answer;
                for (auto& user : truth) {
                    user.second.required.clear();
                    if (done) {
                        user.second.allowed.clear();
                    }
                }
                break;
            }
            }
        }
        ops.clear();
        resetsQueued = 0;
        storage.reset();
        threadHandler.reset();
        receiver.reset();
        io.reset();
    }

    // The user and token of every record that lies in an unreadable slot,
    // read past the storage (one initialisation of the stand-in for all).
    std::set<std::pair<std::string, std::string>> Unreadable() {
        std::set<std::pair<std::string, std::string>> unreadable;
        if (faults.damaged.empty()) {
            return unreadable;
        }
        const SVNDSecureStorage codec(nullptr, nullptr);
        const auto reader = SVNDSecureStorageIoIf::Create();
        RC_ASSERT(reader->Initialize());
        for (const int slot : faults.damaged) {
            const auto slotNumber = static_cast<unsigned char>(slot);
            unsigned long size = 0;
            if (!reader->GetSize(slotNumber, &size) || size < 2) {
                continue;
            }
            std::string bytes(size, '\0');
            unsigned long length = size;
            RefreshTokenObject token;
            if (reader->Read(slotNumber, reinterpret_cast<unsigned char*>(&bytes[0]), &length) &&
                codec.Deserialize(token, reinterpret_cast<const unsigned char*>(bytes.data()), length)) {
                unreadable.emplace(token.ssoId, token.refreshToken);
            }
        }
        reader->Deinitialize();
        return unreadable;
    }

    void Start(unsigned char slots, int damage, bool resetBefore, unsigned stopAt) {
        EndRun(true);
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            std::set<int> damaged = faults.damaged;
            if (damage >= 0 && damaged.size() < kMaxDamaged) {
                damaged.insert(damage);
            }
            faults = Faults{};
            faults.damaged = damaged;
            faults.stopAtSizeCall = stopAt;
        }
        uncertain = false;
        slotCount = slots;
        const auto unreadable = Unreadable();
        runUnreadable = unreadable;
        threadHandler = std::make_shared<thread_handler::ThreadHandler>();
        receiver = std::make_unique<Receiver>();
        Receiver* const stopped = receiver.get();
        io = std::make_shared<FaultIo>(SVNDSecureStorageIoIf::Create(), faults, faultMutex, [this, stopped] {
            if (const auto storage = running.lock()) {
                storage->Stop();
            }
            stopped->Stopped();
        });
        storage = std::make_shared<SVNDSecureStorage>(threadHandler, io);
        running = storage;
        if (resetBefore) {
            storage->RemoveAllRefreshTokens();
            ops.push_back(Op{Op::kReset, 0, {}, true});
            ++resetsQueued;
        }
        passes += 2;  // the start's two
        storage->Start(slots, kTries, 0, *receiver);
        RC_ASSERT(receiver->WaitForStart());
        {
            // Nothing after the start's read stops the storage.
            std::lock_guard<std::mutex> lock(faultMutex);
            faults.stopAtSizeCall = 0;
        }
        const auto delivered = receiver->Delivered();
        RC_ASSERT(delivered.size() <= 1U);
        if (!delivered.empty()) {
            CheckDelivery(delivered.front(), resetBefore, unreadable);
        }
        if (stopAt > 0) {
            EndRun(true);
        }
    }

    void CheckDelivery(const std::vector<RefreshTokenObject>& tokens, bool resetAsked,
                       const std::set<std::pair<std::string, std::string>>& unreadable) {
        if (resetAsked) {
            RC_ASSERT(tokens.empty());
            return;
        }
        std::map<std::string, std::string> got;
        for (const auto& token : tokens) {
            // One token per user, and none that a removal or a reset voided.
            RC_ASSERT(got.emplace(token.ssoId, token.refreshToken).second);
        }
        for (int user = 0; user < kUsers; ++user) {
            const RefreshTokenObject name = Token(user, "");
            const auto found = got.find(name.ssoId);
            const Truth& expected = truth[user];
            if (found != got.end()) {
                RC_ASSERT(expected.allowed.count(found->second) > 0);
            }
            const std::string& required = expected.required;
            if (!required.empty() && unreadable.count({name.ssoId, required}) == 0) {
                // A token stored with nothing refused since is delivered.
                RC_ASSERT(found != got.end());
                RC_ASSERT(found->second == required);
            }
        }
    }
};

struct Model {
    bool running = false;
};

using Command = rc::state::Command<Model, Sut>;

void Settle(Sut& sut, bool flush) {
    if (flush) {
        sut.Flush();
    }
}

struct Add : Command {
    int user = *rc::gen::inRange(0, kUsers);
    bool flush = *rc::gen::arbitrary<bool>();
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void run(const Model&, Sut& sut) const override {
        const std::string version = std::to_string(++sut.nextVersion);
        // Token(user, version) is the token text; the version stands for it.
        sut.storage->AddRefreshToken(Token(user, version));
        sut.ops.push_back(Op{Op::kAdd, user, Token(user, version).refreshToken, !sut.uncertain});
        ++sut.passes;
        Settle(sut, flush);
    }
    void show(std::ostream& os) const override { os << "Add(user-" << user << (flush ? ", flush)" : ")"); }
};

struct Remove : Command {
    int user = *rc::gen::inRange(0, kUsers);
    bool flush = *rc::gen::arbitrary<bool>();
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void run(const Model&, Sut& sut) const override {
        sut.storage->RemoveRefreshTokens({Token(user).ssoId});
        sut.ops.push_back(Op{Op::kRemove, user, {}, !sut.uncertain});
        ++sut.passes;
        Settle(sut, flush);
    }
    void show(std::ostream& os) const override { os << "Remove(user-" << user << (flush ? ", flush)" : ")"); }
};

struct Reset : Command {
    bool flush = *rc::gen::arbitrary<bool>();
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void run(const Model&, Sut& sut) const override {
        sut.storage->RemoveAllRefreshTokens();
        sut.ops.push_back(Op{Op::kReset, 0, {}, !sut.uncertain});
        ++sut.resetsQueued;
        Settle(sut, flush);
    }
    void show(std::ostream& os) const override { os << "Reset(" << (flush ? "flush)" : ")"); }
};

// Stops the run (what is queued is carried out first) and starts the next,
// with a slot of the small counts unreadable from now on, or not.
struct StopAndStart : Command {
    unsigned char slots = *rc::gen::weightedElement<unsigned char>({{3, 2}, {2, 3}, {1, 4}, {1, 8}});
    int damage = *rc::gen::weightedOneOf<int>({{1, rc::gen::just(-1)}, {1, rc::gen::inRange(0, kDamageable)}});
    bool resetBefore = *rc::gen::weightedElement<bool>({{1, true}, {5, false}});
    // The n-th size call of the start stops it (0: none).
    unsigned stopAt = *rc::gen::weightedOneOf<unsigned>(
        {{4, rc::gen::just(0U)}, {1, rc::gen::inRange(1U, 2 * kSlotsRead)}});
    void apply(Model& model) const override { model.running = stopAt == 0; }
    void run(const Model&, Sut& sut) const override { sut.Start(slots, damage, resetBefore, stopAt); }
    void show(std::ostream& os) const override {
        os << "StopAndStart(slots " << static_cast<int>(slots)
           << (damage >= 0 ? ", slot " + std::to_string(damage) + " unreadable" : "")
           << (resetBefore ? ", reset before" : "")
           << (stopAt > 0 ? ", stop at size call " + std::to_string(stopAt) : "") << ")";
    }
};

// A fault of the store from now on (damage for good, the others for the run).
struct Fault : Command {
    enum Kind { kDamage, kWriteAt, kEraseAt, kWritesFrom, kSlow, kWritesBeyond };
    Kind kind = *rc::gen::element(kDamage, kWriteAt, kEraseAt, kWritesFrom, kSlow, kWritesBeyond);
    // The slot damaged (from the middle of the run on), or refused.
    int slot = *rc::gen::inRange(0, kDamageable);
    unsigned skip = *rc::gen::inRange(0U, 6U);
    unsigned count = *rc::gen::element(1U, 3U, 1000U);
    void checkPreconditions(const Model& model) const override { RC_PRE(model.running); }
    void run(const Model&, Sut& sut) const override {
        // What is queued is carried out under the faults it was asked under.
        sut.Flush();
        std::lock_guard<std::mutex> lock(sut.faultMutex);
        switch (kind) {
        case kDamage:
            if (sut.faults.damaged.size() < kMaxDamaged) {
                sut.faults.damaged.insert(slot);
            }
            return;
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
            return;
        case kWritesBeyond:
            // A store that takes no write beyond the slot count: records
            // must find their way into the slots of the count.
            sut.faults.writesRefusedFrom = sut.slotCount;
            break;
        }
        sut.uncertain = true;
    }
    void show(std::ostream& os) const override {
        static const char* const kNames[] = {"damage slot", "writes refused at slot", "erases refused at slot",
                                             "writes and erases refused", "slow store",
                                             "writes beyond the count refused"};
        os << "Fault(" << kNames[kind];
        if (kind == kWritesFrom) {
            os << ": " << count << " after " << skip;
        } else if (kind != kSlow && kind != kWritesBeyond) {
            os << " " << slot;
        }
        os << ")";
    }
};

}  // namespace

RC_GTEST_FIXTURE_PROP(StorageTest, StorageKeepsItsRulesThroughTheStoresFaults, ()) {
    Sut sut;
    // Short scenes, adds and removals three times as likely as the rest:
    // each start costs reading every slot through the stand-in.
    const auto commands = *rc::gen::scale(
        0.4, rc::state::gen::commands(Model{}, rc::state::gen::execOneOfWithArgs<Add, Add, Add, Remove, Remove, Remove,
                                                                                 Reset, StopAndStart, Fault>()));
    rc::state::runAll(commands, Model{}, sut);
    // The last run's answers, and what it left, at one more start.
    if (!commands.empty()) {
        sut.Start(sut.slotCount, -1, false, 0);
        sut.EndRun(true);
    }
}

}  // namespace property
}  // namespace test
}  // namespace storage
}  // namespace sarvind
