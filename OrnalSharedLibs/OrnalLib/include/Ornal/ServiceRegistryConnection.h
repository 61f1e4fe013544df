#ifndef ORNAL_SERVICEREGISTRYCONNECTION_H
#define ORNAL_SERVICEREGISTRYCONNECTION_H

// The connection to the local service registry of the web interface (HTTP
// on [::1]:80) and the exchanges of its protocol:
//   PUT "/" + name with the description as chunked JSON -> 201, Location
//       whose first path segment is the assigned UUID;
//   DELETE "/" + UUID -> 200;
//   GET "/" or "/?name=" + name -> 200, {"data": [descriptions]}.
//
// Every exchange is bounded in time and size (ServiceRegistrySession,
// MAX_ANSWER_SIZE), so that a registry that stalls or floods cannot hold up
// start-up, the registry monitor or de-registration at shutdown. A service
// name is percent-encoded wherever it enters a request target, and a name
// with control characters is refused, so that no name can split a request or
// redirect it to another resource.
//
// Stateless: every function works on the session it is given; sessions are
// used by one thread at a time. Failures are logged and reported as false;
// no Poco exception leaves the exchanges.

#include "Ornal/MicroServiceInfo.h"

#include <Poco/Clock.h>
#include <Poco/JSON/Object.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>
#include <Poco/Types.h>
#include <Poco/UUID.h>

#include <atomic>
#include <cstddef>
#include <istream>
#include <limits>
#include <string>
#include <vector>

namespace Ornal {

class ServiceRegistryConnection {
public:
    static const std::string ADDRESS;  // "::1"
    static const Poco::UInt16 PORT = 80;

    // Connecting to the registry.
    static const Poco::Timespan CONNECT_TIMEOUT;
    // Writing one request and reading its whole answer, headers and body.
    static const Poco::Timespan EXCHANGE_TIMEOUT;
    // The most of one answer body that is read.
    static const std::size_t MAX_ANSWER_SIZE;

    // A socket connected to the registry, or an empty pointer (logged) when
    // it cannot be reached within CONNECT_TIMEOUT. Only a reachability probe:
    // the caller sends nothing on it.
    static Poco::SharedPtr<Poco::Net::StreamSocket> connect(const Poco::Timespan& timeout = CONNECT_TIMEOUT);

    // The name as one path segment or query value: every byte except ASCII
    // letters, digits and "-._~" percent-encoded. False, encoded unchanged,
    // for a name holding a control character (below 0x20, or 0x7F).
    static bool encodeName(const std::string& name, std::string& encoded);

    // The UUID that is the first path segment of a Location value (relative,
    // or absolute with further segments); false when there is none.
    // Poco::SyntaxException for a value that is no URI.
    static bool uuidFromLocation(const std::string& location, Poco::UUID& id);

    // Reads an answer body to its end in blocks of 8192 bytes, appending at
    // most limit bytes to text. False when the body is longer: the rest is
    // left unread, so the connection cannot be used again. Exceptions of the
    // reading (a time-out) pass to the caller.
    static bool readAnswer(std::istream& body, std::string& text, std::size_t limit = MAX_ANSWER_SIZE);

    // Reads the answer body as readAnswer does and writes it to the framework
    // log at the priority as one line (no level tag; its line breaks and
    // other control bytes escaped by the log). A body over
    // the limit is cut there (warning) and the session reset.
    static void copyAnswerToLog(Poco::Net::HTTPClientSession& session, std::istream& body,
                                Poco::Message::Priority priority);
};

// A time point shared by the exchanges of several threads: once set (by
// any thread, at any time), no connection attempt and no exchange of a
// session that follows it begins or lasts past it. An exchange already
// under way keeps its own end, which is never later than EXCHANGE_TIMEOUT.
// Not set: no limit.
class ServiceRegistryTimeLimit {
public:
    void setEnd(const Poco::Clock& end) { m_end.store(end.raw()); }
    void clear() { m_end.store(kNone); }
    // False when not set.
    bool end(Poco::Clock& out) const {
        const Poco::Clock::ClockVal value = m_end.load();
        if (value == kNone) {
            return false;
        }
        out = Poco::Clock(value);
        return true;
    }
    // True when set and reached.
    bool passed() const {
        Poco::Clock end;
        return this->end(end) && !(Poco::Clock() < end);
    }
    // The shorter of timeout and what is left before the end (not below 0).
    Poco::Timespan shorten(const Poco::Timespan& timeout) const {
        Poco::Clock end;
        if (!this->end(end)) {
            return timeout;
        }
        const Poco::Clock::ClockDiff left = end - Poco::Clock();
        return left <= 0 ? Poco::Timespan(0) : left < timeout.totalMicroseconds() ? Poco::Timespan(left) : timeout;
    }

private:
    static constexpr Poco::Clock::ClockVal kNone = std::numeric_limits<Poco::Clock::ClockVal>::min();
    std::atomic<Poco::Clock::ClockVal> m_end{kNone};
};

// An HTTP client session to the registry whose exchanges are bounded:
// connecting by CONNECT_TIMEOUT, and each request written together with its
// whole answer read by EXCHANGE_TIMEOUT (Poco::TimeoutException beyond).
// Nothing else is set: keep-alive is off until the owner switches it on. One
// thread at a time.
class ServiceRegistrySession : public Poco::Net::HTTPClientSession {
public:
    // To ServiceRegistryConnection::ADDRESS and PORT.
    ServiceRegistrySession();
    ServiceRegistrySession(const std::string& address, Poco::UInt16 port);

    // True when the next request cannot reuse the connection: none is open,
    // or the last answer or the keep-alive time ended it.
    bool needsReconnect() const;

    // From now on no connection attempt and no exchange lasts past end
    // (Poco::TimeoutException as for the exchange time-out): for a caller
    // whose whole series of exchanges has a time limit.
    void limitTo(const Poco::Clock& end);
    // Also no connection attempt or exchange past the limit's end, whenever
    // it is set; the limit outlives the session.
    void follow(const ServiceRegistryTimeLimit& limit);
};

// One registration on the session; on success the assigned UUID becomes the
// description's "id". When refused is given it tells a failure whose effect
// is known, nothing stored (a 4xx or a 503, or nothing sent), from one whose
// effect is unknown (no answer, a lost or late one, any other status, a 201
// without a usable id).
bool registerServicePriv(Poco::Net::HTTPClientSession& session, MicroServiceInfo& info, bool* refused = nullptr);
// One de-registration on the session: true for 200, and for 404 (the
// registry holds no such id, so nothing is left to remove); false, nothing
// sent, without "id".
bool unregisterServicePriv(Poco::Net::HTTPClientSession& session, const MicroServiceInfo& info);
// Status line and headers of an answer, one trace line each.
void logResponse(const Poco::Net::HTTPResponse& response);
// Reads a service list answer (at most MAX_ANSWER_SIZE bytes) and appends one
// description per valid entry of its "data" array to out. False when the
// body is too large or no JSON object, or when an entry of "data" is no
// object (the entries before it stay appended); true without "data".
bool extractMicroServiceInfosFromResponse(std::vector<MicroServiceInfo>& out, std::istream& body);
// The same list as the registry holds it: every object of "data" appended to
// out unconverted, also one that is no valid description (members the
// descriptions do not have stay visible). False as above, and, with
// requireList, also for an answer whose "data" is missing or no array: a
// caller that deletes from what it reads must not take that for an empty
// list.
bool extractServiceEntriesFromResponse(std::vector<Poco::JSON::Object::Ptr>& out, std::istream& body,
                                       bool requireList = false);
// One description per entry that MicroServiceInfo::FromJson takes, appended
// to out in order; the others are skipped (logged by FromJson).
void appendMicroServiceInfos(const std::vector<Poco::JSON::Object::Ptr>& entries, std::vector<MicroServiceInfo>& out);
// The GET exchange of a service list on the session: all entries, or (name
// not empty) those of one name, appended to out as the registry holds them.
// True when the registry answered 200 with a readable list (requireList as
// for extractServiceEntriesFromResponse).
bool readServiceEntriesPriv(Poco::Net::HTTPClientSession& session, const std::string& name,
                            std::vector<Poco::JSON::Object::Ptr>& out, bool requireList = false);

}  // namespace Ornal

#endif
