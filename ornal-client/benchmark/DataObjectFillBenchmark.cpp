// What filling the generated service management objects costs, beside the
// bare Poco JSON parse of the same text.
//
// For lists of 1, 100 and 1,000 elements of "httpOperationTypes" (every field
// set) and of "transactionTypes" (nested elements and lists), as a
// subscription delivers them (one JSON array), it measures:
//   project:  parse the text with the Tolm JSON layer and build one data
//             object per element (what a typed resource callback gets);
//   baseline: Poco::JSON::Parser on the same text, nothing more.
// Each line gives elements filled per second and heap allocations per
// element for both, and the ratio of their rates.
//
//   build/<dir>/ornal-client/hollen_fill_benchmark [seconds per case]
//
// Build it without sanitizers for figures worth comparing; allocations are
// counted by this program's own operator new.

#include "TolmDataObjects_TOLM/Servicemanagement.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/JsonFactory.h"

#include <Poco/JSON/Parser.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace {

std::atomic<unsigned long> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

using tolmobjects_TOLM::ServicemanagementService;

std::string httpElement(int i) {
    const std::string id = "http" + std::to_string(i);
    return R"({"id":")" + id + R"(","name":"Operation )" + std::to_string(i) +
           R"(","uri":"/servicemanagement/httpOperationTypes/)" + id +
           R"(","allowedTargetHostsAndPorts":["a.example:443","b.example:8443"],"authorizationLevel":"personalised",)"
           R"("requiredScopeOfAccessToken":"scope-a scope-b","tlsClientKeyIdType":"clientKeyIdFalk",)"
           R"("tlsServerCertificateRevocationCheck":true,"tlsServerHpkpHash":["hash1","hash2"],)"
           R"("tlsServerTimeTrustLevel":"authentic","tlsServerTruststoreId":"store-1",)"
           R"("uniformResourceLocator":"https://a.example/path","vehicleIntegrationTlsMode":"vehicleIntegrationTlsModeMutual"})";
}

std::string transactionElement(int i) {
    const std::string id = "tt" + std::to_string(i);
    return R"({"id":")" + id + R"(","name":"Transaction )" + std::to_string(i) +
           R"(","uri":"/servicemanagement/transactionTypes/)" + id +
           R"(","attachedOperations":[{"id":"op1","name":"Op 1","uri":"/servicemanagement/httpOperationTypes/op1"},)"
           R"({"id":"op2","name":"Op 2"}],)"
           R"("connectionState":{"id":"c1","name":"State","connectionState":"connectionStateConnected"},)"
           R"("privacyGroups":["trackingData","personalData"],)"
           R"("transactionActivationType":{"id":"a1","name":"Activation","disabledReason":["privacyConflict","blockedByVennik"],"userid":"user-1"}})";
}

std::string list(int count, std::string (*element)(int)) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        text += (i == 0 ? "" : ",") + element(i);
    }
    return text + "]";
}

struct Figures {
    double elementsPerSecond;
    double allocationsPerElement;
};

Figures measure(int count, double seconds, const std::function<void()>& once) {
    once();  // warm-up
    using Clock = std::chrono::steady_clock;
    unsigned long rounds = 0;
    const unsigned long allocationsBefore = g_allocations.load();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    do {
        once();
        ++rounds;
    } while (Clock::now() < end);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double elements = static_cast<double>(rounds) * count;
    return {elements / elapsed, static_cast<double>(g_allocations.load() - allocationsBefore) / elements};
}

template <typename T>
void run(const char* resource, int count, std::string (*element)(int), double seconds) {
    const std::string text = list(count, element);
    std::size_t filled = 0;
    const Figures project = measure(count, seconds, [&] {
        auto array = tolmutil::JsonFactory::createJsonParser()->parse(text)->getArray();
        for (unsigned long i = 0; i < array->size(); ++i) {
            T object(array->getObject(i));
            filled += object.getId().isSet() ? 1 : 0;
        }
    });
    const Figures baseline = measure(count, seconds, [&] {
        Poco::JSON::Parser parser;
        auto value = parser.parse(text);
        filled += value.isEmpty() ? 0 : 1;
    });
    std::printf("%-19s %5d elements: project %10.0f fills/s %6.1f allocs/element | baseline Poco parse %10.0f "
                "elements/s %6.1f allocs/element | ratio %.2f\n",
                resource, count, project.elementsPerSecond, project.allocationsPerElement,
                baseline.elementsPerSecond, baseline.allocationsPerElement,
                project.elementsPerSecond / baseline.elementsPerSecond);
    if (filled == 0) {
        std::puts("nothing filled");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    for (int count : {1, 100, 1000}) {
        run<ServicemanagementService::HttpOperationType>("httpOperationTypes", count, httpElement, seconds);
    }
    for (int count : {1, 100, 1000}) {
        run<ServicemanagementService::TransactionType>("transactionTypes", count, transactionElement, seconds);
    }
    return 0;
}
