/*
 * Keeps a trust store up to date with one event-driven state machine: it waits for the Corvane
 * session, looks at the installed container, fetches a URL and a token, downloads, has the
 * container validated, installs it and reports the outcome. Each state is a method, and whatever
 * it does not handle ends in DefaultEventHandler. Callbacks from outside become queued events,
 * whose data a handler takes from the dispatcher. The pending request and report live in
 * mContainerRequest and mStatusReport, from which a retry or a resume after shutdown preparation
 * starts afresh.
 */
#include "gorlan/GorlanFsm.h"

#include "gorlan/BackendHttp.h"
#include "lumo_logging/LUMOLogging.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace gorlan {

using lumo_logging::LUMOLogging;
using process_lifecycle_adapter::ProcessState;

namespace {

// The download, report, validation and Corvane ids are handed to the helper machines, which answer
// with them. For kCorvane the event info says what happened: 0 session status, 1 activation, 2
// connection state, 3 invocation URL, 4 token, 5 MQTT message.
enum Event {
    kCheckTruststore = 0,
    kStartUpdate = 1,
    kUpdateRetry = 2,
    kDownloadResult = 3,
    kStartReport = 4,
    kReportRetry = 5,
    kReportResult = 6,
    kRequestUrl = 7,
    kRequestToken = 8,
    kValidationResult = 9,
    kCorvane = 10,
    kTlsAlert = 11,
    kTerminate = 13,
    kStateRequest = 14,
};

// One delay of 30 seconds serves the URL, the token, the download and the report. No attempts are
// counted, so a request goes on being retried until it succeeds or the machine is stopped or
// prepared for shutdown.
constexpr int kRetryMs = 30000;
const std::string kJobTopic = "Pyrm-TruststoreUpdate.CTTSCJobDUNVAR1";
const std::string kContainerOid = "Pyrm-TruststoreUpdate.CORequestTSC";
const std::string kReportOid = "Pyrm-TruststoreUpdate.COReportTSCStatus";
const char* const kMarkerFolder = "/tmp";
const std::string kMarkerName = "truststoreupdate_success";
// Must stay below kMarkerName: strings in one source file are initialised in the order of their
// definition.
const std::string kMarkerPath = std::string(kMarkerFolder) + "/" + kMarkerName;
// The process id follows the last dot, so process 412 writes truststoreupdate_success.tmp.412.
// RemoveMarkerLeftovers relies on this form to find the writer of a file.
const std::string kMarkerTemporary = kMarkerName + ".tmp.";

// In TLS, alert 46 is certificate_unknown and 48 is unknown_ca, the two the constructor registers
// for. The texts go to the log and decide nothing.
std::string AlertText(tls_alert_if::ETlsAlertCode code) {
    switch (static_cast<unsigned>(code)) {
        case 46:
            return "Missing Truststore Id";
        case 48:
            return "Unknown CA";
        default:
            return "Error: Unknown TLS Alert";
    }
}

// The marker is read by other programs. Written through a new file renamed
// over it, never through an existing path: a link planted at the fixed
// name in /tmp must not make this process overwrite another file. True
// once the marker says what was asked.
bool SetUpdateNotification(bool notify) {
    const std::string temporary = std::string(kMarkerFolder) + "/" + kMarkerTemporary + std::to_string(getpid());
    // An earlier process with the same id may have left this name behind, and O_EXCL would then
    // refuse to create the file.
    unlink(temporary.c_str());
    // Mode 0644 lets programs of other users read the marker, as far as the umask allows; the
    // rename keeps the mode.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = fd >= 0 && write(fd, notify ? "1" : "0", 1) == 1;
    if (fd >= 0) {
        // close stands first in the condition so that the descriptor is released even after a
        // failed write. An error from close also counts as a failed write.
        written = close(fd) == 0 && written;
    }
    // Both names are in the same folder, so the rename replaces the marker in one step: a reader
    // finds the old content or the new, never an empty file.
    if (written && rename(temporary.c_str(), kMarkerPath.c_str()) != 0) {
        written = false;
    }
    if (!written) {
        // A failed attempt leaves the marker with its former content; just the temporary file
        // goes.
        unlink(temporary.c_str());
        LUMOLogging::LogError("Error sending Update Notification to other applications!");
        return false;
    }
    LUMOLogging::LogInfo(notify ? "Update Notification sent to other applications" : "Update Notification cleared");
    return true;
}

// The temporary files of marker writes that a killed run left behind. One
// of a process that still runs is its own business.
void RemoveMarkerLeftovers() {
    DIR* folder = opendir(kMarkerFolder);
    if (folder == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.compare(0, kMarkerTemporary.size(), kMarkerTemporary) != 0) {
            continue;
        }
        const std::string digits = name.substr(kMarkerTemporary.size());
        char* end = nullptr;
        // strtol tells of an overflow through errno and does not reset it on success, so an older
        // error would otherwise be taken for one of this number.
        errno = 0;
        const long pid = std::strtol(digits.c_str(), &end, 10);
        // The rest of the name must be one positive number: "412" passes, while "", "412x" and "0"
        // are left alone. Zero or a negative value would make kill address a process group instead
        // of one process.
        if (digits.empty() || *end != '\0' || errno != 0 || pid <= 0) {
            continue;
        }
        // Signal 0 is not delivered, it only asks whether the process exists. An error such as
        // EPERM still means that it does, so ESRCH alone counts as gone. A file with our own id
        // stems from an earlier process, since this run has not written its marker yet.
        if (pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) {
            continue;
        }
        // unlinkat removes a link itself, never what it points to.
        if (unlinkat(dirfd(folder), entry->d_name, 0) == 0) {
            LUMOLogging::LogInfo("Removed the leftover " + name + " of an interrupted Update Notification");
        }
    }
    closedir(folder);
}

// Takes seconds since the epoch, so 0 gives 1970-01-01T00:00:00. The text carries no zone mark,
// and a value that gmtime_r cannot convert gives an empty string.
std::string Utc(std::int64_t timestamp) {
    const auto seconds = static_cast<std::time_t>(timestamp);
    std::tm fields{};
    if (gmtime_r(&seconds, &fields) == nullptr) {
        LUMOLogging::LogError("Error: gmtime returned nullptr");
        return std::string();
    }
    char text[64];
    // strftime returns the number of characters written, or 0 if they do not fit, which makes the
    // result empty rather than unterminated.
    return std::string(text, std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &fields));
}

}  // namespace

// A clock still in the epoch's year has not been set: every container
// would look future-dated.
bool GorlanFsm::IsSystemTimeSet() const {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm fields{};
    // tm_year counts from 1900: 70 is 1970 and fails, 71 is 1971 and passes. A failed conversion
    // counts as a clock that is not set.
    return gmtime_r(&now, &fields) != nullptr && fields.tm_year > 70;
}

// Creates the parts without starting the Corvane machine. That one needs shared_from_this(), which
// works only once a shared_ptr owns this object, so it waits for StartFsm.
GorlanFsm::GorlanFsm(const FsmFactory& factory) : GorlanFsmIf("GorlanFsm"), mFsmFactory(factory) {
    mHsm = mFsmFactory.NewHsm();
    mCorvaneFsm = mFsmFactory.NewCorvaneFsm("Pyrm-TruststoreUpdate");
    mProcessLifecycleAdapter = mFsmFactory.NewProcessLifecycleAdapter();
    mTlsAlerts = mFsmFactory.NewTlsAlerts(
        {tls_alert_if::ETlsAlertCode::kCertificateUnknown, tls_alert_if::ETlsAlertCode::kUnknownCa}, this);
}

// Moves the data out of the dispatcher, so it can be taken once per event and a second call gets
// null. A handler that passes an event on to HandleCorvaneEvent or DefaultEventHandler must
// therefore leave the data untaken. Callers also have to expect null when an event came without
// data.
std::unique_ptr<fsm::FsmEventData> GorlanFsm::TakeEventData() {
    if (const auto dispatcher = GetDispatcher()) {
        return std::move(dispatcher->mCurrentEventData);
    }
    return nullptr;
}

bool GorlanFsm::InState(void (GorlanFsm::*state)(int, int)) const {
    return mCurrentState == state;
}

// Sets mCurrentState together with the state of the base class. A state change that bypassed this
// macro would leave InState answering for the old state, and the readiness checks and the shutdown
// preparation depend on it.
#define GORLAN_ENTER(state)                        \
    do {                                           \
        mCurrentState = &GorlanFsm::state;         \
        SetFsmState(&GorlanFsm::state, #state);    \
    } while (false)

bool GorlanFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, bool /*factoryReset*/,
                         std::string /*configuration*/) {
    if (!SetupFsm(dispatcher, nullptr, 0)) {
        // The dispatcher has logged why; nothing of the machine was started.
        return false;
    }
    // The marker tells of an installation whose report is still owed: a
    // run ended after it, and the other programs must know of the new
    // trust store before the vehicle is online again.
    RemoveMarkerLeftovers();
    std::string owed;
    // A report that cannot be read is treated here like none: the marker is cleared, but the
    // record itself is left as it is.
    const bool known = mHsm->ReadOwedReport(owed);
    const bool notify = known && !owed.empty();
    // The marker is written in both cases, "1" for an owed report and "0" otherwise. With
    // container C7 owed and the write successful, mMarkerSetFor becomes C7 and the later success
    // report does not write again. A failed write leaves it empty, so that MarkerFollowsOwedReport
    // makes another attempt.
    mMarkerSetFor = SetUpdateNotification(notify) && notify ? owed : std::string();
    if (mProcessLifecycleAdapter) {
        mProcessLifecycleAdapter->Initialize("gorlan", this, this);
    }
    // The Corvane machine sends its events to this one under kCorvane. If it does not start, the
    // machine stops again, because the lifecycle adapter has been initialised by now.
    if (!mCorvaneFsm->StartFsm(dispatcher, std::static_pointer_cast<GorlanFsm>(shared_from_this()), kCorvane)) {
        StopFsm();
        return false;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Waiting for Corv-Connector to start");
    GORLAN_ENTER(FsmStateWaitCorvane);
    return true;
}

// Other threads: log, hand over, return.

void GorlanFsm::ProcessLifecycleAdapterTerminate() {
    LUMOLogging::LogDebug(mLogPrefix + "Termination signal received");
    // The stop itself happens in DefaultEventHandler, which each state reaches with this event, so
    // the parts are not torn down from within the callback.
    RaiseAsyncEvent(kTerminate, 0);
}

int GorlanFsm::ProcessLifecycleAdapterGetHealthStatus() {
    LUMOLogging::LogDebug(mLogPrefix + "Get Health Status called.");
    return 0;
}

void GorlanFsm::ProcessLifecycleAdapterEnterState(ProcessState state, unsigned int seq) {
    LUMOLogging::LogDebug(mLogPrefix + "ProcessLifecycleAdapterEnterState" + "reqState=" +
                          std::to_string(static_cast<int>(state)) + " sequenceNumber=" + std::to_string(seq));
    auto data = std::make_unique<PlaStateEvent>();
    data->state = state;
    // The number has to travel with the state: HandlePlaStateChangeEvent returns both to the
    // adapter as its acknowledgement.
    data->sequenceNumber = seq;
    RaiseAsyncEvent(kStateRequest, 0, std::move(data));
}

void GorlanFsm::TlsAlertNotifyCb(std::string operation, tls_alert_if::ETlsAlertCode code) {
    LUMOLogging::LogDebug(mLogPrefix + "TLS Alert " + std::to_string(static_cast<unsigned>(code)) +
                          " occurred with Operation " + operation);
    auto data = std::make_unique<TlsAlertEvent>();
    // Moved only after the log line above has used it. HandleTlsAlert passes the operation on as
    // the failed OID of the container request.
    data->operation = std::move(operation);
    data->code = code;
    RaiseAsyncEvent(kTlsAlert, 0, std::move(data));
}

// States.

void GorlanFsm::FsmStateWaitCorvane(int eventId, int eventInfo) {
    // The handler may record that the session is up, but it may also enter the shutdown
    // preparation. ContinueOnceSessionStarted therefore looks at the state again before it goes
    // on.
    DefaultEventHandler(eventId, eventInfo);
    ContinueOnceSessionStarted();
}

void GorlanFsm::ContinueOnceSessionStarted() {
    if (mCorvaneSessionOk && InState(&GorlanFsm::FsmStateWaitCorvane)) {
        LUMOLogging::LogInfo(mLogPrefix + "Corvane Started, continuing");
        mCorvaneFsm->Subscribe(kJobTopic);
        // Tells a later resume that the topic needs no second subscription and that the wait for
        // the session is over.
        mJobTopicSubscribed = true;
        // Raised just before the state changes, here and in the other transitions: the event is
        // meant for the state entered next, so this rests on RaiseEvent queueing it and not
        // calling the handler at once.
        RaiseEvent(kCheckTruststore, 0);
        GORLAN_ENTER(FsmStateIdle);
    }
}

// The one state in which a job or a TLS alert can start an update. In the others both are logged
// and dropped, so a running update or report is not disturbed. Event info 5 has to be caught
// before HandleCorvaneEvent, which would ignore the message.
void GorlanFsm::FsmStateIdle(int eventId, int eventInfo) {
    if (eventId == kCheckTruststore) {
        CheckInstalledTruststore();
    } else if (eventId == kCorvane && eventInfo == 5) {
        HandleMqttJob();
    } else if (eventId == kCorvane) {
        HandleCorvaneEvent(eventInfo);
    } else if (eventId == kTlsAlert) {
        HandleTlsAlert();
    } else {
        DefaultEventHandler(eventId, eventInfo);
    }
}

void GorlanFsm::CheckInstalledTruststore() {
    std::string id;
    // An id that cannot be read names no empty trust store: telling the
    // backend so would be a reason this program does not have. Nothing is
    // asked for; a job or a TLS alert still starts an update, and the next
    // check reads the id again.
    if (!mHsm->ReadInstalledContainerId(id)) {
        LUMOLogging::LogError(mLogPrefix + "The installed container id cannot be read, no update is asked for");
        return;
    }
    if (id.empty()) {
        // This check runs again after a resume from shutdown preparation. The flag keeps a trust
        // store that is still empty from starting a second update in the same run.
        if (mUpdateTriggered) {
            LUMOLogging::LogInfo(mLogPrefix + "Trust store is empty, but update was already triggered");
            return;
        }
        mUpdateTriggered = true;
        LUMOLogging::LogInfo(mLogPrefix + "TrustStore is empty! Starting TrustStore update process.");
        StartContainerUpdate(container_request::kEmptyTruststore, "", "");
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Currently installed container: " + id +
                         " Timestamp: " + Utc(mHsm->GetInstalledContainerTimestamp()));
    // A run that installed a container but was ended before its report was
    // answered: the backend still counts the previous one as installed.
    // Unknown, it stays owed until a start or a success report reads it.
    std::string owed;
    if (mHsm->ReadOwedReport(owed) && !owed.empty()) {
        LUMOLogging::LogInfo(mLogPrefix + "The report of container " + owed + " is owed, sending it");
        StartSuccessReport(owed);
    }
}

// Wording for the log. mInstalledInRun is set only after a successful installation, so an update
// that ended with a 204 or an error gives the second text.
std::string GorlanFsm::AlreadyTriggered() const {
    return mInstalledInRun ? "container already updated" : "an update was already triggered in this run";
}

void GorlanFsm::HandleMqttJob() {
    LUMOLogging::LogInfo(mLogPrefix + "Update notification received via MQTT");
    auto data = TakeEventData();
    auto* message = dynamic_cast<CorvaneFsmIf::MqttMessageEventData*>(data.get());
    // Missing or foreign event data is parsed as an empty payload instead of ending the handler,
    // so the comparison below still takes place.
    const std::string received = ParseJobRequest(message ? message->mPayload : std::vector<std::uint8_t>());
    // Unsettled, the trust store holds neither set, and an id that cannot
    // be read names none: whatever id the job names, it is not up to date.
    std::string current;
    const bool known = mHsm->ReadInstalledContainerId(current);
    LUMOLogging::LogInfo(mLogPrefix + "Current Container ID: " + current + ", Received Container ID: " + received);
    // With A installed, a job naming A is answered by a success report without a download, and a
    // job naming B starts an update that sends A as the current container.
    if (known && received == current) {
        LUMOLogging::LogInfo(mLogPrefix + "Container is up-to-date");
        StartSuccessReport(current);
        return;
    }
    // Comes after the comparison on purpose: a job naming the installed container gets its report
    // even when this run has already had its update.
    if (mUpdateTriggered) {
        LUMOLogging::LogInfo(mLogPrefix + "MQTT message ignored, " + AlreadyTriggered());
        return;
    }
    mUpdateTriggered = true;
    LUMOLogging::LogInfo(mLogPrefix + "Received Container ID is NOT matched. Update process triggered by MQTT signal");
    StartContainerUpdate(container_request::kJob, current, "");
}

void GorlanFsm::HandleTlsAlert() {
    auto data = TakeEventData();
    auto* alert = dynamic_cast<TlsAlertEvent*>(data.get());
    if (alert == nullptr) {
        return;
    }
    const std::string text = AlertText(alert->code);
    // The update flag is shared with the job and the empty trust store check, so the first of the
    // three to set it keeps the others from starting an update in this run.
    if (mUpdateTriggered) {
        LUMOLogging::LogInfo(mLogPrefix + "TLS Alert '" + text + "' Ignored, " + AlreadyTriggered());
        return;
    }
    mUpdateTriggered = true;
    LUMOLogging::LogInfo(mLogPrefix + "TLS Alert '" + text + "' Occurred");
    container_request::RenewalReason reason;
    // The alert number chooses the reason sent to the backend: 46 asks for a container as if the
    // trust store were empty, 48 names an unknown CA.
    switch (static_cast<unsigned>(alert->code)) {
        case 46:
            reason = container_request::kEmptyTruststore;
            break;
        case 48:
            reason = container_request::kUnknownCa;
            break;
        default:
            LUMOLogging::LogError(mLogPrefix + "Unexpected TLS Alert code: " +
                                  std::to_string(static_cast<unsigned>(alert->code)));
            return;
    }
    StartContainerUpdate(reason, mHsm->GetInstalledContainerId(), std::move(alert->operation));
}

// Starts an update from the beginning, for the first attempt as well as for a retry or a resume.
// Those two pass the fields of mContainerRequest itself; the strings arrive as copies, so
// resetting the structure does not destroy them.
void GorlanFsm::StartContainerUpdate(container_request::RenewalReason reason, std::string containerId,
                                     std::string failedOid) {
    LUMOLogging::LogInfo(mLogPrefix + "StartContainerUpdate" + ": renewalReason='" +
                         container_request::RenewalReasonToString(reason) + "', containerId='" + containerId +
                         "', failedOid=" + failedOid + "'");
    // Token and URL are dropped so that ContainerRequestReadiness waits for fresh ones and does
    // not send a request with those of the last attempt.
    mContainerRequest.token.clear();
    mContainerRequest.url = UrlData();
    mContainerRequest.renewalReason = reason;
    mContainerRequest.containerId = std::move(containerId);
    mContainerRequest.failedOid = std::move(failedOid);
    RaiseEvent(kStartUpdate, 0);
    GORLAN_ENTER(FsmStateStartContainerUpdate);
}

void GorlanFsm::StartContainerUpdateRetry() {
    LUMOLogging::LogInfo(mLogPrefix + "Retrying container update in " + std::to_string(kRetryMs) + " ms...");
    // The reason, container id and failed OID stay in mContainerRequest, from which
    // FsmStateWaitForRetry starts again when the timer fires.
    RaiseTimerEvent(kUpdateRetry, 0, kRetryMs);
    GORLAN_ENTER(FsmStateWaitForRetry);
}

void GorlanFsm::StartSuccessReport(const std::string& installedId) {
    // Found installed by a read-back or left by a run that ended: the
    // other programs may not have been told of this trust store yet. What
    // fails here is tried again before the answer clears the report.
    MarkerFollowsOwedReport(installedId);
    // The id is the installed one, which need not be the one that a job or a download named.
    StartStatusUpdate(status_report::kSuccess, installedId);
}

// Returns true when the marker does not stand in the way of clearing the report. For C7 owed and
// not yet announced, it writes the marker and remembers C7, and the next call returns at the first
// test without reading or writing.
bool GorlanFsm::MarkerFollowsOwedReport(const std::string& containerId) {
    if (containerId.empty() || mMarkerSetFor == containerId) {
        return true;
    }
    std::string owed;
    if (!mHsm->ReadOwedReport(owed)) {
        // Without knowing what is owed nothing can be called announced, so the caller must keep
        // the report.
        return false;
    }
    if (owed != containerId) {
        // What is owed, if anything, belongs to another container, so this report gives no reason
        // to set the marker.
        return true;
    }
    if (!SetUpdateNotification(true)) {
        return false;
    }
    mMarkerSetFor = containerId;
    return true;
}

// Works like StartContainerUpdate, with its own structure and its own OID. Keeping the two apart
// lets a report be retried without touching the data of the update.
void GorlanFsm::StartStatusUpdate(status_report::StatusCode code, std::string containerId) {
    LUMOLogging::LogInfo(mLogPrefix + "StartStatusUpdate" + ": statusCode='" + status_report::StatusCodeToString(code) +
                         "', containerId='" + containerId + "'");
    mStatusReport.token.clear();
    mStatusReport.url = UrlData();
    mStatusReport.statusCode = code;
    mStatusReport.containerId = std::move(containerId);
    RaiseEvent(kStartReport, 0);
    GORLAN_ENTER(FsmStateStartStatusReport);
}

void GorlanFsm::StartStatusUpdateRetry() {
    LUMOLogging::LogInfo(mLogPrefix + "Retrying status update in " + std::to_string(kRetryMs) + " ms...");
    // Shares its waiting state with the update retry; the event id alone tells there which of the
    // two goes on.
    RaiseTimerEvent(kReportRetry, 0, kRetryMs);
    GORLAN_ENTER(FsmStateWaitForRetry);
}

// Common part of the two states that collect a URL and a token. True tells the caller to check
// whether the request can go out, false that an answer or a timer is still to come. The oid
// selects the service, and what serves the log messages.
bool GorlanFsm::HandleUrlAndToken(int eventId, int eventInfo, const std::string& oid, const std::string& what,
                                  std::string& token, UrlData& url) {
    if (eventId == kRequestUrl) {
        LUMOLogging::LogInfo(mLogPrefix + "Requesting URL for " + what);
        // Success here means only that the question was put; the URL arrives later as a kCorvane
        // event with info 3. If it could not even be asked, a timer raises the same event again.
        if (!mCorvaneFsm->GetInvocationUrl(oid)) {
            LUMOLogging::LogError(mLogPrefix + "GetInvocationUrl failed for '" + oid + "', retrying in " +
                                  std::to_string(kRetryMs) + " ms");
            RaiseTimerEvent(kRequestUrl, 0, kRetryMs);
        }
        return false;
    }
    if (eventId == kRequestToken) {
        LUMOLogging::LogInfo(mLogPrefix + "Requesting Token for " + what);
        // Same scheme as for the URL, with the answer arriving under info 4. The two run
        // independently, so a failed token request does not cost a URL that is already there.
        if (!mCorvaneFsm->GetToken(oid)) {
            LUMOLogging::LogError(mLogPrefix + "GetToken failed for '" + oid + "', retrying in " +
                                  std::to_string(kRetryMs) + " ms");
            RaiseTimerEvent(kRequestToken, 0, kRetryMs);
        }
        return false;
    }
    if (eventId == kCorvane && eventInfo == 3) {
        auto data = TakeEventData();
        auto* result = dynamic_cast<CorvaneFsmIf::InvocationUrlEventData*>(data.get());
        if (result != nullptr && result->mValid) {
            LUMOLogging::LogInfo(mLogPrefix + "Got URL for oid '" + result->mServiceId + "': '" + result->mUrl + "'");
            // A URL that arrives but cannot be parsed takes the same way as a missing one: it is
            // asked for again after the delay.
            if (GetUrlData(result->mUrl, url)) {
                return true;
            }
            LUMOLogging::LogError(mLogPrefix + "URL parsing failed");
        } else {
            LUMOLogging::LogError(mLogPrefix + "Failed to get the URL for '" + oid +
                                  (what == "container update" ? "''" : "'") + ", retrying in " +
                                  std::to_string(kRetryMs) + " ms");
        }
        RaiseTimerEvent(kRequestUrl, 0, kRetryMs);
        return false;
    }
    if (eventId == kCorvane && eventInfo == 4) {
        auto data = TakeEventData();
        auto* result = dynamic_cast<CorvaneFsmIf::TokenEventData*>(data.get());
        if (result != nullptr && result->mValid) {
            LUMOLogging::LogInfo(mLogPrefix + "Got token for oid '" + result->mServiceId + "'");
            // Once moved into the request, the token marks itself as present by not being empty,
            // which is what the readiness checks test.
            token = std::move(result->mToken);
            return true;
        }
        LUMOLogging::LogError(mLogPrefix + "Failed to get the token for '" + oid + "', retrying in " +
                              std::to_string(kRetryMs) + " ms");
        RaiseTimerEvent(kRequestToken, 0, kRetryMs);
        return false;
    }
    if (eventId == kCorvane) {
        HandleCorvaneEvent(eventInfo);
    } else {
        DefaultEventHandler(eventId, eventInfo);
    }
    // Other events also lead to a readiness check, because a change of the connection state may
    // have been the last thing missing. With token and URL at hand, no later event would be
    // certain to trigger it.
    return true;
}

void GorlanFsm::FsmStateStartContainerUpdate(int eventId, int eventInfo) {
    if (eventId == kStartUpdate) {
        LUMOLogging::LogInfo(mLogPrefix + "Starting container update");
        // Both are asked for at once and may be answered in either order; each answer triggers a
        // readiness check, and the last one lets the request go.
        RaiseEvent(kRequestUrl, 0);
        RaiseEvent(kRequestToken, 0);
        return;
    }
    if (HandleUrlAndToken(eventId, eventInfo, kContainerOid, "container update", mContainerRequest.token,
                          mContainerRequest.url) &&
        InState(&GorlanFsm::FsmStateStartContainerUpdate)) {
        // Reached only if the event left the state unchanged. A shutdown preparation handled on
        // the way has moved on, and a request sent then would run during the preparation.
        ContainerRequestReadiness();
    }
}

// Sends the request once connection, token and URL are all there. Each early return just waits,
// without a timer, since the event that brings the missing part calls this method again.
void GorlanFsm::ContainerRequestReadiness() {
    if (!mCorvaneConnectionOk) {
        LUMOLogging::LogInfo(mLogPrefix + "Container request is waiting for correct connection state... ");
        return;
    }
    if (mContainerRequest.token.empty()) {
        LUMOLogging::LogInfo(mLogPrefix + "Container request is waiting for token... ");
        return;
    }
    if (!mContainerRequest.url.valid) {
        LUMOLogging::LogInfo(mLogPrefix + "Container request is waiting for URL...");
        return;
    }
    auto payload = container_request::CreateContainerRequestPayload(
        mContainerRequest.renewalReason, mContainerRequest.containerId, mContainerRequest.failedOid);
    auto request = CreateContainerHttpRequest(mContainerRequest.url.path, mContainerRequest.url.host,
                                              mContainerRequest.token, std::move(payload));
    mBackendRequestHandlerFsm =
        mFsmFactory.NewBackendRequestHandlerFsm("BackendRequestHandlerFsm_ContainerDownload", 0, std::move(request));
    if (mBackendRequestHandlerFsm->StartFsm(GetDispatcher(), shared_from_this(), kDownloadResult, mCorvaneFsm,
                                            kContainerOid, mContainerRequest.url)) {
        // From here on the result is expected under kDownloadResult, the id given to the handler
        // above.
        GORLAN_ENTER(FsmStateDownloadContainer);
    } else {
        // A handler that did not start sends no result to wait for, so it is dropped and the whole
        // attempt repeated, with a new URL and token.
        mBackendRequestHandlerFsm.reset();
        StartContainerUpdateRetry();
    }
}

void GorlanFsm::FsmStateDownloadContainer(int eventId, int eventInfo) {
    if (eventId != kDownloadResult) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    // The handler has delivered its one result and is released first, since the branches below may
    // lead to a new one for the report.
    mBackendRequestHandlerFsm.reset();
    LUMOLogging::LogInfo(mLogPrefix + "FsmStateDownloadContainer" + ": Backend handler finished, ID: " +
                         std::to_string(eventInfo));
    auto data = TakeEventData();
    auto* result = dynamic_cast<BackendResponseEventData*>(data.get());
    // A result without usable data counts as an internal error and is retried. It also means that
    // result is not null once the status has proved to be kResponseOk.
    const auto status = result ? result->status : BackendResponseStatus::kInternalError;
    if (status == BackendResponseStatus::kResponseParseError) {
        LUMOLogging::LogError(mLogPrefix + "Backend HTTP response parsing failed, report DownloadError");
        // An unreadable response is reported and ends the attempt, unlike the other failures of
        // the handler, which are retried. No container id is known yet, so none is sent.
        StartStatusUpdate(status_report::kDownloadError, "");
        return;
    }
    if (status != BackendResponseStatus::kResponseOk) {
        LUMOLogging::LogInfo(mLogPrefix + "Backend request failed, status=" +
                             std::to_string(static_cast<unsigned>(status)));
        StartContainerUpdateRetry();
        return;
    }
    const auto code = result->response.statusCode;
    LUMOLogging::LogInfo(mLogPrefix + "Response HTTP status: " + std::to_string(code));
    // No content means that the backend has nothing newer. Success is reported for the installed
    // container, but only if the installation is settled and its id can be read; otherwise the
    // report says StorageError.
    if (code == 204) {
        LUMOLogging::LogInfo(mLogPrefix + "No new TrustStore Container available.");
        if (!mHsm->InstallationSettled()) {
            LUMOLogging::LogError(mLogPrefix + "The installed trust store is not whole, report StorageError");
            StartStatusUpdate(status_report::kStorageError, "");
            return;
        }
        std::string installedId;
        if (!mHsm->ReadInstalledContainerId(installedId)) {
            LUMOLogging::LogError(mLogPrefix + "The installed container id cannot be read, report StorageError");
            StartStatusUpdate(status_report::kStorageError, "");
            return;
        }
        StartSuccessReport(installedId);
        return;
    }
    if (code != 200) {
        LUMOLogging::LogError(mLogPrefix + "Unexpected HTTP response: " + std::to_string(code));
        // Other codes, say 503, are taken as passing: the same update starts again after the
        // delay.
        StartContainerUpdateRetry();
        return;
    }
    // The size is logged before the next step moves the payload away.
    LUMOLogging::LogInfo(mLogPrefix + "Response HTTP payload size: " + std::to_string(result->response.payload.size()));
    auto container = container_response::ParseContainerDownloadResponse(std::move(result->response.payload));
    if (container.empty()) {
        LUMOLogging::LogError(mLogPrefix + "Received an empty TrustStore Container!");
        StartStatusUpdate(status_report::kDownloadError, "");
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "The Container was downloaded successfully");
    if (!IsSystemTimeSet()) {
        LUMOLogging::LogError(mLogPrefix + "System time is not set, the container cannot be checked yet");
        // The container is not kept for later. Each retry downloads it again until the clock is
        // set.
        StartContainerUpdateRetry();
        return;
    }
    const auto installed = mHsm->GetInstalledContainerTimestamp();
    // Without a readable time stamp an older container could not be told from a newer one, so the
    // validator is not even started.
    if (installed == HsmIf::kUnreadableTimestamp) {
        LUMOLogging::LogError(mLogPrefix + "Installed container time stamp unreadable, update refused");
        StartStatusUpdate(status_report::kStorageError, "");
        return;
    }
    mContainerValidatorFsm = mFsmFactory.NewContainerValidatorFsm();
    if (!mContainerValidatorFsm->StartFsm(GetDispatcher(), mCorvaneFsm, shared_from_this(), kValidationResult,
                                          std::move(container), installed)) {
        LUMOLogging::LogError(mLogPrefix + "Container Validator failed to start");
        mContainerValidatorFsm.reset();
        // A validator that does not start ends the program's dispatching, where a backend request
        // that does not start is merely retried.
        StopWithFailure();
        return;
    }
    GORLAN_ENTER(FsmStateHandleContainer);
}

void GorlanFsm::FsmStateHandleContainer(int eventId, int eventInfo) {
    if (eventId != kValidationResult) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    auto data = TakeEventData();
    auto* result = dynamic_cast<ContainerEventData*>(data.get());
    // Stands in for a result without data. Its default status then picks the report code, so the
    // machine still leaves this state.
    ContainerEventData failed;
    HandleContainerValidationResult(result ? *result : failed);
}

// Turns the verdict of the validator into an installation, where one is due, and into exactly one
// status report. The validator is released first, as it is finished and the next download makes
// its own.
void GorlanFsm::HandleContainerValidationResult(ContainerEventData& data) {
    mContainerValidatorFsm.reset();
    status_report::StatusCode code = status_report::kUnexpectedError;
    // Compared as a plain number because 3 and 4 are listed by value among the named results.
    switch (static_cast<std::uint32_t>(data.mValidationStatus)) {
        case Valid:
            if (mHsm->InstallContainer(data.mContainerId, data.mContainerTimestamp,
                                       std::move(data.mCertificateBundles))) {
                mInstalledInRun = true;
                // Set only after the installation has succeeded, so the other programs are not
                // told of a trust store that is not there. If the marker cannot be written,
                // mMarkerSetFor stays empty and the report handling tries again.
                mMarkerSetFor = SetUpdateNotification(true) ? data.mContainerId : std::string();
                code = status_report::kSuccess;
            } else {
                code = status_report::kStorageError;
            }
            break;
        case NoUpdateNeeded: {
            // The same time stamp does not make it the same container: only
            // the installed one is reported as installed.
            if (!mHsm->InstallationSettled()) {
                LUMOLogging::LogError(mLogPrefix + "The installed trust store is not whole, report StorageError");
                StartStatusUpdate(status_report::kStorageError, "");
                return;
            }
            std::string installedId;
            if (!mHsm->ReadInstalledContainerId(installedId)) {
                LUMOLogging::LogError(mLogPrefix + "The installed container id cannot be read, report StorageError");
                StartStatusUpdate(status_report::kStorageError, "");
                return;
            }
            if (installedId != data.mContainerId) {
                LUMOLogging::LogWarning(mLogPrefix + "Container " + data.mContainerId +
                                        " carries the time stamp of the installed container '" + installedId +
                                        "', which is reported");
            }
            // Nothing was installed here, yet success is reported, because the installed container
            // already has this time stamp.
            StartSuccessReport(installedId);
            return;
        }
        case InvalidPayload:
            code = status_report::kParseError;
            break;
        case 3:
        case 4:
        case InvalidSignature:
            code = status_report::kSignValidationError;
            break;
        case OlderThanInstalled:
            code = status_report::kDowngradeError;
            break;
        case InvalidCertificate:
            code = status_report::kCertDecodeError;
            break;
        case FutureTimestamp:
            code = status_report::kTimestampError;
            break;
        // Keeps kUnexpectedError for a status without a case of its own.
        default:
            break;
    }
    // Names the container that was checked, even if it was refused, and not the one still
    // installed.
    StartStatusUpdate(code, data.mContainerId);
}

void GorlanFsm::FsmStateStartStatusReport(int eventId, int eventInfo) {
    if (eventId == kStartReport) {
        RaiseEvent(kRequestUrl, 0);
        RaiseEvent(kRequestToken, 0);
        return;
    }
    if (HandleUrlAndToken(eventId, eventInfo, kReportOid, "status report", mStatusReport.token, mStatusReport.url) &&
        InState(&GorlanFsm::FsmStateStartStatusReport)) {
        // Same guard as for the container request: the report goes out only if handling the event
        // has not left this state.
        StatusReportReadiness();
    }
}

// Counterpart of ContainerRequestReadiness for the report. The connection is tested first because
// it can drop while token and URL are being fetched.
void GorlanFsm::StatusReportReadiness() {
    if (!mCorvaneConnectionOk) {
        LUMOLogging::LogInfo(mLogPrefix + "Status report is waiting for correct connection state... ");
        return;
    }
    if (mStatusReport.token.empty()) {
        LUMOLogging::LogInfo(mLogPrefix + "Status report is waiting for token... ");
        return;
    }
    if (!mStatusReport.url.valid) {
        LUMOLogging::LogInfo(mLogPrefix + "Status report is waiting for URL...");
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Send Update Status to the Device Platform: " +
                         status_report::StatusCodeToString(mStatusReport.statusCode));
    auto payload = status_report::CreateStatusReportPayload(mStatusReport.statusCode, mStatusReport.containerId);
    auto request = CreateStatusHttpRequest(mStatusReport.url.path, mStatusReport.url.host, mStatusReport.token,
                                           std::move(payload));
    mBackendRequestHandlerFsm =
        mFsmFactory.NewBackendRequestHandlerFsm("BackendRequestHandlerFsm_StatusReport", 0, std::move(request));
    if (mBackendRequestHandlerFsm->StartFsm(GetDispatcher(), shared_from_this(), kReportResult, mCorvaneFsm,
                                            kReportOid, mStatusReport.url)) {
        GORLAN_ENTER(FsmStateHandleStatusResponse);
    } else {
        // As with the download, a handler that did not start is dropped, and the report waits for
        // the timer. The code and container id stay in mStatusReport.
        mBackendRequestHandlerFsm.reset();
        StartStatusUpdateRetry();
    }
}

void GorlanFsm::FsmStateHandleStatusResponse(int eventId, int eventInfo) {
    if (eventId != kReportResult) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    mBackendRequestHandlerFsm.reset();
    LUMOLogging::LogInfo(mLogPrefix + "Backend handler finished, ID: " + std::to_string(eventInfo));
    auto data = TakeEventData();
    auto* result = dynamic_cast<BackendResponseEventData*>(data.get());
    const auto status = result ? result->status : BackendResponseStatus::kInternalError;
    if (status != BackendResponseStatus::kResponseOk) {
        LUMOLogging::LogInfo(mLogPrefix + "Backend request failed, status=" +
                             std::to_string(static_cast<unsigned>(status)));
        // The report has not been confirmed, so the owed record is left in place and the same
        // report is sent again later.
        StartStatusUpdateRetry();
        return;
    }
    const auto code = result->response.statusCode;
    // Either code counts as the confirmation, with or without a body.
    if (code == 200 || code == 204) {
        LUMOLogging::LogInfo(mLogPrefix + "The Status was updated successfully");
        // Cleared only once the other programs have been told of the
        // trust store; else the next start tells them and reports again.
        if (mStatusReport.statusCode == status_report::kSuccess) {
            // The marker has to come before the clearing. If the record went first and the program
            // ended in between, the next start would find nothing owed and would clear the marker.
            if (MarkerFollowsOwedReport(mStatusReport.containerId)) {
                mHsm->ClearOwedReport(mStatusReport.containerId);
            } else {
                LUMOLogging::LogError(mLogPrefix + "The report of container " + mStatusReport.containerId +
                                      " stays owed: the Update Notification is not sent");
            }
        }
        // Applies to failure reports too: once confirmed, the matter is closed. mUpdateTriggered
        // stays set, so idle now answers jobs for the installed container but starts no further
        // update.
        GORLAN_ENTER(FsmStateIdle);
        return;
    }
    LUMOLogging::LogError(mLogPrefix + "Unexpected HTTP response: " + std::to_string(code));
    // The report is repeated, not the update: an installed container is not downloaded again
    // because the backend refused its report.
    StartStatusUpdateRetry();
}

void GorlanFsm::FsmStateWaitForRetry(int eventId, int eventInfo) {
    if (eventId == kUpdateRetry) {
        LUMOLogging::LogInfo(mLogPrefix + "Retrying container update");
        // Goes back to the very start of the update, so URL and token are asked for again and not
        // reused after the wait.
        StartContainerUpdate(mContainerRequest.renewalReason, mContainerRequest.containerId,
                             mContainerRequest.failedOid);
    } else if (eventId == kReportRetry) {
        LUMOLogging::LogInfo(mLogPrefix + "Retrying status report");
        StartStatusUpdate(mStatusReport.statusCode, mStatusReport.containerId);
    } else {
        DefaultEventHandler(eventId, eventInfo);
    }
}

void GorlanFsm::FsmStatePrepShutdown(int eventId, int eventInfo) {
    // Nothing new is started here. Session and connection states are still recorded for the
    // resume, jobs and alerts are dropped, and a request to go on or to terminate is carried out.
    DefaultEventHandler(eventId, eventInfo);
}

// Takes the events that mean the same in whichever state they arrive. The data is still with the
// dispatcher at this point, and each branch takes it for itself.
void GorlanFsm::DefaultEventHandler(int eventId, int eventInfo) {
    switch (eventId) {
        case kCorvane:
            HandleCorvaneEvent(eventInfo);
            break;
        case kTlsAlert: {
            auto data = TakeEventData();
            auto* alert = dynamic_cast<TlsAlertEvent*>(data.get());
            LUMOLogging::LogInfo(mLogPrefix + "TLS Alert '" +
                                 AlertText(alert ? alert->code : tls_alert_if::ETlsAlertCode{}) + "' Ignored");
            break;
        }
        case kTerminate:
            LUMOLogging::LogInfo(mLogPrefix + "Handling Gorlan termination request.");
            // True marks an ordinary end, where StopWithFailure passes false. The dispatcher is
            // told before StopFsm takes the machine down.
            if (const auto dispatcher = GetDispatcher()) {
                dispatcher->ExitDispatching(true);
            }
            StopFsm();
            break;
        case kStateRequest:
            HandlePlaStateChangeEvent();
            break;
        default:
            LUMOLogging::LogError(mLogPrefix + "Unexpected event! eventId=" + std::to_string(eventId) +
                                  " eventInfo=" + std::to_string(eventInfo));
            break;
    }
}

// Handles a Corvane event whose meaning does not depend on the state. States that want a URL, a
// token or a job message must pick it out before calling this, because here it is only logged.
void GorlanFsm::HandleCorvaneEvent(int kind) {
    auto data = TakeEventData();
    switch (kind) {
        case 0: {
            auto* state = dynamic_cast<CorvaneFsmIf::StateUpdateEventData*>(data.get());
            // Missing data becomes -1, which matches none of the known states and so ends in the
            // failure branch.
            const auto status = state ? state->mSessionStatus : -1;
            LUMOLogging::LogInfo(mLogPrefix + "Handling Corvane session status: " + std::to_string(status));
            if (status == 2) {
                LUMOLogging::LogInfo(mLogPrefix + "Corvane Status OK");
                mCorvaneSessionOk = true;
            } else if (status == 0 || status == 1) {
                // Holds the machine back only while it waits for the session. Later states do not
                // test this flag, so they go on when the session drops.
                mCorvaneSessionOk = false;
            } else if (status == 3) {
                LUMOLogging::LogError(mLogPrefix + "Gorlan stopped due to Rejected Corv-Connector State.");
                StopWithFailure();
            } else {
                LUMOLogging::LogError(mLogPrefix + "Received invalid session status from Corvane");
                StopWithFailure();
            }
            break;
        }
        case 1: {
            auto* state = dynamic_cast<CorvaneFsmIf::StateUpdateEventData*>(data.get());
            LUMOLogging::LogInfo(mLogPrefix + "Handling Corvane activation status: " +
                                 std::to_string(state && state->mActivated ? 1 : 0));
            break;
        }
        case 2: {
            auto* state = dynamic_cast<CorvaneFsmIf::StateUpdateEventData*>(data.get());
            const unsigned connection = state ? state->mConnectionState : 0;
            LUMOLogging::LogInfo(mLogPrefix + "Handling Corvane connection state: " + std::to_string(connection));
            // States 2 and 3 both allow requests. Losing them does not stop a request that is
            // under way; it keeps the readiness checks from sending the next one. Missing data
            // counts as 0, not connected.
            mCorvaneConnectionOk = connection == 2 || connection == 3;
            break;
        }
        case 3: {
            // The states that wait for a URL take it before it gets here, so this is an answer
            // that came after its state was left. It is dropped, and the next attempt asks anew.
            auto* url = dynamic_cast<CorvaneFsmIf::InvocationUrlEventData*>(data.get());
            LUMOLogging::LogInfo(mLogPrefix + "Unexpected Invocation URL event for oid " +
                                 (url ? url->mServiceId : std::string()));
            break;
        }
        case 4: {
            auto* token = dynamic_cast<CorvaneFsmIf::TokenEventData*>(data.get());
            LUMOLogging::LogInfo(mLogPrefix + "Unexpected Token event for oid " +
                                 (token ? token->mServiceId : std::string()));
            break;
        }
        case 5:
            LUMOLogging::LogInfo(mLogPrefix + "MQTT message ignored");
            break;
        default:
            LUMOLogging::LogError(mLogPrefix + "Unknown CorvaneFsm eventId: " + std::to_string(kind));
            break;
    }
}

void GorlanFsm::HandlePlaStateChangeEvent() {
    auto data = TakeEventData();
    auto* request = dynamic_cast<PlaStateEvent*>(data.get());
    // Without the request there is no sequence number, hence nothing that could be acknowledged.
    if (request == nullptr) {
        return;
    }
    const bool prepared = InState(&GorlanFsm::FsmStatePrepShutdown);
    if (request->state == ProcessState::kOn) {
        if (prepared) {
            LUMOLogging::LogInfo(mLogPrefix + "Resuming client.");
            const auto interrupted = mInterrupted;
            // Cleared before the work is taken up, so the next preparation starts from a clean
            // record; the copy decides what happens now.
            mInterrupted = Interrupted::kNothing;
            // Take up what the shutdown preparation interrupted: a report
            // left unsent, an update under way, or the wait for the
            // session (the job topic is subscribed only once it starts).
            if (interrupted == Interrupted::kWaitingForSession || !mJobTopicSubscribed) {
                GORLAN_ENTER(FsmStateWaitCorvane);
                // The session may have come up during the preparation. Its event is then over and
                // would not come again, so the flag is checked at once instead of waiting.
                ContinueOnceSessionStarted();
            } else if (interrupted == Interrupted::kStatusReport) {
                // Sends the stored report from its beginning, even if it was already on its way:
                // no answer was seen, so the backend may receive it twice.
                StartStatusUpdate(mStatusReport.statusCode, mStatusReport.containerId);
            } else if (interrupted == Interrupted::kContainerUpdate) {
                StartContainerUpdate(mContainerRequest.renewalReason, mContainerRequest.containerId,
                                     mContainerRequest.failedOid);
            } else {
                // With nothing interrupted, the installed trust store is looked at again, which
                // also picks up a report still owed.
                RaiseEvent(kCheckTruststore, 0);
                GORLAN_ENTER(FsmStateIdle);
            }
        } else {
            LUMOLogging::LogInfo(mLogPrefix + "Client already in kOn state.");
        }
    } else if (request->state == ProcessState::kPrepSD) {
        if (!prepared) {
            LUMOLogging::LogInfo(mLogPrefix + "Preparing client for shutdown.");
            // The state is examined before anything is stopped, since it alone says what has to be
            // taken up on resume.
            if (InState(&GorlanFsm::FsmStateWaitCorvane)) {
                mInterrupted = Interrupted::kWaitingForSession;
            } else if (InState(&GorlanFsm::FsmStateStartStatusReport) ||
                       InState(&GorlanFsm::FsmStateHandleStatusResponse) ||
                       (InState(&GorlanFsm::FsmStateWaitForRetry) && GetDispatcher() &&
                        GetDispatcher()->ClearEvent(shared_from_this(), kReportRetry, true))) {
                // The waiting state serves both retries. There the result of clearing the report
                // timer decides: if one was pending, a report was waiting, otherwise an update.
                // The state is tested first, so the timer is not touched for this purpose
                // elsewhere.
                mInterrupted = Interrupted::kStatusReport;
            } else if (InState(&GorlanFsm::FsmStateIdle)) {
                mInterrupted = Interrupted::kNothing;
            } else {
                // Leaves the states from the request up to the validation, and the wait for an
                // update retry. Each resumes with a complete new update, so a half-finished
                // download or check is given up.
                mInterrupted = Interrupted::kContainerUpdate;
            }
            // Helpers are stopped before the new state is entered, because their results have no
            // handler there.
            if (mBackendRequestHandlerFsm) {
                mBackendRequestHandlerFsm->StopFsm();
                mBackendRequestHandlerFsm.reset();
            }
            if (mContainerValidatorFsm) {
                mContainerValidatorFsm->StopFsm();
                mContainerValidatorFsm.reset();
            }
            if (const auto dispatcher = GetDispatcher()) {
                // A retry timer left running would fire in the prepared state, or after a resume
                // alongside the attempt that the resume itself has started.
                dispatcher->ClearEvent(shared_from_this(), kUpdateRetry, true);
                dispatcher->ClearEvent(shared_from_this(), kReportRetry, true);
                // A URL or token timer firing later would only be
                // unexpected in the new state.
                dispatcher->ClearEvent(shared_from_this(), kRequestUrl, true);
                dispatcher->ClearEvent(shared_from_this(), kRequestToken, true);
            }
            GORLAN_ENTER(FsmStatePrepShutdown);
        } else {
            LUMOLogging::LogInfo(mLogPrefix + "Client already in kPrepSD state.");
        }
    } else {
        LUMOLogging::LogError(mLogPrefix + "Invalid state change request!");
    }
    if (mProcessLifecycleAdapter) {
        // Every request that could be read is answered, including a repeated or an invalid one,
        // and only after the change has been made.
        mProcessLifecycleAdapter->StateChanged(request->state, request->sequenceNumber);
    }
}

void GorlanFsm::StopWithFailure() {
    if (const auto dispatcher = GetDispatcher()) {
        // False tells the dispatcher that this end is a failure. RunGorlan returns exit code 1
        // when DispatchEvents returns false.
        dispatcher->ExitDispatching(false);
    }
    StopFsm();
}

void GorlanFsm::OnTerminate() {
    LUMOLogging::LogInfo(mLogPrefix + "OnTerminate");
    // The adapter and the TLS alerts go first, as they call into this machine from outside; the
    // helper machines are stopped after them.
    mProcessLifecycleAdapter.reset();
    mTlsAlerts.reset();
    // Each part is tested because it may be gone already: the backend handler and the validator
    // exist only during their own step.
    if (mCorvaneFsm) {
        mCorvaneFsm->StopFsm();
        mCorvaneFsm.reset();
    }
    if (mBackendRequestHandlerFsm) {
        mBackendRequestHandlerFsm->StopFsm();
        mBackendRequestHandlerFsm.reset();
    }
    if (mContainerValidatorFsm) {
        mContainerValidatorFsm->StopFsm();
        mContainerValidatorFsm.reset();
    }
    LUMOLogging::LogInfo(mLogPrefix + "Gorlan Terminated.");
}

}  // namespace gorlan
