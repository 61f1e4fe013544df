// The check of the installed certificate with an allocation failing at
// each point of it, over the real client-certificate API, validator and
// crypto service stand-in. The operators new of this program count the
// allocations of the test's thread and fail the one asked for: a sweep
// over the points the check allocates at, one run each.

#include "kelvard/CertificateDecisions.h"
#include "kelvard/Hsm.h"
#include "kelvard/X509ValidatorIf.h"

#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"
#include "trelk/tee/ClientCertInitializerAPIImpl.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KELVARD_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARD_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef KELVARD_TEST_LEAK_CHECK
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Only the thread that armed it counts: the logging's own threads
// allocate at their own pace.
thread_local bool tArmed = false;
thread_local long tSeen = 0;
thread_local long tFailAt = -1;
// Past a budget, every kBudgetStride-th allocation of a window fails, not
// only the one at tFailAt: every allocation past it, or a run of them
// (which meets the handler of the first failure), would only ever end the
// check with the failure escaping, never reach a verdict a failure made.
thread_local bool tBudget = false;
constexpr long kBudgetWindow = 256;
constexpr long kBudgetStride = 16;
// The count reached the point asked for; the allocation there failed, or
// was one no program can survive failing (see below).
thread_local bool tReached = false;
thread_local bool tFailed = false;
// When set, the call stack of each counted allocation, by its count.
thread_local std::vector<std::size_t>* tRecord = nullptr;
// Frames that tell one allocation's call stack from another's: enough to
// part the places of the libraries that allocate, few enough that the
// same place reached from deeper in a loop or a recursion is one stack.
constexpr int kStackFrames = 12;

// The innermost frames, hashed: each return address as its object's file
// and its offset in it, the same in every process (the sweep's parts,
// processes of their own, share the stacks out by this hash).
std::size_t CallStack() {
    void* frames[kStackFrames + 1];
    const int depth = backtrace(frames, kStackFrames + 1);
    std::size_t hash = 0;
    // The first frame is this function's own.
    for (int i = 1; i < depth; ++i) {
        Dl_info info{};
        std::uintptr_t where = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
            where -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            for (const char* c = info.dli_fname; *c != '\0'; ++c) {
                hash = hash * 31u + static_cast<unsigned char>(*c);
            }
        }
        hash = hash * 1000003u ^ where;
    }
    return hash;
}

// Whether the allocation is made while the crypto library hands memory back
// to its locked pool: that happens in a function that must not throw, so a
// failure there ends any program, whatever it does with its answers.
bool InsideTheLibrarysDeallocation() {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    for (int i = 0; i < depth; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr &&
            std::strstr(info.dli_sname, "Memory_Pool10deallocate") != nullptr) {
            return true;
        }
    }
    return false;
}

void* Allocate(std::size_t size) {
    const long seen = tArmed ? tSeen++ : -1;
    if (tArmed && tRecord != nullptr) {
        tArmed = false;
        tRecord->push_back(CallStack());
        tArmed = true;
    }
    if (tArmed && (tBudget ? seen >= tFailAt && seen < tFailAt + kBudgetWindow && (seen - tFailAt) % kBudgetStride == 0 : seen == tFailAt)) {
        tArmed = false;
        tReached = true;
        tFailed = !InsideTheLibrarysDeallocation();
        tArmed = true;
        if (tFailed) {
            throw std::bad_alloc();
        }
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace kelvard {

namespace {

using secvault_test::TestPki;
namespace crypto_testing = trelk::sec::crypto::testing;

const std::string kVin = "WVWZZZ1JZ3W386752";
// What a check that let the failed allocation out of it counts as.
constexpr int kEscaped = -1;

// The points of a check that part `part` of `parts` fails, of the `end` a
// clean check makes, given the call stack of each (`stacks`, by count): the
// first allocation of each call stack, the stacks shared out among the
// parts by their hash. A later allocation of a stack already tried is the
// same place failing again (the next round of a loop, the next element
// read), which meets the same handler. The counts differ a little between
// processes, so a share by position in the list would leave stacks to no
// part. Points past the record are shared out by their count, as is every
// point with KELVARD_ALLOCATION_EVERY_POINT=1.
std::vector<long> PointsToTry(const std::vector<std::size_t>& stacks, long end, long part, long parts) {
    const char* every = std::getenv("KELVARD_ALLOCATION_EVERY_POINT");
    const bool all = every != nullptr && std::string(every) == "1";
    std::vector<long> points;
    std::unordered_set<std::size_t> seen;
    for (long point = 0; point < end; ++point) {
        if (all || point >= static_cast<long>(stacks.size())) {
            if (point % parts == part) {
                points.push_back(point);
            }
        } else if (seen.insert(stacks[point]).second && static_cast<long>(stacks[point] % parts) == part) {
            points.push_back(point);
        }
    }
    return points;
}

// Arms the allocation count for one run that fails the point given.
void Arm(long point, bool budget = false) {
    tSeen = 0;
    tFailAt = point;
    tBudget = budget;
    tReached = false;
    tFailed = false;
#ifdef KELVARD_TEST_LEAK_CHECK
    // The crypto library leaks what it held when an allocation fails
    // inside it.
    __lsan_disable();
#endif
    tArmed = true;
}

void Disarm() {
    tArmed = false;
    tBudget = false;
#ifdef KELVARD_TEST_LEAK_CHECK
    __lsan_enable();
#endif
}

// The crypto service's calls, seen by the test: which verification of the
// check this is, and, when asked, its own error (kInjectedFailure) to each
// one after the chain's links, which is the root's self-check.
std::atomic<int> gVerifications{0};
std::atomic<bool> gSelfCheckFails{false};
// Where the path check lies among the allocations of a clean check: from
// the last link's verification to the first read of the validity dates.
std::atomic<bool> gMeasuring{false};
std::atomic<long> gPathStart{-1};
std::atomic<long> gPathEnd{-1};
constexpr int kChainLinks = 2;

bool ObserveCall(crypto_testing::Operation operation) {
    if (operation == crypto_testing::Operation::kVerifyCertificate) {
        const int verification = ++gVerifications;
        if (gMeasuring && verification == kChainLinks) {
            gPathStart = tSeen;
        }
        return gSelfCheckFails && verification > kChainLinks;
    }
    if (operation == crypto_testing::Operation::kGetCertificateNotBeforeDate && gMeasuring && gPathEnd < 0) {
        gPathEnd = tSeen;
    }
    return false;
}

// The real client-certificate API, with the allocation count started
// afresh at the first read of each check, so that every check the Hsm
// makes (the first, the one confirming its verdict, the one after a put
// back) meets the failure at the same point of its own.
class EachCheckCountedApi : public trelk::tee::ClientCertInitializerAPI {
public:
    explicit EachCheckCountedApi(std::shared_ptr<ClientCertInitializerAPI> api) : mApi(std::move(api)) {}
    int generate_private_key(std::string keyName) override { return mApi->generate_private_key(keyName); }
    std::vector<unsigned char> generate_csr(std::string commonName, std::string keyName) override {
        return mApi->generate_csr(commonName, keyName);
    }
    std::vector<unsigned char> generate_signature(std::string keyName, std::vector<unsigned char> content,
                                                  std::string algorithmName) override {
        return mApi->generate_signature(keyName, content, algorithmName);
    }
    std::string get_public_key(std::string keyName) override { return mApi->get_public_key(keyName); }
    std::string get_client_cert(std::string certName) override { return mApi->get_client_cert(certName); }
    int set_client_cert_and_move_key(std::string certificateChain, std::string srcKeyName,
                                     std::string destKeyName) override {
        return mApi->set_client_cert_and_move_key(certificateChain, srcKeyName, destKeyName);
    }
    std::string get_root_cert_bundle(std::string trustStoreId) override {
        return mApi->get_root_cert_bundle(trustStoreId);
    }
    std::string get_quarn_vin() override { return mApi->get_quarn_vin(); }
    std::vector<unsigned char> generate_signature(std::string keyName, std::vector<unsigned char> content,
                                                  std::string algorithmName,
                                                  trelk::tee::ReadResult& result) override {
        return mApi->generate_signature(keyName, content, algorithmName, result);
    }
    std::string get_public_key(std::string keyName, trelk::tee::ReadResult& result) override {
        return mApi->get_public_key(keyName, result);
    }
    std::string get_client_cert(std::string certName, trelk::tee::ReadResult& result) override {
        if (certName == trelk::tee::client_cert::kClientKeyName) {
            gVerifications = 0;
            // The same points fail in every check: a second check that
            // met no failure would take back any verdict the first made.
            tSeen = 0;
            if (tRecord != nullptr) {
                tRecord->clear();
            }
        }
        return mApi->get_client_cert(certName, result);
    }
    std::string get_root_cert_bundle(std::string trustStoreId, trelk::tee::ReadResult& result) override {
        return mApi->get_root_cert_bundle(trustStoreId, result);
    }
    int set_aside_client_cert(std::string keyName) override { return mApi->set_aside_client_cert(keyName); }
    int restore_client_cert(std::string keyName) override { return mApi->restore_client_cert(keyName); }
    int restore_client_cert(std::string keyName, bool& putBack) override {
        return mApi->restore_client_cert(keyName, putBack);
    }
    int keep_client_cert(std::string keyName) override { return mApi->keep_client_cert(keyName); }

private:
    std::shared_ptr<ClientCertInitializerAPI> mApi;
};

class InstalledCheckAllocationTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        crypto_testing::SetStorageDirectory(mTemp.Path() + "/secvault");
        crypto_testing::Reset();
        ASSERT_TRUE(crypto_testing::SeedQuarnCertificate("PRODUCT_PKI_ROOT_CERT", TestPki::Get().Pem("root")));
        mApi = trelk::tee::ClientCertInitializerAPI::get_instance();
        mHsm = std::make_unique<Hsm>(std::make_shared<EachCheckCountedApi>(mApi),
                                     X509ValidatorIf::CreateX509Validator());
        gSelfCheckFails = false;
        crypto_testing::ObserveCalls(ObserveCall);
        ClearLog();
    }
    // A working pair installed and found valid; its chain.
    std::string InstallWorkingPair() {
        const auto csr = mHsm->GenerateCsr(kVin);
        EXPECT_FALSE(csr.empty());
        const std::string chain = TestPki::Get().SignCsr(std::string(csr.begin(), csr.end()));
        EXPECT_FALSE(mHsm->StoreFalkCertificateToTrustStore(chain));
        EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid);
        return chain;
    }
    // What the state machine does with the check's answer, and then what
    // the vehicle holds: the working pair installed, or set aside and put
    // back by the next check, which nothing fails. Empty when it holds it.
    std::string AfterTheCheck(int status, const std::string& chain) {
        if (status != kEscaped && IsFalkDeleteRequired(status)) {
            mHsm->SetFalkCertificateAside();
        }
        if (mApi->get_client_cert("Falk") == chain) {
            return {};
        }
        const StatusCode again = mHsm->CheckTrustStoreFalkValidity(kVin);
        if (again != kStatusValid || mApi->get_client_cert("Falk") != chain) {
            return "gave status " + std::to_string(status) + ", the next check " + std::to_string(again) +
                   (mApi->get_client_cert("Falk") == chain ? "" : ", the working pair is gone");
        }
        ++mPutBack;
        return {};
    }
    // A check of the installed pair run with the allocations armed.
    int ArmedCheck() {
        int status = kEscaped;
        try {
            status = mHsm->CheckTrustStoreFalkValidity(kVin);
        } catch (const std::bad_alloc&) {
        }
        return status;
    }
    // How many allocations a check makes in which nothing fails, counted
    // from its first read, the largest of a few; the last one's call stack
    // of each allocation, into `stacks` when given.
    long CleanCount(std::vector<std::size_t>* stacks = nullptr) {
        long count = 0;
        gPathStart = -1;
        gPathEnd = -1;
        constexpr int kChecks = 3;
        for (int i = 0; i < kChecks; ++i) {
            gMeasuring = i == 0;
            Arm(-1);
            tRecord = i == kChecks - 1 ? stacks : nullptr;
            EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid);
            tRecord = nullptr;
            count = std::max(count, tSeen);
            Disarm();
        }
        gMeasuring = false;
        EXPECT_LT(gPathStart, gPathEnd);
        return count;
    }

    long mPutBack = 0;
    void TearDown() override {
        crypto_testing::Reset();
        LoggedTest::TearDown();
    }

    lumo_test::TempDirectory mTemp{"hsm-allocation"};
    std::shared_ptr<trelk::tee::ClientCertInitializerAPI> mApi;
    std::unique_ptr<Hsm> mHsm;
};

// The sweep comes in kParts parts (see PointsToTry): each is a case of its
// own, so that the test shards run them side by side rather than one after
// the other.
constexpr long kParts = 4;

class InstalledCheckAllocationSweep : public InstalledCheckAllocationTest,
                                      public ::testing::WithParamInterface<long> {};

// Whichever allocation fails, once in every check, the check is no
// verdict, and the vehicle keeps its working pair: installed, or set aside
// by a verdict and put back by the next check. Every part sweeps up to the
// count of a clean check of its own process, and passes over a point its
// run does not reach.
TEST_P(InstalledCheckAllocationSweep, SameAllocationFailingInEveryCheckLeavesTheWorkingPair) {
    const std::string chain = InstallWorkingPair();
    std::vector<std::size_t> stacks;
    const long end = CleanCount(&stacks);
    const std::vector<long> points = PointsToTry(stacks, end, GetParam(), kParts);

    std::map<int, long> statuses;
    long unconfirmed = 0;
    long skipped = 0;
    long unreached = 0;
    long tried = 0;
    long selfChecked = 0;
    std::map<int, long> selfCheckStatuses;
    for (const long point : points) {
        ++tried;
        ClearLog();
        Arm(point);
        const int status = ArmedCheck();
        Disarm();
        if (!tReached) {
            ++unreached;
            ASSERT_EQ(status, kStatusValid) << point;
            continue;
        }
        if (!tFailed) {
            ++skipped;
            continue;
        }
        ++statuses[status];
        unconfirmed += CountContaining("a second check did not confirm status");
        if (status != kEscaped && IsFalkDeleteRequired(status)) {
            // A machine error taken for a verdict starts a registration
            // (the set-aside pair survives it, checked below): the lines
            // say which path of the libraries took it.
            ADD_FAILURE() << "allocation " << point << " gave status " << status;
            for (const auto& line : Lines()) {
                if (line.text.find("failed") != std::string::npos) {
                    std::printf("  %s\n", line.text.c_str());
                }
            }
        }
        const std::string lost = AfterTheCheck(status, chain);
        ASSERT_EQ(lost, "") << "allocation " << point;
        // Within the path check, once more with the crypto service
        // answering its own error to the root's self-check.
        if (point >= gPathStart && point <= gPathEnd) {
            ++selfChecked;
            gSelfCheckFails = true;
            Arm(point);
            const int failed = ArmedCheck();
            Disarm();
            gSelfCheckFails = false;
            ++selfCheckStatuses[failed];
            // The service's own error is never what makes a verdict.
            if (failed != kEscaped && IsFalkDeleteRequired(failed)) {
                ASSERT_TRUE(status != kEscaped && IsFalkDeleteRequired(status))
                    << "allocation " << point << ": the root's self-check answering an error gave status " << failed;
            }
            const std::string lostToo = AfterTheCheck(failed, chain);
            ASSERT_EQ(lostToo, "") << "allocation " << point << ", the root's self-check answering an error";
        }
    }
    std::string figure;
    for (const auto& entry : statuses) {
        figure += " status " + std::to_string(entry.first) + ": " + std::to_string(entry.second);
    }
    // The figure, for the long run's reader: how each point ended, how many
    // verdicts only the second check took back, and how many pairs a
    // verdict set aside and the next check put back.
    std::string selfCheckFigure;
    for (const auto& entry : selfCheckStatuses) {
        selfCheckFigure += " status " + std::to_string(entry.first) + ": " + std::to_string(entry.second);
    }
    std::printf("allocation points: %ld, part %ld of %ld tried %ld, the first of each call stack of its share (%ld "
                "in the library's deallocation, not failed; %ld not reached);%s; unconfirmed verdicts: %ld; in the "
                "path check [%ld, %ld] with the root's self-check answering an error: %ld,%s; set aside and put "
                "back: %ld\n",
                end, GetParam() + 1, kParts, tried, skipped, unreached, figure.c_str(), unconfirmed,
                gPathStart.load(), gPathEnd.load(), selfChecked, selfCheckFigure.c_str(), mPutBack);
    EXPECT_GT(end, 100);
}

// A memory budget: a window of the check's allocations past it fails,
// several budgets across the check. No failure makes a verdict, and the
// working pair stays the vehicle's.
TEST_P(InstalledCheckAllocationSweep, WindowOfAllocationsPastABudgetFailingLeavesTheWorkingPair) {
    const std::string chain = InstallWorkingPair();
    const long end = CleanCount();
    constexpr long kBudgets = 24;
    std::map<int, long> statuses;
    long runs = 0;
    for (long k = GetParam(); k < kBudgets; k += kParts) {
        ++runs;
        const long budget = end * k / kBudgets;
        ClearLog();
        Arm(budget, true);
        const int status = ArmedCheck();
        Disarm();
        ++statuses[status];
        if (tFailed && status != kEscaped && IsFalkDeleteRequired(status)) {
            ADD_FAILURE() << "budget " << budget << " gave status " << status;
        }
        const std::string lost = AfterTheCheck(status, chain);
        ASSERT_EQ(lost, "") << "budget " << budget;
    }
    // Some budgets let the check go on past their window to an answer.
    EXPECT_LT(statuses[kEscaped], runs);
    std::string figure;
    for (const auto& entry : statuses) {
        figure += " status " + std::to_string(entry.first) + ": " + std::to_string(entry.second);
    }
    std::printf("budgets of %ld allocations, part %ld of %ld:%s; set aside and put back: %ld\n", end,
                GetParam() + 1, kParts, figure.c_str(), mPutBack);
}

INSTANTIATE_TEST_SUITE_P(Parts, InstalledCheckAllocationSweep, ::testing::Range(0L, kParts));

// The key pair moves of the crypto service, one case each, with every
// allocation from the first move of the call to its end failing in turn.
enum MoveStage { kSettingAside, kPuttingBack, kInstallingOver, kReplacingSetAside };

// The point a child fails, counted from the start of the first move.
long gMovePoint = -1;

class MoveAllocationSweep : public InstalledCheckAllocationTest, public ::testing::WithParamInterface<MoveStage> {
protected:
    // A chain issued for a new pending pair.
    std::string PendingChain() {
        const auto csr = mHsm->GenerateCsr(kVin);
        EXPECT_FALSE(csr.empty());
        return TestPki::Get().SignCsr(std::string(csr.begin(), csr.end()));
    }
    // The call of the stage that moves a pair, in a child process that
    // ends right after it, as a crash there would, with the allocations
    // armed at the start of its first move to fail the point given. 0: the
    // point failed; 1: the call ended before it; 2: it was one no program
    // survives failing.
    int ArmedMoveInAChild(long point, const std::string& newChain) {
#ifdef KELVARD_TEST_LEAK_CHECK
        // Memory this process freed waits in the sanitizer's quarantine and
        // caches: handed back first, it is not mapped into each child, whose
        // fork and exit then cost less processor time. What the child runs
        // and what it leaves on disk stay the same.
        __sanitizer_purge_allocator();
#endif
        const pid_t child = fork();
        if (child == 0) {
            gMovePoint = point;
            crypto_testing::ObserveCalls([](crypto_testing::Operation operation) {
                if (operation == crypto_testing::Operation::kMoveKeyPair && !tArmed) {
                    Arm(gMovePoint);
                }
                return false;
            });
            try {
                switch (GetParam()) {
                    case kSettingAside:
                        mApi->set_aside_client_cert("Falk");
                        break;
                    case kPuttingBack:
                        mApi->restore_client_cert("Falk");
                        break;
                    case kInstallingOver:
                    case kReplacingSetAside:
                        mApi->set_client_cert_and_move_key(newChain, "Falk_CSR", "Falk");
                        break;
                }
            } catch (const std::bad_alloc&) {
            }
            Disarm();
            _exit(!tReached ? 1 : tFailed ? 0 : 2);
        }
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << point;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Whichever allocation fails while a verdict sets the working pair aside,
// while a check puts it back, or while a new pair is installed over the
// installed one or over a pair a false verdict set aside (a failure that
// escapes the crypto service ends the process there): the next start and
// check give back a whole working pair, the old one or the new one, and
// never a verdict on the good pair.
TEST_P(MoveAllocationSweep, AllocationFailingDuringAMoveLeavesAWholeWorkingPairAfterStartAndCheck) {
    const MoveStage stage = GetParam();
    const std::string oldChain = InstallWorkingPair();
    if (stage == kPuttingBack || stage == kReplacingSetAside) {
        ASSERT_FALSE(mHsm->SetFalkCertificateAside());
    }
    const std::string newChain =
        stage == kInstallingOver || stage == kReplacingSetAside ? PendingChain() : std::string();
    // Each point starts from the same store.
    const std::string store = mTemp.Path() + "/secvault/stores/Falk";
    const std::string arranged = mTemp.Path() + "/arranged";
    std::filesystem::copy(store, arranged, std::filesystem::copy_options::recursive);
    long failed = 0;
    long point = 0;
    for (;; ++point) {
        std::filesystem::remove_all(store);
        std::filesystem::copy(arranged, store, std::filesystem::copy_options::recursive);
        crypto_testing::Reset();
        const int ended = ArmedMoveInAChild(point, newChain);
        if (ended == 1) {
            break;
        }
        ASSERT_NE(ended, -1) << point;
        failed += ended == 0 ? 1 : 0;
        ClearLog();
        Hsm restarted(std::make_shared<trelk::tee::impl::ClientCertInitializerAPIImpl>(),
                      X509ValidatorIf::CreateX509Validator());
        ASSERT_EQ(restarted.CheckTrustStoreFalkValidity(kVin), kStatusValid) << "allocation " << point;
        const std::string installed = mApi->get_client_cert("Falk");
        ASSERT_TRUE(installed == oldChain || (!newChain.empty() && installed == newChain)) << "allocation " << point;
    }
    std::printf("move stage %d: %ld allocation points from the first move, %ld failed\n", static_cast<int>(stage),
                point, failed);
    EXPECT_GT(failed, 20);
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveAllocationSweep,
                         ::testing::Values(kSettingAside, kPuttingBack, kInstallingOver, kReplacingSetAside));

}  // namespace
}  // namespace kelvard
