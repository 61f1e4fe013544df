// The check of the installed certificate with an allocation failing at
// each point of it, over the real client-certificate API, validator and
// crypto service stand-in. The operators new of this program count the
// allocations of the test's thread and fail the one asked for: a sweep
// over every point the check allocates at, one run each.

#include "kelvard/CertificateDecisions.h"
#include "kelvard/Hsm.h"

#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define KELVARD_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARD_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef KELVARD_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

namespace {

// Only the thread that armed it counts: the logging's own threads
// allocate at their own pace.
thread_local bool tArmed = false;
thread_local long tSeen = 0;
thread_local long tFailAt = -1;
// The count reached the point asked for; the allocation there failed, or
// was one no program can survive failing (see below).
thread_local bool tReached = false;
thread_local bool tFailed = false;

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
    if (tArmed && tSeen++ == tFailAt) {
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

class InstalledCheckAllocationTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        crypto_testing::SetStorageDirectory(mTemp.Path() + "/secvault");
        crypto_testing::Reset();
        ASSERT_TRUE(crypto_testing::SeedQuarnCertificate("PRODUCT_PKI_ROOT_CERT", TestPki::Get().Pem("root")));
        mApi = trelk::tee::ClientCertInitializerAPI::get_instance();
        mHsm = std::make_unique<Hsm>();
        ClearLog();
    }
    void TearDown() override {
        crypto_testing::Reset();
        LoggedTest::TearDown();
    }

    lumo_test::TempDirectory mTemp{"hsm-allocation"};
    std::shared_ptr<trelk::tee::ClientCertInitializerAPI> mApi;
    std::unique_ptr<Hsm> mHsm;
};

// Every n-th allocation point is tried (KELVARD_ALLOCATION_STRIDE; 1, the
// default, sweeps them all).
long SweepStride(long byDefault) {
    const char* stride = std::getenv("KELVARD_ALLOCATION_STRIDE");
    const long n = stride != nullptr ? std::atol(stride) : byDefault;
    return n > 0 ? n : 1;
}

// Arms the allocation count for one run that fails the point given.
void Arm(long point) {
    tSeen = 0;
    tFailAt = point;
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
#ifdef KELVARD_TEST_LEAK_CHECK
    __lsan_enable();
#endif
}

// The sweep comes in kParts interleaved parts (part k tries the points k,
// k + kParts, ... in strides): each is a case of its own, so that the test
// shards run them side by side rather than one after the other.
constexpr long kParts = 4;

class InstalledCheckAllocationSweep : public InstalledCheckAllocationTest,
                                      public ::testing::WithParamInterface<long> {};

// Whichever allocation fails, the check is no verdict that deletes: what
// the state machine does with a deleting verdict is done here, and the
// installed pair is still there after every point.
TEST_P(InstalledCheckAllocationSweep, AllocationFailingAtAnyPointOfTheCheckKeepsTheInstalledPair) {
    const auto csr = mHsm->GenerateCsr(kVin);
    ASSERT_FALSE(csr.empty());
    const std::string chain = TestPki::Get().SignCsr(std::string(csr.begin(), csr.end()));
    ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(chain));
    ASSERT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid);

    std::map<int, long> statuses;
    long unconfirmed = 0;
    long skipped = 0;
    const long stride = SweepStride(1);
    long point = GetParam() * stride;
    long tried = 0;
    for (;; point += kParts * stride) {
        ++tried;
        ClearLog();
        Arm(point);
        int status = kEscaped;
        try {
            status = mHsm->CheckTrustStoreFalkValidity(kVin);
        } catch (const std::bad_alloc&) {
        }
        Disarm();
        if (!tReached) {
            ASSERT_EQ(status, kStatusValid) << point;
            break;
        }
        if (!tFailed) {
            ++skipped;
            continue;
        }
        ++statuses[status];
        unconfirmed += CountContaining("a second check did not confirm status");
        if (status != kEscaped && IsFalkDeleteRequired(status)) {
            mHsm->DeleteFalkCertificateFromTrustStore();
        }
        ASSERT_EQ(mApi->get_client_cert("Falk"), chain) << "allocation " << point << " gave status " << status;
    }
    std::string figure;
    for (const auto& entry : statuses) {
        figure += " status " + std::to_string(entry.first) + ": " + std::to_string(entry.second);
    }
    // The figure, for the long run's reader: how each point ended, and how
    // many verdicts only the second check took back.
    std::printf("allocation points: %ld, part %ld of %ld tried %ld (%ld in the library's deallocation, not failed);%s; "
                "unconfirmed verdicts: %ld\n",
                point, GetParam() + 1, kParts, tried, skipped, figure.c_str(), unconfirmed);
    EXPECT_GT(point, 100);
}

INSTANTIATE_TEST_SUITE_P(Parts, InstalledCheckAllocationSweep, ::testing::Range(0L, kParts));

}  // namespace
}  // namespace kelvard
