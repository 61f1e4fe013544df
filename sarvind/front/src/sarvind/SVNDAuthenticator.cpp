#include "sarvind/SVNDAuthenticator.h"

#include "sarvind/SVNDLogWrapper.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Net/ClientConnectionManager.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionObject.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/LogEscape.h"
#include "permwell_if/Permwell.h"

#include <Poco/Exception.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace sarvind {

using lumo_logging::EscapeForLog;

Poco::SharedPtr<SVNDAuthenticatorIf> FindAuthenticator() {
    Poco::SharedPtr<SVNDAuthenticatorIf> authenticator = ApplicationServices::getService<SVNDAuthenticatorIf>();
    if (!authenticator) {
        SVNDLogWrapper::LogE("SVNDAuthenticatorIf service not found");
    }
    return authenticator;
}

// The settled records of the connections that asked, by the serial of their
// record (which names one connection; its addresses may name a later one as
// well), until the connection manager reports the record gone or changed. A
// generation counts those reports, so that a record read before one is not
// kept after it.
// Lock order: a connection manager's lock, then mMutex (the manager reports
// under its lock); nothing here calls a manager while holding mMutex.
class SVNDAuthenticator::ConnectionRecords : public Ornal::Net::ConnectionObserver {
public:
    using Record = std::shared_ptr<const Ornal::Net::ClientConnectionInformation>;

    Record Find(std::uint64_t serial) const {
        std::shared_lock<std::shared_mutex> lock(mMutex);
        const auto found = mRecords.find(serial);
        return found == mRecords.end() ? Record() : found->second;
    }

    std::uint64_t Generation() const {
        std::shared_lock<std::shared_mutex> lock(mMutex);
        return mGeneration;
    }

    // Keeps record unless a record went or changed since generation was read.
    void Keep(const Record& record, std::uint64_t generation) {
        std::lock_guard<std::shared_mutex> lock(mMutex);
        if (generation == mGeneration && mRecords.size() < kMaxKept) {
            mRecords[record->serial] = record;
        }
    }

    void connectionRecordChanged(const Ornal::Net::ClientConnectionInformation& record) override {
        std::lock_guard<std::shared_mutex> lock(mMutex);
        ++mGeneration;
        mRecords.erase(record.serial);
    }

private:
    // More than the connection managers admit; a bound all the same.
    static constexpr std::size_t kMaxKept = 1024;

    // Every request reads; only a new connection or a report writes.
    mutable std::shared_mutex mMutex;
    std::map<std::uint64_t, Record> mRecords;
    std::uint64_t mGeneration = 0;
};

SVNDAuthenticator::SVNDAuthenticator(const AuthenticatorConfig& config)
    : mPermwell(std::make_shared<permwell_if::Permwell>()),
      mRecords(std::make_shared<ConnectionRecords>()),
      mFqnPrefix(config.fqnPrefix),
      mVeskarOnlineFqn(config.veskarOnlineFqn) {}

SVNDAuthenticator::~SVNDAuthenticator() = default;

std::string SVNDAuthenticator::changeToLowerCase(const std::string& text) const {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

std::string SVNDAuthenticator::removePrefix(const std::string& text) const {
    if (text.size() < mFqnPrefix.size() ||
        changeToLowerCase(text.substr(0, mFqnPrefix.size())) != changeToLowerCase(mFqnPrefix)) {
        return text;
    }
    std::string rest = text.substr(mFqnPrefix.size());
    // One separator dot after the prefix goes with it, whether the prefix was
    // configured with its own dot or without.
    if (!rest.empty() && rest.front() == '.') {
        rest.erase(0, 1);
    }
    return rest;
}

SecurityCheckResult SVNDAuthenticator::ResolveFqn(const Ornal::Net::ClientConnection& connection,
                                                  std::string& fqn) const {
    fqn.clear();
    const Poco::Net::SocketAddress& address = connection.peer;
    ConnectionRecords::Record record = connection.serial != 0 ? mRecords->Find(connection.serial)
                                                              : ConnectionRecords::Record();
    if (record) {
        Ornal::Net::ClientConnectionManager::logKeptRecordRead(*record);
    } else {
        Poco::SharedPtr<Ornal::Net::ClientConnectionManager> clients =
            ApplicationServices::getService<Ornal::Net::ClientConnectionManager>();
        if (!clients) {
            SVNDLogWrapper::LogE("ClientConnectionManager service not found");
            return NO_FQN;
        }
        // Observed before the read: a close or change after it is heard.
        clients->addObserver(mRecords);
        const std::uint64_t generation = mRecords->Generation();
        auto read = std::make_shared<Ornal::Net::ClientConnectionInformation>();
        bool known = false;
        try {
            // Only the record of the connection that carried the request: one
            // that ended, or whose addresses a later connection took, has none.
            known = clients->getClientInfo(connection, *read);
        } catch (const Poco::Exception& e) {
            // The host could not tell the client's type; the record itself is
            // what counts here, so an unknown connection is all this means.
            SVNDLogWrapper::LogE("Authenticator: client data request failed: " + e.displayText());
        }
        if (!known) {
            SVNDLogWrapper::LogI("Authenticator: Connection info not found for " + address.toString());
            return NO_FQN;
        }
        record = read;
        // A record the manager would still complete from the host is read
        // again next time.
        if (Ornal::Net::ClientConnectionManager::isSettled(*record)) {
            mRecords->Keep(record, generation);
        }
    }
    const Ornal::Net::ClientConnectionInformation& info = *record;
    // The served services are for processes on this machine only.
    if (info.clientType != ORNAL_CLIENT_INTERNAL) {
        SVNDLogWrapper::LogI("Authenticator: connection " + address.toString() + " is no internal client");
        return NOT_ALLOWED;
    }
    if (info.swid.empty()) {
        SVNDLogWrapper::LogI("Authenticator: FQN empty for connection " + address.toString());
        return NO_FQN;
    }
    const std::string declared = removePrefix(info.swid);
    if (declared.empty()) {
        SVNDLogWrapper::LogI("Authenticator: FQN empty for connection " + address.toString());
        return NO_FQN;
    }
    // Any local process can send any "X-SWID"; only the owner of the socket
    // is attested by the kernel.
    if (!info.peerIdentified || !mPermwell->IsBoundToUser(declared, info.peerUid)) {
        SVNDLogWrapper::LogI("Authenticator: FQN " + EscapeForLog(declared) +
                             " is not bound to the owner of connection " + address.toString());
        return NOT_ALLOWED;
    }
    fqn = declared;
    return ALLOWED;
}

std::string SVNDAuthenticator::getFqnFromRequest(const Ornal::Net::ClientConnection& connection) const {
    std::string fqn;
    ResolveFqn(connection, fqn);
    return fqn;
}

bool SVNDAuthenticator::authCheck(const std::string& fqn, const std::string& oid) const {
    SVNDLogWrapper::LogD("Authenticator: FQN: " + EscapeForLog(fqn) + ", OID: " + EscapeForLog(oid));
    const permwell_if::QueryAction action{fqn, "Falk", oid, "", "outgoing"};
    if (mPermwell->CheckAction(action)) {
        SVNDLogWrapper::LogD("Authenticator: auth check passed");
        return true;
    }
    SVNDLogWrapper::LogI("Authenticator: requested action not allowed");
    return false;
}

SecurityCheckResult SVNDAuthenticator::CheckTokenAccess(const Ornal::Net::ClientConnection& connection,
                                                        const std::string& oid) {
    std::string fqn;
    const SecurityCheckResult identity = ResolveFqn(connection, fqn);
    if (identity != ALLOWED) {
        return identity;
    }
    if (oid.empty()) {
        lumo_logging::LUMOLogging::LogVerbose("Authenticator: empty OID");
        return EMPTY_OID;
    }
    return authCheck(fqn, oid) ? ALLOWED : NOT_ALLOWED;
}

SecurityCheckResult SVNDAuthenticator::CheckOnlineClient(const Ornal::Net::ClientConnection& connection,
                                                         bool methodKnown) {
    std::string fqn;
    const SecurityCheckResult identity = ResolveFqn(connection, fqn);
    if (identity != ALLOWED) {
        return identity;
    }
    SVNDLogWrapper::LogD("Authenticator: FQN: " + EscapeForLog(fqn));
    if (!methodKnown) {
        SVNDLogWrapper::LogI("Authenticator: Request type unknown");
    } else if (fqn == mVeskarOnlineFqn) {
        SVNDLogWrapper::LogD("Authenticator: auth check passed");
        return ALLOWED;
    }
    SVNDLogWrapper::LogI("Authenticator: requested action not allowed");
    return NOT_ALLOWED;
}

SecurityCheckResult SVNDAuthenticator::processSecurityCheck(const Ornal::Command::HttpRequest& request,
                                                            const std::string& oid) {
    return CheckTokenAccess(Ornal::Net::ClientConnectionManager::connectionOf(request.getHttpRequest()), oid);
}

SecurityCheckResult SVNDAuthenticator::processRTMSecurityCheck(const Ornal::Command::HttpRequest& request) {
    const Ornal::Command::HttpRequest::RequestType type = request.getType();
    return CheckOnlineClient(Ornal::Net::ClientConnectionManager::connectionOf(request.getHttpRequest()),
                             type == Ornal::Command::HttpRequest::REQUEST_GET ||
                                 type == Ornal::Command::HttpRequest::REQUEST_POST);
}

SecurityCheckResult SVNDAuthenticator::processSubSecurityCheck(
    const Ornal::Service::SubscriptionSubscribingEventPayload& payload, const std::string& oid) {
    return CheckTokenAccess(payload.subscription.getConnection(), oid);
}

SecurityCheckResult SVNDAuthenticator::processRTMSubSecurityCheck(
    const Ornal::Service::SubscriptionSubscribingEventPayload& payload) {
    return CheckOnlineClient(payload.subscription.getConnection(), true);
}

}  // namespace sarvind
