// Figures of the backend fetcher: the round trip of one token through the
// connector, the SOCKS daemon simulator's tunnel and the token endpoint of the
// HTTP backend simulator; the renewal of 1k and 10k cached OIDs whose tokens
// are due, from the expiry check to every new token in the cache; and the
// in-process part of that renewal (finding the due scopes and queueing them).
//
// Needs the daemons' fixed paths, so it runs in sim/sandbox; started outside,
// it starts itself there.

#include "sarvind/TokenCacheIf.h"
#include "sarvind/backend/BackendRequestHandlerFsmIf.h"
#include "sarvind/backend/TokenRequestQueue.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "sarvind/backend/BackendTestSupport.h"

#include "lumo_logging/LUMOLogging.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sarvind::TokenCacheIf;
using sarvind::backend::TokenFetcherConfig;

// The daemons, the backend and a started fetcher, shared by the benchmarks.
class Road {
public:
    Road() {
        TokenFetcherConfig config;
        config.socksOid = sarvind_test::SimulatedBackendRoad::kBackendOid;
        config.connectionStateTid = "tt.backend";
        config.tokenRenewalHorizon = 420;
        config.expiryCheckPeriodMs = 3600000;
        config.retryDelay = 3000;
        config.secondRetryDelay = 3000;
        config.retryCount = 3;
        config.secondRetryCount = 3;
        mFetcher = sarvind::backend::BackendRequestHandlerFsmIf::Create();
        mDispatcher.Run([&] { mFetcher->StartFsm(mDispatcher.Dispatcher(), config, mCache); });
        // Ready once a request is accepted.
        lumo_test::WaitFor([&] { return mFetcher->HandleBackendRequestList({"warm.up"}).mCode == 0; }, 20s);
        mCache.WaitCalls(1);
    }
    ~Road() {
        mDispatcher.Run([&] { mFetcher->StopFsm(); });
        mDispatcher.Stop();
    }

    sarvind_test::SimulatedBackendRoad mSims;
    sarvind_test::RecordingCache mCache;
    sarvind_test::DispatcherThread mDispatcher;
    std::shared_ptr<sarvind::backend::BackendRequestHandlerFsmIf> mFetcher;
};

Road& TheRoad() {
    static Road road;
    return road;
}

void BM_TokenRoundTrip(benchmark::State& state) {
    Road& road = TheRoad();
    std::size_t calls = road.mCache.Calls().size();
    long n = 0;
    for (auto _ : state) {
        road.mFetcher->HandleBackendRequestList({"round.trip." + std::to_string(n++)});
        if (!road.mCache.WaitCalls(++calls)) {
            state.SkipWithError("no answer from the backend");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Every subscribed OID holds a token inside the horizon; one expiry check
// asks for all of them and the renewal ends when the last new token is in.
void BM_RenewCachedOids(benchmark::State& state) {
    Road& road = TheRoad();
    const int count = static_cast<int>(state.range(0));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto cache = TokenCacheIf::Create(300);
        const std::string prefix = "renew." + std::to_string(round++) + ".";
        for (int i = 0; i < count; ++i) {
            const std::string oid = prefix + std::to_string(i);
            cache->AddOid(oid, "scope." + oid, sarvind::kTokenAuthVehicle);
            cache->UpdateSubscription(oid, true);
            cache->SetValidToken("scope." + oid, sarvind::kTokenAuthVehicle, "old", 60);
        }
        std::size_t calls = road.mCache.Calls().size();
        state.ResumeTiming();
        const auto due = cache->GetExpiringScopes(sarvind::kTokenAuthVehicle);
        road.mFetcher->HandleBackendRequestList(due);
        if (!road.mCache.WaitCalls(calls + due.size(), 600s)) {
            state.SkipWithError("renewal incomplete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RenewCachedOids)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The in-process part of a renewal: finding the due scopes among the cached
// OIDs and queueing them without duplicates.
void BM_FindAndQueueDueScopes(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto cache = TokenCacheIf::Create(300);
    for (int i = 0; i < count; ++i) {
        const std::string oid = "oid." + std::to_string(i);
        cache->AddOid(oid, "scope." + oid, sarvind::kTokenAuthVehicle);
        cache->UpdateSubscription(oid, true);
    }
    for (auto _ : state) {
        sarvind::backend::TokenRequestQueue queue;
        for (const auto& scope : cache->GetExpiringScopes(sarvind::kTokenAuthVehicle)) {
            sarvind::backend::TokenRequest request{sarvind::backend::TokenRequest::kClientCredentials, scope, "", ""};
            if (!queue.Contains(request)) {
                queue.Push(std::move(request));
            }
        }
        benchmark::DoNotOptimize(queue.Size());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FindAndQueueDueScopes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!lumo_test::InSandbox()) {
        std::vector<char*> args{const_cast<char*>(LUMO_SIM_DIR "/sandbox")};
        std::string self = "/proc/self/exe";
        char path[4096];
        const ssize_t length = readlink(self.c_str(), path, sizeof(path) - 1);
        if (length <= 0) {
            return 1;
        }
        path[length] = '\0';
        args.push_back(path);
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        return 1;
    }
    // Only errors reach the log, so that logging does not dominate the figures.
    lumo_logging::LUMOLogging::InitLogging("SVND", lumo_logging::ELUMOLogLevel::kError);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
