/*
 * Finds the identification data service through ara::com, subscribes to its event and keeps the
 * latest received values as strings for the getters. Control runs from Start to OnFindService,
 * which builds the proxy, then for each event to HandleDiagnosticEvent and GetData, which pass the
 * record fields on to be stored. One mutex guards the proxy and the search handle, another the
 * stored strings, so getters don't wait for proxy work. Where both are needed, the proxy mutex is
 * taken first. Stored values outlive the service: losing it drops the proxy only.
 */
#include "trelk/tee/DiagnosticInfoServices.h"

#include "lumo_logging/LUMOLogging.h"

#include <cstdio>

namespace trelk {
namespace tee {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr std::size_t kCacheSize = 20;
const auto kCacheUpdatePolicy = static_cast<ara::com::EventCacheUpdatePolicy>(1);

// Copies byte for byte, with no trimming and no stop at a zero byte; an empty vector gives an
// empty string.
std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::shared_ptr<DiagnosticInfoServicesIf> DiagnosticInfoServicesIf::Create() {
    return std::make_shared<DiagnosticInfoServices>();
}

// The proxy must still exist for Unsubscribe, so it is released last. Callbacks hold only weak
// pointers, whose lock() fails once destruction has begun.
DiagnosticInfoServices::~DiagnosticInfoServices() {
    std::lock_guard<std::mutex> lock(mProxyMutex);
    if (mProxy) {
        mProxy->identificationData.Unsubscribe();
    }
    if (mFindServiceHandle) {
        Proxy::StopFindService(*mFindServiceHandle);
    }
    mProxy.reset();
}

// Does nothing while a proxy exists. Called again before a service was found, it replaces the
// running search, so at most one search handle is held.
void DiagnosticInfoServices::Start() {
    std::lock_guard<std::mutex> lock(mProxyMutex);
    if (mProxy) {
        return;
    }
    LUMOLogging::LogInfo("DiagnosticInfoServices::Start");
    if (mFindServiceHandle) {
        Proxy::StopFindService(*mFindServiceHandle);
    }
    // The object must be owned by a shared_ptr, as Create arranges; otherwise this pointer is
    // empty and the callbacks do nothing.
    std::weak_ptr<DiagnosticInfoServices> self = weak_from_this();
    mFindServiceHandle = Proxy::StartFindService(
        [self](ara::com::ServiceHandleContainer<Proxy::HandleType> handles) {
            if (auto client = self.lock()) {
                client->OnFindService(std::move(handles));
            }
        },
        ara::com::InstanceIdentifier::Any);
}

// An empty container means the service is gone. The search keeps running, so a later call with
// handles builds a new proxy and subscribes afresh. An existing proxy is kept, and of several
// handles the first is used.
void DiagnosticInfoServices::OnFindService(ara::com::ServiceHandleContainer<Proxy::HandleType> handles) {
    std::lock_guard<std::mutex> lock(mProxyMutex);
    if (handles.empty()) {
        mProxy.reset();
        LUMOLogging::LogInfo("DiagnosticInfoServices service stopped");
        return;
    }
    LUMOLogging::LogInfo("DiagnosticInfoService service found");
    if (mProxy) {
        return;
    }
    LUMOLogging::LogInfo("Subscribing to DiagnosticInfo");
    mProxy = std::make_unique<Proxy>(handles.front());
    std::weak_ptr<DiagnosticInfoServices> self = weak_from_this();
    // Set before Subscribe so that the first samples already find a handler.
    mProxy->identificationData.SetReceiveHandler([self] {
        if (auto client = self.lock()) {
            client->HandleDiagnosticEvent();
        }
    });
    mProxy->identificationData.Subscribe(kCacheUpdatePolicy, kCacheSize);
    LUMOLogging::LogInfo("DiagnosticInfoServices::Subscribed to events");
}

void DiagnosticInfoServices::HandleDiagnosticEvent() {
    bool updated = false;
    {
        // This scope must end before GetData, which locks the same non-recursive mutex. The proxy
        // may vanish in between, so GetData checks it again.
        std::lock_guard<std::mutex> lock(mProxyMutex);
        if (!mProxy) {
            return;
        }
        updated = mProxy->identificationData.Update();
    }
    LUMOLogging::LogInfo(LUMOLogEntry("DiagnosticInfoProxy::HandleDiagnosticEvent updated: ") << (updated ? "1" : "0"));
    if (updated) {
        GetData();
    }
}

void DiagnosticInfoServices::GetData() {
    std::lock_guard<std::mutex> lock(mProxyMutex);
    if (!mProxy) {
        return;
    }
    LUMOLogging::LogInfo("DiagnosticInfoProxy::GetData");
    // Samples and records are applied in order, so a later one overwrites an earlier one. A field
    // absent from a record leaves its stored value unchanged.
    for (const auto& sample : mProxy->identificationData.GetCachedSamples()) {
        LUMOLogging::LogInfo(LUMOLogEntry("DiagnosticInfoProxy::GetData vector elements: ")
                             << static_cast<unsigned int>(sample->size()));
        for (const auto& record : *sample) {
            LUMOLogging::LogInfo("Get data from entry");
            if (record.diagnosticAddress) {
                char text[8];
                // Pads to at least four uppercase hex digits: 0x1A becomes "001A".
                std::snprintf(text, sizeof(text), "%04X", static_cast<unsigned int>(*record.diagnosticAddress));
                {
                    std::lock_guard<std::mutex> values(mValuesMutex);
                    mDiagnosticAddress = text;
                }
                // The control unit's identification data: debug level only.
                LUMOLogging::LogDebug(LUMOLogEntry("Received diagnosticAddress: '") << text << "' stored");
            }
            if (record.softwareVersion) {
                SetEcuSwVersion(Text(*record.softwareVersion));
            }
            if (record.hardwareVersion) {
                SetEcuHwVersion(Text(*record.hardwareVersion));
            }
            if (record.partNumber) {
                SetEcuPartNumber(Text(*record.partNumber));
            }
        }
    }
    // Runs after the loop because the loop still reads the cached samples.
    mProxy->identificationData.Cleanup();
}

// Stores the value unless it equals the placeholder exactly. For swVersion "----" keeps the old
// string, while "---" or an empty string would be stored.
void DiagnosticInfoServices::SetValue(std::string& stored, std::string value, const char* name,
                                      const char* placeholder) {
    std::string current;
    bool skipped = false;
    {
        std::lock_guard<std::mutex> lock(mValuesMutex);
        skipped = value == placeholder;
        if (skipped) {
            // Copied under the lock so that the logging below can run without it.
            current = stored;
        } else {
            stored = value;
        }
    }
    // The control unit's identification data: debug level only.
    if (skipped) {
        LUMOLogging::LogDebug(LUMOLogEntry("Received ") << name << ": '" << value
                                                        << "' is unknown and storing skipped, current " << name
                                                        << ": '" << current << "'");
    } else {
        LUMOLogging::LogDebug(LUMOLogEntry("Received ") << name << ": '" << value << "' stored");
    }
}

void DiagnosticInfoServices::SetEcuSwVersion(std::string version) {
    SetValue(mSwVersion, std::move(version), "swVersion", "----");
}

void DiagnosticInfoServices::SetEcuHwVersion(std::string version) {
    SetValue(mHwVersion, std::move(version), "hwVersion", "---");
}

void DiagnosticInfoServices::SetEcuPartNumber(std::string partNumber) {
    SetValue(mPartNumber, std::move(partNumber), "partNumber", "-----------");
}

// Like the other getters, returns a copy made under the lock, which later events can't change.
std::string DiagnosticInfoServices::GetEcuPartNumber() {
    std::lock_guard<std::mutex> lock(mValuesMutex);
    return mPartNumber;
}

std::string DiagnosticInfoServices::GetEcuDiagnosticAddress() {
    std::lock_guard<std::mutex> lock(mValuesMutex);
    return mDiagnosticAddress;
}

std::string DiagnosticInfoServices::GetEcuSwVersion() {
    std::lock_guard<std::mutex> lock(mValuesMutex);
    return mSwVersion;
}

std::string DiagnosticInfoServices::GetEcuHwVersion() {
    std::lock_guard<std::mutex> lock(mValuesMutex);
    return mHwVersion;
}

}  // namespace tee
}  // namespace trelk
