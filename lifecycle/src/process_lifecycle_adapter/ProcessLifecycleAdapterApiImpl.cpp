#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiImpl.h"

#include "ini_file_reader/IniFileReader.h"
#include "lumo_logging/LUMOLogging.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace process_lifecycle_adapter {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

const char* const kInstanceId = "instance-id";

// Signed decimal 32-bit number as the C library reads it: leading blanks and
// a sign allowed, stops at the first non-digit. False when there is no
// number, or one outside the signed 32-bit range.
bool ToInt32(const std::string& text, std::int64_t& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    // Text after the digits makes it no number: "12abc" is not 12.
    if (end == begin || *end != '\0' || errno == ERANGE || parsed < std::numeric_limits<std::int32_t>::min() ||
        parsed > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    value = parsed;
    return true;
}

const char* StateName(ProcessState state) {
    switch (state) {
    case ProcessState::kOn:
        return "kOn";
    case ProcessState::kPrepSD:
        return "kPrepSD";
    }
    return nullptr;
}

}  // namespace

ProcessLifecycleAdapterApiImpl::~ProcessLifecycleAdapterApiImpl() {
    // The client's thread calls into this object: it goes first, destroyed
    // outside the lock, so that a confirmation made meanwhile finds no
    // client instead of waiting for its own thread. The health-management
    // objects refer to their client: they go before it.
    std::unique_ptr<ara::stm::ComponentClient> componentClient;
    {
        std::lock_guard<std::mutex> lock(mComponentClientMutex);
        componentClient = std::move(mComponentClient);
    }
    componentClient.reset();
    mHealthChannel.reset();
    mSupervisionEntity.reset();
    mPhmClient.reset();
}

void ProcessLifecycleAdapterApiImpl::Initialize(std::string const& component) {
    LUMOLogging::LogInfo("ProcessLifecycleAdapterApiImpl::Initialize, ReportApplicationState kRunning");
    if (mApplicationClient.ReportApplicationState(ara::exec::ApplicationState::kRunning) != 0) {
        LUMOLogging::LogError("ReportApplicationState to kRunning failed.");
    }
    mComponentName = component;
    mConfigurationValid = ReadConfiguration(mComponentName);
}

void ProcessLifecycleAdapterApiImpl::Initialize(std::string const& component,
                                                ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    ProcessLifecycleAdapterApiIf& self = *this;
    self.Initialize(component);
    mStateCallback = stateCallback;
    // Declared first, so that an earlier client, swapped into it, ends last,
    // outside the lock.
    std::unique_ptr<ara::stm::ComponentClient> created;
    {
        std::lock_guard<std::mutex> lock(mComponentClientMutex);
        mCreatingComponentClient = true;
    }
    // Confirmations wait while the client is being made. The creation ends
    // on every way out of here, an exception of any kind included, or they
    // would wait for good.
    class CreationEnd {
    public:
        explicit CreationEnd(ProcessLifecycleAdapterApiImpl& adapter) : mAdapter(adapter) {}
        ~CreationEnd() {
            {
                std::lock_guard<std::mutex> lock(mAdapter.mComponentClientMutex);
                mAdapter.mCreatingComponentClient = false;
            }
            mAdapter.mComponentClientStored.notify_all();
        }
        CreationEnd(const CreationEnd&) = delete;
        CreationEnd& operator=(const CreationEnd&) = delete;

    private:
        ProcessLifecycleAdapterApiImpl& mAdapter;
    };
    const CreationEnd creationEnd(*this);
    try {
        created = ara::stm::createComponentClient(
            mComponentName, [this](ara::stm::ComponentClient const& client, unsigned int seq,
                                   std::string const& state) { StateChangeRequested(client, seq, state); });
    } catch (const std::runtime_error& error) {
        LUMOLogging::LogError(
            LUMOLogEntry("ProcessLifecycleAdapterApiImpl::Initialize could not create ComponentClient: ")
            << error.what());
    }
    std::lock_guard<std::mutex> lock(mComponentClientMutex);
    mComponentClient.swap(created);
}

void ProcessLifecycleAdapterApiImpl::StateChangeRequested(ara::stm::ComponentClient const& /*client*/,
                                                          unsigned int seq, std::string const& state) {
    ProcessState requested;
    if (state == "kOn") {
        requested = ProcessState::kOn;
    } else if (state == "kPrepSD") {
        requested = ProcessState::kPrepSD;
    } else {
        LUMOLogging::LogError(
            LUMOLogEntry("ProcessLifecycleAdapterApiImpl::StateChangeRequested, Invalid state requested: ")
            << state);
        return;
    }
    LUMOLogging::LogInfo(LUMOLogEntry("ProcessLifecycleAdapterApiImpl::StateChangeRequested new state: ")
                         << state);
    if (mStateCallback != nullptr) {
        mStateCallback->ProcessLifecycleAdapterEnterState(requested, seq);
    }
}

void ProcessLifecycleAdapterApiImpl::StateChanged(ProcessState state, unsigned int seq) {
    const int number = static_cast<int>(state);
    LUMOLogging::LogInfo(LUMOLogEntry("ProcessLifecycleAdapterApiImpl::StateChanged: ")
                         << number << " seq: " << seq);
    const char* name = StateName(state);
    if (name == nullptr) {
        LUMOLogging::LogError(LUMOLogEntry("ProcessLifecycleAdapterApiImpl::StateChanged: Invalid state: ")
                              << number);
        return;
    }
    std::unique_lock<std::mutex> lock(mComponentClientMutex);
    // State management may send its first request as soon as the client is
    // registered, before Initialize has stored it: the confirmation of
    // such a request waits for the client instead of being lost.
    mComponentClientStored.wait(lock, [this] { return mComponentClient || !mCreatingComponentClient; });
    if (mComponentClient) {
        mComponentClient->ConfirmComponentState(seq, name, 0);
    } else {
        LUMOLogging::LogError(
            "ProcessLifecycleAdapterApiImpl::StateChanged: Component Client uninitialized, cannot notify new state");
    }
}

void ProcessLifecycleAdapterApiImpl::StateChanged(bool) {}

void ProcessLifecycleAdapterApiImpl::Start() {
    LUMOLogging::LogDebug("ProcessLifecycleAdapterApiImpl::Start");
    if (mConfigurationValid) {
        LUMOLogging::LogDebug(LUMOLogEntry("Create Phm_client ") << mInstanceId);
        mPhmClient = std::make_unique<ara::phm::Phm_client>(mInstanceId);
        mSupervisionEntity = std::make_unique<ara::phm::SupervisionEntity>(*mPhmClient);
        mHealthChannel = std::make_unique<ara::phm::HealthChannel>(*mPhmClient);
    } else {
        LUMOLogging::LogError(
            LUMOLogEntry("ProcessLifecycleAdapter::Reading application configuration failed for ")
            << mComponentName);
        mSupervisionCycle = 0;
    }
}

std::uint16_t ProcessLifecycleAdapterApiImpl::GetIAmAliveTime() {
    if (mSupervisionCycle == 0 || mExpectedAliveIndications == 0) {
        return 0;
    }
    return static_cast<std::uint16_t>(mSupervisionCycle / mExpectedAliveIndications);
}

void ProcessLifecycleAdapterApiImpl::IAmAlive() {
    if (!mSupervisionEntity) {
        LUMOLogging::LogError("IAmAlive called, the mSupervisionEntity has not been created");
        return;
    }
    LUMOLogging::LogVerbose(
        LUMOLogEntry("ProcessLifecycleAdapterApiImpl::IAmAlive, call CheckpointReached, supervision id=")
        << mSupervisionEntityId << ", checkpoint id=" << mCheckpointId);
    try {
        mSupervisionEntity->CheckpointReached(mSupervisionEntityId, mCheckpointId);
    } catch (const std::runtime_error& error) {
        LUMOLogging::LogDebug(
            LUMOLogEntry("ProcessLifecycleAdapterApiImpl::IAmAlive, CheckpointReached exception: ")
            << error.what());
    }
}

void ProcessLifecycleAdapterApiImpl::Terminating() {
    LUMOLogging::LogDebug(
        "ProcessLifecycleAdapterApiImpl::Terminating, ReportApplicationState kTerminating");
    (void)mApplicationClient.ReportApplicationState(ara::exec::ApplicationState::kTerminating);
}

bool ProcessLifecycleAdapterApiImpl::ReadConfiguration(std::string const& component) {
    struct NumericKey {
        const char* key;
        std::uint16_t& field;
    };
    const NumericKey numericKeys[] = {
        {"supervision-entity-id", mSupervisionEntityId},
        {"checkpoint-id", mCheckpointId},
        {"supervision-cycle", mSupervisionCycle},
        {"expected-alive-indications", mExpectedAliveIndications},
    };
    auto settings = std::make_shared<ini_file_reader::IniFileReaderIf::Settings>();
    settings->emplace(kInstanceId, "");
    for (const auto& numeric : numericKeys) {
        settings->emplace(numeric.key, "");
    }

    const std::string path = "/etc/" + component + "-phm.ini";
    LUMOLogging::LogWarning(LUMOLogEntry("Config path ") << path);
    ini_file_reader::IniFileReader().ReadIniFile(path, settings);

    const auto notFound = [&component](const char* key) {
        LUMOLogging::LogWarning(LUMOLogEntry("Configuration parameter \"")
                                << key << "\" not found from INI file for component " << component);
        return false;
    };
    const std::string& instance = settings->at(kInstanceId);
    if (instance.empty()) {
        return notFound(kInstanceId);
    }
    mInstanceId = instance;
    for (const auto& numeric : numericKeys) {
        const std::string& text = settings->at(numeric.key);
        if (text.empty()) {
            return notFound(numeric.key);
        }
        std::int64_t value = 0;
        // Taken as unsigned 32 bits, a negative number is above 65535 too.
        if (!ToInt32(text, value) || static_cast<std::uint32_t>(value) > 65535u) {
            LUMOLogging::LogWarning(LUMOLogEntry("Configuration parameter \"")
                                    << numeric.key << "\" was invalid for component " << component);
            return false;
        }
        numeric.field = static_cast<std::uint16_t>(value);
    }
    // A keep-alive interval of 0 would switch health supervision off; that
    // is refused like any invalid value, not taken silently.
    if (mExpectedAliveIndications == 0 || mSupervisionCycle / mExpectedAliveIndications == 0) {
        LUMOLogging::LogWarning(LUMOLogEntry("Configuration parameter \"expected-alive-indications\" was invalid for "
                                             "component ")
                                << component << ": " << mExpectedAliveIndications
                                << " alive indications in a supervision cycle of " << mSupervisionCycle
                                << " leave a keep-alive interval of 0");
        return false;
    }
    return true;
}

}  // namespace process_lifecycle_adapter
