#ifndef GORLAN_HSMIF_H
#define GORLAN_HSMIF_H

// What the main state machine needs of the crypto service and the
// persistent state: the installed container's id and time stamp, and the
// installation of a validated container's bundles. Called on the
// dispatcher thread only.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace gorlan {

class HsmIf {
public:
    // GetInstalledContainerTimestamp's answer when the installed time
    // stamp cannot be known (a container id is installed but its stamp is
    // unreadable, the storage cannot be read, or an installation is
    // unfinished): no container is newer, and the caller reports a storage
    // error instead of updating.
    static constexpr std::int64_t kUnreadableTimestamp = std::numeric_limits<std::int64_t>::max();

    virtual ~HsmIf() = default;

    // Empty when nothing (or nothing readable) is stored, and while an
    // installation is unfinished (see InstallationSettled).
    virtual std::string GetInstalledContainerId() = 0;
    // The same, telling "nothing stored" (true, id empty) from an id that
    // cannot be read (false): the storage cannot be read, or an
    // installation is unfinished.
    virtual bool ReadInstalledContainerId(std::string& id) = 0;
    virtual bool SetInstalledContainerId(const std::string& id) = 0;
    // 0 when nothing is installed; kUnreadableTimestamp (see above), also
    // while an installation is unfinished.
    virtual std::int64_t GetInstalledContainerTimestamp() = 0;
    virtual bool SetInstalledContainerTimestamp(std::int64_t timestamp) = 0;
    virtual bool RemoveAllTrustStores() = 0;
    // Installs the whole set or nothing: on false the trust store, id,
    // time stamp and trust-store ids are those of the container installed
    // before, or the installation is unfinished (see InstallationSettled).
    virtual bool InstallContainer(const std::string& containerId, std::int64_t timestamp,
                                  std::vector<std::pair<std::string, std::string>> bundles) = 0;
    // False while an installation that failed half-way (or whose undo
    // failed too) cannot be brought to an end: the trust store then holds
    // neither set, and nothing may be reported as installed. Each call
    // tries again to undo it, or to finish it when it cannot be undone.
    virtual bool InstallationSettled() = 0;
    // The id of a container whose installation was committed but whose
    // success report has not been answered yet; empty when none is owed.
    // False when that is not known: the storage cannot be read, or an
    // installation is unfinished (see InstallationSettled).
    virtual bool ReadOwedReport(std::string& containerId) = 0;
    // The report of this container was answered: it is no longer owed.
    // False when that could not be recorded.
    virtual bool ClearOwedReport(const std::string& containerId) = 0;
};

}  // namespace gorlan

#endif
