#include "gorlan/Hsm.h"

#include "lumo_logging/LUMOLogging.h"

#include <cerrno>
#include <cstdlib>

namespace gorlan {

using lumo_logging::LUMOLogging;

namespace {
const std::string kIdKey = "truststore-container-id";
const std::string kTimestampKey = "truststore-timestamp";
constexpr std::size_t kMaxIdLength = 100;
}  // namespace

Hsm::Hsm()
    : mTrustStoreUpdateApi(trelk::tee::TrustStoreUpdateAPI::get_instance()),
      mPersistentFileStorage(PersistentFileStorageIf::GetInstance()) {}

std::string Hsm::GetInstalledContainerId() {
    std::vector<std::string> values;
    if (mPersistentFileStorage->LoadData(kIdKey, values) != 0) {
        LUMOLogging::LogWarning("Failed to load Container ID from persistent file storage.");
        return std::string();
    }
    if (values.empty() || values.back().empty()) {
        LUMOLogging::LogWarning("Failed to interpret Container ID!");
        return std::string();
    }
    return values.back();
}

bool Hsm::SetInstalledContainerId(const std::string& id) {
    if (mPersistentFileStorage->StoreData(kIdKey, id) != 0) {
        LUMOLogging::LogError("Error: Failed to store Container ID to persistent file storage!");
        return false;
    }
    return true;
}

std::int64_t Hsm::GetInstalledContainerTimestamp() {
    std::vector<std::string> values;
    bool readable = false;
    std::int64_t timestamp = 0;
    if (mPersistentFileStorage->LoadData(kTimestampKey, values) != 0) {
        LUMOLogging::LogWarning("Failed to load Timestamp from persistent file storage.");
    } else {
        const std::string text = values.empty() ? std::string() : values.back();
        char* end = nullptr;
        errno = 0;
        const long long number = std::strtoll(text.c_str(), &end, 10);
        readable = end != text.c_str() && errno != ERANGE;
        if (readable) {
            timestamp = static_cast<std::int64_t>(number);
        } else {
            LUMOLogging::LogError("Error: Failed to interpret timestamp!");
        }
    }
    // Read as 0, the stamp of an installed container would let any older
    // container pass the downgrade check.
    if (!readable && !GetInstalledContainerId().empty()) {
        LUMOLogging::LogError("Error: Timestamp of the installed container is unreadable!");
        return kUnreadableTimestamp;
    }
    return timestamp;
}

bool Hsm::SetInstalledContainerTimestamp(std::int64_t timestamp) {
    if (mPersistentFileStorage->StoreData(kTimestampKey, std::to_string(timestamp)) != 0) {
        LUMOLogging::LogError("Error: Failed to store Timestamp to persistent file storage!");
        return false;
    }
    return true;
}

bool Hsm::RemoveAllTrustStores() {
    const bool idCleared = SetInstalledContainerId("");
    if (!idCleared) {
        LUMOLogging::LogError("Error: Clearing the Container Id failed");
    }
    if (!SetInstalledContainerTimestamp(0)) {
        LUMOLogging::LogError("Error: Clearing the Timestamp failed");
        if (mTrustStoreUpdateApi->remove_all_truststores() != 0) {
            LUMOLogging::LogError("Error: Failed to clear truststores");
        }
        return false;
    }
    if (mTrustStoreUpdateApi->remove_all_truststores() != 0) {
        LUMOLogging::LogError("Error: Failed to clear truststores");
        return false;
    }
    if (!idCleared) {
        return false;
    }
    LUMOLogging::LogInfo("Truststores cleared succesfully.");
    return true;
}

bool Hsm::InstallContainer(const std::string& containerId, std::int64_t timestamp,
                           std::vector<std::pair<std::string, std::string>> bundles) {
    const std::string prefix = "InstallContainer";
    for (const auto& bundle : bundles) {
        const auto& id = bundle.first;
        if (id.empty() || id.size() > kMaxIdLength || id.find('\n') != std::string::npos) {
            LUMOLogging::LogError(prefix + ": Invalid truststore id '" + id + "'");
            return false;
        }
    }
    // From here until the new id is written no container counts as
    // installed: a failure or a crash in between makes the next run ask
    // for a container as for an empty trust store, instead of leaving a
    // partial store under the old id for ever.
    if (!SetInstalledContainerId("")) {
        LUMOLogging::LogError(prefix + ": Setting the container ID failed");
        return false;
    }
    const auto fail = [this](const std::string& text) {
        LUMOLogging::LogError(text);
        // The store is no longer the one of any stamp: allow any valid
        // container to repair it.
        SetInstalledContainerTimestamp(0);
        return false;
    };
    if (mTrustStoreUpdateApi->remove_all_truststores() != 0) {
        return fail(prefix + ": Failed to clear trust stores");
    }
    std::vector<std::string> ids;
    ids.reserve(bundles.size());
    for (const auto& bundle : bundles) {
        ids.push_back(bundle.first);
    }
    const int result = mTrustStoreUpdateApi->set_root_cert_bundles(std::move(bundles));
    if (result != 0) {
        return fail(prefix + ": Updating truststores failed: " + std::to_string(result));
    }
    for (const auto& id : ids) {
        LUMOLogging::LogInfo("Certification bundle " + id + " updated succesfully.");
    }
    if (!SetInstalledContainerTimestamp(timestamp)) {
        return fail(prefix + ": Setting the container timestamp failed");
    }
    if (!SetInstalledContainerId(containerId)) {
        return fail(prefix + ": Setting the container ID failed");
    }
    return true;
}

}  // namespace gorlan
