// The token service's registration as a state machine, through the
// program's own loop: the real SVNDServiceBootstrap (its registration thread
// and registry monitor, the decision's clock moved by the test, the
// monitor's checks run at the test's command: one before every step of
// time) against a registry in the test's process on [::1]:80 (in the
// sandbox) whose faults the commands draw. So every request and report
// comes at a time the draw decides, and a case replays the same way.
//
// The registry keeps a ledger of what it was asked and answered, per
// service, on the test's clock; from it the model reads what the registry
// section of sarvind/README.md allows, and after every step it holds:
//   - no other host's entry is removed;
//   - a service's own entries: at most one, or as many as the last look-up
//     that could be read listed, plus one per hold that can have run out
//     since (holds of 10, 20, 40, 80, 160, 160... minutes, each beginning
//     again at an answer that may have settled the entry);
//   - an entry in doubt with its id kept is removed again by that id at the
//     first retry at which removals answer, within its first 10 minutes;
//   - whenever registrations are answered (and no stored entry is reported
//     missing), the three services are registered at the next retry when
//     nothing is in doubt, and else once the hold of each doubt has run out
//     (10 minutes doubled per hold that ran out before it since the last
//     look-up that certainly cleared the name, at most 160).
// A failure names the rule, the model and what the registry held.

#include "sarvind/ketral/SVNDServiceBootstrap.h"

#include "sarvind/PropertyTestSupport.h"
#include "support/CoreTestSupport.h"

#include "Global/ServiceLocator.h"
#include "OEMInterface/OEMDispatcher.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Clock.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>
#include <Poco/UUIDGenerator.h>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace ketral {
namespace registration_property {
namespace {

using namespace std::chrono_literals;

enum class Put { Accept, Refuse, Lost, Stored500, Partial };
enum class Get { List, NoList, Failing };
enum class Delete { Answer, Refuse, Late };

const char* const kPutNames[] = {"accept", "refuse (503)", "store and lose the answer", "store and answer 500",
                                 "accept the first name only"};
const char* const kGetNames[] = {"a list", "no list", "fail (500)"};
const char* const kDeleteNames[] = {"answer", "refuse (500)", "take effect and answer too late"};
const char* const kNoLists[] = {"{}", "{\"data\":null}", "{\"data\":{}}", "{\"data\":\"busy\"}"};
const char* const kNames[] = {"tokenmanagement", "FactoryReset", "RefreshTokenManagement"};
const std::size_t kServices = 3;

using Ms = std::chrono::milliseconds;

// The decision's retry, its first and longest hold, on the test's clock.
const Ms kRetry = 10s;
const Ms kHold = 10min;
const Ms kLongestHold = 160min;
// An answer past this is one no look-up can read.
const std::size_t kAnswerLimit = 1024 * 1024;

// How many holds can run out within span after a hold chain began: the
// k-th runs out at the earliest 10, 30, 70, 150, 310 minutes, then every
// 160 minutes.
std::size_t HoldsWithin(Ms span) {
    std::size_t count = 0;
    Ms hold = kHold;
    for (Ms end = hold; end <= span; end += hold) {
        ++count;
        hold = std::min(hold * 2, kLongestHold);
    }
    return count;
}

// The index of the service of that name; -1 for another name.
int ServiceOf(const std::string& name) {
    for (std::size_t i = 0; i < kServices; ++i) {
        if (name == kNames[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The time a pass of steps takes (see Sut::pass), in seconds.
int Seconds(int steps) { return std::abs(steps) * (steps > 0 ? 10 : 350); }

std::string Minutes(Ms time) {
    std::ostringstream text;
    text << time.count() / 60000 << ":" << (time.count() / 1000) % 60 / 10 << (time.count() / 1000) % 10;
    return text.str();
}

// Shared by every case: the padding of an entry past the answer limit.
const std::string& Oversized() {
    static const std::string padding(1100 * 1024, 'x');
    return padding;
}

// The decision's clock, moved by the test only.
class TestClock {
public:
    Poco::Clock now() const { return Poco::Clock(m_start + m_elapsed.load() * 1000); }
    // Since the case began.
    Ms elapsed() const { return Ms(m_elapsed.load()); }
    void advance(Ms span) { m_elapsed += span.count(); }

private:
    const Poco::Clock::ClockVal m_start = Poco::Clock().raw();
    std::atomic<long long> m_elapsed{0};
};

// What the registry saw of one service's own entries, on the test's clock.
struct Ledger {
    // The last look-up that could be read and held the name, and how many
    // own entries of the name it listed (none before the first).
    Ms readAt{0};
    std::size_t listed = 0;
    // Whether a hold chain may have run on through readAt, and whether that
    // look-up certainly settled the entry.
    bool chainThroughRead = false;
    bool readSettled = false;
    // Answers that may have settled the entry since readAt: removals of its
    // ids answered 200 or 404 (a hold chain may begin again at each).
    std::vector<Ms> splitsSinceRead;
    // The last answer that certainly settled the entry, and the
    // registrations since that followed a doubt nothing settled (each one
    // after a hold ran out).
    Ms settledAt{0};
    std::size_t holdsRunOut = 0;
    // A request of unknown effect the registry saw and nothing has settled
    // since: a registration stored without its answer, or a removal of the
    // program's id not answered.
    bool doubt = false;
    Ms doubtSince{0};
    std::string doubtId;  // a removal's: the id kept
    // After a readable look-up during a doubt: the own entries it listed
    // that the program must remove before the doubt is settled.
    bool clearing = false;
    std::set<std::string> toClear;
    // The id the last registration answered 201 gave.
    std::string registeredId;
};

// A service registry that answers as it is told: HTTP/1.1 with keep-alive,
// one thread per connection. A lost or late answer is one the client never
// gets: the request takes effect, then the connection closes.
class FakeRegistry {
public:
    struct Entry {
        std::string id;
        std::string name;
        std::string text;
        bool ours;
        // Another host's copy of what the service wrote, with a member of
        // its own: no look-up can tell it from an own entry the registry
        // added a member to.
        bool lookAlike = false;
    };

    explicit FakeRegistry(const TestClock& clock)
        : m_clock(clock), m_server(Poco::Net::SocketAddress("::1", 80), 64) {
        m_acceptor = std::thread([this] { accept(); });
    }
    ~FakeRegistry() {
        m_stop = true;
        m_acceptor.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connections.swap(m_connections);
        }
        for (std::thread& connection : connections) {
            connection.join();
        }
    }

    void answer(Put put, Get get, int noList, Delete del, bool falseMissing) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_put = put;
        m_get = get;
        m_noList = noList;
        m_delete = del;
        m_falseMissing = falseMissing;
    }
    void add(const Entry& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }
    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    std::array<Ledger, kServices> ledgers() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ledgers;
    }

private:
    struct Request {
        std::string method;
        std::string target;
        std::string body;
    };

    // The client writes a registration's head and body apart: an
    // acknowledgement held back would hold its body 40 ms.
    static void QuickAck(Poco::Net::StreamSocket& socket) {
        int on = 1;
        ::setsockopt(socket.impl()->sockfd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        socket.setNoDelay(true);
    }

    void accept() {
        while (!m_stop) {
            if (!m_server.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) {
                continue;
            }
            auto socket = std::make_shared<Poco::Net::StreamSocket>(m_server.acceptConnection());
            QuickAck(*socket);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.emplace_back([this, socket] { serve(*socket); });
        }
    }

    bool fill(Poco::Net::StreamSocket& socket, std::string& buffer, std::size_t count) {
        char block[65536];
        while (buffer.size() < count) {
            if (m_stop) {
                return false;
            }
            if (!socket.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) {
                continue;
            }
            const int got = socket.receiveBytes(block, sizeof block);
            if (got <= 0) {
                return false;
            }
            QuickAck(socket);
            buffer.append(block, static_cast<std::size_t>(got));
        }
        return true;
    }
    bool line(Poco::Net::StreamSocket& socket, std::string& buffer, std::string& out) {
        std::size_t end;
        while ((end = buffer.find("\r\n")) == std::string::npos) {
            if (!fill(socket, buffer, buffer.size() + 1)) {
                return false;
            }
        }
        out = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
    }
    bool read(Poco::Net::StreamSocket& socket, std::string& buffer, Request& request) {
        std::string text;
        if (!line(socket, buffer, text)) {
            return false;
        }
        std::istringstream first(text);
        first >> request.method >> request.target;
        bool chunked = false;
        std::size_t length = 0;
        while (line(socket, buffer, text) && !text.empty()) {
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (lower.find("transfer-encoding:") == 0 && lower.find("chunked") != std::string::npos) {
                chunked = true;
            } else if (lower.find("content-length:") == 0) {
                length = std::stoul(lower.substr(15));
            }
        }
        if (!chunked) {
            if (!fill(socket, buffer, length)) {
                return false;
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            return true;
        }
        for (;;) {
            if (!line(socket, buffer, text)) {
                return false;
            }
            const std::size_t size = std::stoul(text, nullptr, 16);
            if (size == 0) {
                return line(socket, buffer, text);
            }
            if (!fill(socket, buffer, size + 2)) {
                return false;
            }
            request.body += buffer.substr(0, size);
            buffer.erase(0, size + 2);
        }
    }

    void serve(Poco::Net::StreamSocket& socket) {
        std::string buffer;
        Request request;
        try {
            while (read(socket, buffer, request)) {
                std::string answer;
                if (!handle(request, answer)) {
                    break;  // lost: the client never has it
                }
                socket.sendBytes(answer.data(), static_cast<int>(answer.size()));
                if (request.method == "HEAD") {
                    break;  // the monitor speaks HTTP/1.0
                }
                request = Request();
            }
        } catch (const Poco::Exception&) {
            // The client gave up on the connection.
        }
        socket.close();
    }

    static std::string Answer(int status, const std::string& body, const std::string& location = std::string()) {
        std::ostringstream text;
        text << "HTTP/1.1 " << status << " X\r\nContent-Length: " << body.size() << "\r\n";
        if (!location.empty()) {
            text << "Location: " << location << "\r\n";
        }
        text << "\r\n" << body;
        return text.str();
    }

    // The ledger, under m_mutex: an answer that certainly settled the
    // service's doubt; cleared: it also left none of its own unkept entries
    // under the name, which alone ends the count of holds.
    void settled(Ledger& ledger, Ms now, bool cleared) {
        ledger.doubt = false;
        ledger.doubtId.clear();
        ledger.clearing = false;
        ledger.toClear.clear();
        ledger.settledAt = now;
        if (cleared) {
            ledger.holdsRunOut = 0;
        }
    }

    void registered(int service, const std::string& id, Put put, Ms now) {
        Ledger& ledger = m_ledgers[static_cast<std::size_t>(service)];
        // The program registers a service only when it has no entry it
        // knows of: a doubt still open here ran out its hold.
        if (ledger.doubt) {
            ++ledger.holdsRunOut;
            ledger.doubt = false;
            ledger.clearing = false;
            ledger.toClear.clear();
        }
        // The program keeps no id but its last registration's, and that one
        // only when it was answered: an earlier id is one it no longer
        // knows (a look-up's removal of it begins no doubt of the program's).
        ledger.registeredId.clear();
        if (put == Put::Accept || (put == Put::Partial && service == 0)) {
            ledger.registeredId = id;
        } else if (put == Put::Lost || put == Put::Stored500) {
            ledger.doubt = true;
            ledger.doubtSince = now;
            ledger.doubtId.clear();
        }
    }

    void removed(const std::string& id, bool answered, Ms now) {
        const auto issued = m_issued.find(id);
        if (issued == m_issued.end()) {
            return;
        }
        Ledger& ledger = m_ledgers[issued->second];
        if (answered) {
            ledger.splitsSinceRead.push_back(now);
            if ((ledger.doubt && ledger.doubtId == id) || (!ledger.doubt && ledger.registeredId == id)) {
                settled(ledger, now, false);
            } else if (ledger.clearing && ledger.toClear.erase(id) == 1 && ledger.toClear.empty() &&
                       !(ledger.doubtId.empty() && LookAlikeUnder(static_cast<int>(issued->second)))) {
                // A look-alike listed may be one that holds left: it ends
                // no count of holds.
                settled(ledger, now, !LookAlikeUnder(static_cast<int>(issued->second)));
            }
            return;
        }
        // A removal of the program's id (its registered one, or the one it
        // keeps in doubt) not answered begins a doubt, or keeps its time.
        if (ledger.doubt && ledger.doubtId == id) {
            return;
        }
        if (id == ledger.registeredId) {
            ledger.doubt = true;
            ledger.doubtSince = now;
            ledger.doubtId = id;
            ledger.clearing = false;
            ledger.toClear.clear();
        }
    }

    // Under m_mutex: another host's copy of what the service writes is
    // listed under its name.
    bool LookAlikeUnder(int service) const {
        return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
            return !entry.ours && entry.lookAlike && entry.name == kNames[service];
        });
    }

    void read(int service, Ms now) {
        Ledger& ledger = m_ledgers[static_cast<std::size_t>(service)];
        std::set<std::string> listed;
        for (const Entry& entry : m_entries) {
            if (entry.ours && entry.name == kNames[service]) {
                listed.insert(entry.id);
            }
        }
        // A hold chain runs on through a look-up that settled nothing.
        ledger.chainThroughRead = ledger.doubt || ledger.holdsRunOut != 0;
        ledger.readSettled = false;
        ledger.readAt = now;
        ledger.listed = listed.size();
        ledger.splitsSinceRead.clear();
        if (!ledger.doubt) {
            return;
        }
        if (ledger.doubtId.empty() && LookAlikeUnder(service)) {
            // A registration's doubt: the look-alike may be its entry.
            ledger.clearing = false;
            ledger.toClear.clear();
            return;
        }
        if (!ledger.doubtId.empty() && listed.count(ledger.doubtId) == 1) {
            // its id listed: registered
            settled(ledger, now, listed.size() == 1 && !LookAlikeUnder(service));
        } else if (listed.empty()) {
            settled(ledger, now, !LookAlikeUnder(service));  // none of its own left
        } else {
            ledger.clearing = true;
            ledger.toClear = listed;
            return;
        }
        ledger.chainThroughRead = false;
        ledger.readSettled = true;
    }

    // False: the answer is lost.
    bool handle(const Request& request, std::string& answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Ms now = m_clock.elapsed();
        const Poco::URI uri(request.target);
        const std::string path = uri.getPath();
        if (request.method == "HEAD") {
            const std::string id = path.size() > 1 ? path.substr(1) : std::string();
            const bool present = std::any_of(m_entries.begin(), m_entries.end(),
                                             [&](const Entry& entry) { return entry.id == id; });
            answer = Answer(id.empty() || (present && !m_falseMissing) ? 200 : 404, "");
            answer = answer.substr(0, answer.find("\r\n\r\n") + 4);
            return true;
        }
        if (request.method == "PUT") {
            std::string name;
            Poco::URI::decode(path.substr(1), name);
            const int service = ServiceOf(name);
            if (m_put == Put::Refuse || (m_put == Put::Partial && name != kNames[0])) {
                if (service >= 0) {
                    registered(service, std::string(), Put::Refuse, now);
                }
                answer = Answer(503, "");
                return true;
            }
            Poco::JSON::Object::Ptr entry =
                Poco::JSON::Parser().parse(request.body).extract<Poco::JSON::Object::Ptr>();
            const std::string id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
            entry->set("id", id);
            entry->set("uri", "/" + id);
            std::ostringstream text;
            entry->stringify(text, 0);
            m_entries.push_back(Entry{id, name, text.str(), true});
            if (service >= 0) {
                m_issued[id] = static_cast<std::size_t>(service);
                registered(service, id, m_put, now);
            }
            if (m_put == Put::Lost) {
                return false;
            }
            answer = m_put == Put::Stored500 ? Answer(500, "") : Answer(201, "", "/" + id);
            return true;
        }
        if (request.method == "DELETE") {
            const std::string id = path.substr(1);
            if (m_delete == Delete::Refuse) {
                removed(id, false, now);
                answer = Answer(500, "");
                return true;
            }
            const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                            [&](const Entry& one) { return one.id == id; });
            const bool found = entry != m_entries.end();
            if (found) {
                m_entries.erase(entry);
            }
            removed(id, m_delete == Delete::Answer, now);
            if (m_delete == Delete::Late) {
                return false;
            }
            answer = Answer(found ? 200 : 404, "");
            return true;
        }
        if (m_get == Get::Failing) {
            answer = Answer(500, "");
            return true;
        }
        if (m_get == Get::NoList) {
            answer = Answer(200, kNoLists[m_noList]);
            return true;
        }
        std::string name;
        for (const auto& parameter : uri.getQueryParameters()) {
            if (parameter.first == "name") {
                name = parameter.second;
            }
        }
        std::string body = "{\"data\":[";
        bool first = true;
        for (const Entry& entry : m_entries) {
            if (name.empty() || entry.name == name) {
                body += (first ? "" : ",") + entry.text;
                first = false;
            }
        }
        body += "]}";
        if (body.size() <= kAnswerLimit) {
            for (std::size_t i = 0; i < kServices; ++i) {
                if (name.empty() || name == kNames[i]) {
                    read(static_cast<int>(i), now);
                }
            }
        }
        answer = Answer(200, body);
        return true;
    }

    const TestClock& m_clock;
    Poco::Net::ServerSocket m_server;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<Entry> m_entries;
    // Every id given to one of the program's registrations, and its service.
    std::map<std::string, std::size_t> m_issued;
    std::array<Ledger, kServices> m_ledgers;
    Put m_put = Put::Accept;
    Get m_get = Get::List;
    int m_noList = 0;
    Delete m_delete = Delete::Answer;
    bool m_falseMissing = false;
};

// What the commands chose; the rest is what the real program does.
struct Model {
    Put put = Put::Accept;
    Get get = Get::List;
    int noList = 0;
    Delete del = Delete::Answer;
    bool falseMissing = false;
    // Other hosts' entries, by id, and whether one is past the answer limit.
    std::set<std::string> foreign;
    bool oversized = false;
    bool stopped = false;
};

// Registrations answered and no stored entry reported missing.
bool Answering(const Model& model) { return model.put == Put::Accept && !model.falseMissing; }

// The hold of a doubt after count holds of the service ran out in a row.
Ms HoldAfter(std::size_t count) {
    Ms hold = kHold;
    for (std::size_t k = 0; k < count && hold < kLongestHold; ++k) {
        hold *= 2;
    }
    return std::min(hold, kLongestHold);
}

// The most holds of the service that can have run out since its last
// readable look-up: a chain of holds may begin again at every answer that
// may have settled the entry, so the most over every choice of those.
std::size_t HoldsSinceRead(const Ledger& ledger, Ms now) {
    std::vector<Ms> points = ledger.splitsSinceRead;
    points.push_back(now);
    std::vector<std::size_t> most(points.size(), 0);
    for (std::size_t j = 0; j < points.size(); ++j) {
        most[j] = (ledger.chainThroughRead ? 1 : 0) + HoldsWithin(points[j] - ledger.readAt);
        for (std::size_t i = 0; i < j; ++i) {
            most[j] = std::max(most[j], most[i] + HoldsWithin(points[j] - points[i]));
        }
    }
    return most.back();
}

// The own entries of the service the README allows now: what the last
// readable look-up listed (or one, once it settled the entry, or one
// registration after it), plus one per hold that can have run out since.
std::size_t Allowed(const Ledger& ledger, Ms now) {
    const std::size_t base = ledger.readSettled ? std::max<std::size_t>(ledger.listed, 1) : ledger.listed + 1;
    return base + HoldsSinceRead(ledger, now);
}

struct Sut {
    Sut() {
        SVNDServiceBootstrap::RegistryTiming timing;
        timing.monitor.onCommand = monitorChecks;
        timing.retryDelay = kRetry;
        timing.holdTime = kHold;
        timing.tick = 1ms;
        timing.registerInBackground = true;
        timing.now = [this] { return clock.now(); };
        timing.afterPass = [this] {
            std::lock_guard<std::mutex> lock(passMutex);
            ++passes;
            passed.notify_all();
        };
        // One port for the three: one server to start and stop a case.
        bootstrap = std::make_unique<SVNDServiceBootstrap>(29787, 29787, 29787, timing);
        RC_ASSERT(bootstrap->Bootup());
    }
    ~Sut() { bootstrap.reset(); }

    // The launch comes with the first time that passes, so that the first
    // registration meets the answers the commands before it chose.
    void launch() {
        if (!launched) {
            launched = true;
            RC_ASSERT(bootstrap->LaunchServices());
            settle();
        }
    }

    // A whole pass of the registration thread begun after now.
    void settle() {
        std::unique_lock<std::mutex> lock(passMutex);
        const std::size_t before = passes;
        RC_ASSERT(passed.wait_for(lock, 60s, [&] { return passes >= before + 2; }));
    }

    // One retry's time (or longer): the monitor checks, its reports are
    // decided on, then the clock moves and the program acts at the new time.
    void step(Ms length) {
        launch();
        atStepStart = registry.ledgers();
        RC_ASSERT(monitorChecks->checkNow());
        settle();
        clock.advance(length);
        settle();
        if (Answering(model)) {
            ++answeringSteps;
        }
    }

    // Steps of time, each judged: steps > 0 retries of 10 s, steps < 0
    // steps of 350 s (past the holds).
    void pass(int steps, const Model& current) {
        const Ms length = steps > 0 ? kRetry : Ms(350s);
        for (int i = 0; i < std::abs(steps); ++i) {
            step(length);
            check(current, true);
        }
    }

    // Every registry answer a command sets; a restart and a change out of
    // answering begin the wait for the registration anew.
    void answersChanged(const Model& next, bool restarted) {
        if (!Answering(next) || restarted || !Answering(model)) {
            answeringSince = clock.elapsed();
            answeringSteps = 0;
        }
    }

    std::string show(const std::string& rule, const Model& next,
                     const std::array<Ledger, kServices>& ledgers) const {
        std::ostringstream text;
        const Ms now = clock.elapsed();
        text << "broken: " << rule << "\nat " << Minutes(now) << " (min:s); registrations "
             << kPutNames[static_cast<int>(next.put)] << ", look-ups " << kGetNames[static_cast<int>(next.get)]
             << ", removals " << kDeleteNames[static_cast<int>(next.del)]
             << (next.falseMissing ? ", stored entries reported missing" : "") << (next.oversized ? ", 1.1 MB foreign entry" : "")
             << (Answering(next) ? "; answering since " + Minutes(answeringSince) + " (" +
                                       std::to_string(answeringSteps) + " steps)"
                                 : std::string("; not answering"))
             << "\n";
        for (std::size_t i = 0; i < kServices; ++i) {
            const Ledger& ledger = ledgers[i];
            text << kNames[i] << ": allowed " << Allowed(ledger, now) << " (read at " << Minutes(ledger.readAt)
                 << " listing " << ledger.listed << (ledger.readSettled ? ", settled" : "")
                 << (ledger.chainThroughRead ? ", a hold chain through it" : "") << ", "
                 << ledger.splitsSinceRead.size() << " removals answered since); settled at "
                 << Minutes(ledger.settledAt) << ", " << ledger.holdsRunOut << " holds ran out since";
            if (ledger.doubt) {
                text << "; in doubt since " << Minutes(ledger.doubtSince)
                     << (ledger.doubtId.empty() ? " (a registration)" : " (removal of " + ledger.doubtId + ")");
            }
            text << "\n";
        }
        text << "registry:";
        for (const FakeRegistry::Entry& entry : registry.entries()) {
            text << "\n  " << (entry.ours ? "own " : "other host's ") << entry.name << " " << entry.id;
        }
        return text.str();
    }

    // The README's rules, after every command; stepped: time passed.
    void check(const Model& next, bool stepped) {
        model = next;
        const Ms now = clock.elapsed();
        const std::array<Ledger, kServices> ledgers = registry.ledgers();
        std::set<std::string> present;
        std::set<std::string> names;
        std::array<std::size_t, kServices> own{};
        for (const FakeRegistry::Entry& entry : registry.entries()) {
            present.insert(entry.id);
            if (entry.ours) {
                names.insert(entry.name);
                ++own[static_cast<std::size_t>(ServiceOf(entry.name))];
            }
        }
        for (const std::string& id : next.foreign) {
            if (present.count(id) == 0) {
                RC_FAIL(show("another host's entry " + id + " was removed", next, ledgers));
            }
        }
        for (std::size_t i = 0; i < kServices; ++i) {
            if (own[i] > Allowed(ledgers[i], now)) {
                RC_FAIL(show(std::string("the own entries of ") + kNames[i] + " within the bound: " +
                                 std::to_string(own[i]) + " stored",
                             next, ledgers));
            }
        }
        if (!stepped || !launched || next.stopped) {
            return;
        }
        for (std::size_t i = 0; i < kServices; ++i) {
            const Ledger& before = atStepStart[i];
            const Ledger& after = ledgers[i];
            if (next.del == Delete::Answer && before.doubt && !before.doubtId.empty() &&
                now < before.doubtSince + kHold && after.doubt && after.doubtId == before.doubtId) {
                RC_FAIL(show(std::string("the removal in doubt of ") + kNames[i] +
                                 " is tried again by its id at the next retry",
                             next, ledgers));
            }
        }
        // While a service is in doubt and its hold runs, the services are
        // looked up at each retry, whatever the removals answer, once the
        // other services' registrations of that retry are answered (a
        // failed one ends the retry first).
        for (std::size_t i = 0; i < kServices; ++i) {
            const Ledger& before = atStepStart[i];
            const Ledger& after = ledgers[i];
            const bool sameDoubt = before.doubt && after.doubt && after.settledAt == before.settledAt &&
                                   after.doubtSince == before.doubtSince && after.doubtId == before.doubtId;
            if (next.get == Get::List && next.put == Put::Accept && !next.oversized && sameDoubt &&
                now < before.doubtSince + kHold &&
                after.readAt != now) {
                RC_FAIL(show(std::string("the look-up of ") + kNames[i] + " in doubt at the next retry", next,
                             ledgers));
            }
        }
        if (!Answering(next) || answeringSteps < 1) {
            return;
        }
        bool due = true;
        for (std::size_t i = 0; i < kServices; ++i) {
            const Ledger& before = atStepStart[i];
            const Ledger& after = ledgers[i];
            if (!before.doubt && !after.doubt) {
                continue;
            }
            const Ms since = after.doubt ? after.doubtSince : before.doubtSince;
            const Ms holdEnd = since + HoldAfter(after.doubt ? after.holdsRunOut : before.holdsRunOut);
            due = due && now >= std::max(answeringSince, holdEnd) + 2 * kRetry;
        }
        if (due && names.size() != kServices) {
            RC_FAIL(show("the services registered in time while registrations are answered", next, ledgers));
        }
    }

    TestClock clock;
    FakeRegistry registry{clock};
    const std::shared_ptr<Ornal::Service::SRServiceMonitor::CheckOnCommand> monitorChecks =
        std::make_shared<Ornal::Service::SRServiceMonitor::CheckOnCommand>();
    std::mutex passMutex;
    std::condition_variable passed;
    std::size_t passes = 0;
    std::unique_ptr<SVNDServiceBootstrap> bootstrap;
    bool launched = false;
    Model model;
    Ms answeringSince{0};
    std::size_t answeringSteps = 0;
    std::array<Ledger, kServices> atStepStart;
};

using Command = rc::state::Command<Model, Sut>;

// The registry's answers from now on, as the derived command sets them.
struct Answers : Command {
    explicit Answers(const Model& model) { RC_PRE(!model.stopped); }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        sut.answersChanged(next, false);
        sut.registry.answer(next.put, next.get, next.noList, next.del, next.falseMissing);
        sut.check(next, false);
    }
};

struct RegistrationAnswers : Answers {
    Put put = *rc::gen::element(Put::Accept, Put::Accept, Put::Refuse, Put::Lost, Put::Stored500, Put::Partial);

    using Answers::Answers;
    void apply(Model& model) const override { model.put = put; }
    void show(std::ostream& os) const override { os << "registrations: " << kPutNames[static_cast<int>(put)]; }
};

struct LookUpAnswers : Answers {
    Get get = *rc::gen::element(Get::List, Get::NoList, Get::Failing, Get::Failing);
    int noList = *rc::gen::inRange(0, 4);

    using Answers::Answers;
    void apply(Model& model) const override {
        model.get = get;
        model.noList = noList;
    }
    void show(std::ostream& os) const override {
        os << "look-ups: " << kGetNames[static_cast<int>(get)] << (get == Get::NoList ? " " : "")
           << (get == Get::NoList ? kNoLists[noList] : "");
    }
};

struct RemovalAnswers : Answers {
    Delete del = *rc::gen::element(Delete::Answer, Delete::Refuse, Delete::Late);

    using Answers::Answers;
    void apply(Model& model) const override { model.del = del; }
    void show(std::ostream& os) const override { os << "removals: " << kDeleteNames[static_cast<int>(del)]; }
};

void SetAnswers(Model& model, Put put, Get get, int noList, Delete del, bool falseMissing) {
    model.put = put;
    model.get = get;
    model.noList = noList;
    model.del = del;
    model.falseMissing = falseMissing;
}

void ShowAnswers(std::ostream& os, Put put, Get get, int noList, Delete del, bool falseMissing) {
    os << "registrations: " << kPutNames[static_cast<int>(put)] << "; look-ups: " << kGetNames[static_cast<int>(get)]
       << (get == Get::NoList ? " " : "") << (get == Get::NoList ? kNoLists[noList] : "")
       << "; removals: " << kDeleteNames[static_cast<int>(del)]
       << (falseMissing ? "; stored entries reported missing" : "");
}

// All of the registry's answers at once: a scene of several faults in one
// command.
struct AllAnswers : Answers {
    Put put = *rc::gen::element(Put::Accept, Put::Accept, Put::Refuse, Put::Refuse, Put::Lost, Put::Stored500,
                                Put::Partial);
    Get get = *rc::gen::element(Get::List, Get::NoList, Get::Failing, Get::Failing);
    int noList = *rc::gen::inRange(0, 4);
    Delete del = *rc::gen::element(Delete::Answer, Delete::Refuse, Delete::Late);
    bool falseMissing = *rc::gen::element(false, false, true);

    using Answers::Answers;
    void apply(Model& model) const override { SetAnswers(model, put, get, noList, del, falseMissing); }
    void show(std::ostream& os) const override { ShowAnswers(os, put, get, noList, del, falseMissing); }
};

// The monitor's check of a stored entry answered "missing" (or no longer).
struct FalseMissing : Answers {
    using Answers::Answers;
    void apply(Model& model) const override { model.falseMissing = !model.falseMissing; }
    void show(std::ostream& os) const override { os << "stored entries reported missing: toggled"; }
};

// Another host's entry under one of the names: what the service writes,
// with that host's "host", at times past the answer limit.
struct OtherHost : Command {
    int service = *rc::gen::inRange(0, static_cast<int>(kServices));
    bool oversized = *rc::gen::element(false, false, true);
    std::string id;

    explicit OtherHost(const Model& model)
        : id("f0000000-0000-4000-8000-" + std::to_string(100000000000 + model.foreign.size())) {
        RC_PRE(!model.stopped);
    }
    void apply(Model& model) const override {
        model.foreign.insert(id);
        model.oversized = model.oversized || oversized;
    }
    void run(const Model& model, Sut& sut) const override {
        const FakeRegistry::Entry* own = nullptr;
        const std::vector<FakeRegistry::Entry> entries = sut.registry.entries();
        for (const FakeRegistry::Entry& entry : entries) {
            if (entry.ours && entry.name == kNames[service]) {
                own = &entry;
            }
        }
        Poco::JSON::Object::Ptr entry =
            own != nullptr ? Poco::JSON::Parser().parse(own->text).extract<Poco::JSON::Object::Ptr>()
                           : Poco::JSON::Object::Ptr(new Poco::JSON::Object());
        entry->set("name", kNames[service]);
        entry->set("id", id);
        entry->set("uri", "/" + id);
        entry->set("host", "other-host");
        if (oversized) {
            entry->set("notes", Oversized());
        }
        std::ostringstream text;
        entry->stringify(text, 0);
        sut.registry.add({id, kNames[service], text.str(), false, own != nullptr});
        Model next = model;
        apply(next);
        sut.check(next, false);
    }
    void show(std::ostream& os) const override {
        os << "another host's " << (oversized ? "1.1 MB " : "") << "entry under " << kNames[service];
    }
};

// Time passes on the decision's clock: retries of 10 s, or steps of 350 s
// past the holds.
struct Time : Command {
    int steps = *rc::gen::element(1, 2, 6, -2, -6);

    explicit Time(const Model& model) { RC_PRE(!model.stopped); }
    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override { sut.pass(steps, model); }
    void show(std::ostream& os) const override { os << Seconds(steps) << " s pass"; }
};

// A while of the registry's answers: what it does with each request, at
// times a restart empty first, then time passes. Scenes in a row are the
// faults and the recoveries the rules are about.
struct Scene : Command {
    Put put = *rc::gen::element(Put::Accept, Put::Accept, Put::Accept, Put::Refuse, Put::Refuse, Put::Lost,
                                Put::Stored500, Put::Partial);
    Get get = *rc::gen::element(Get::List, Get::List, Get::NoList, Get::Failing, Get::Failing);
    int noList = *rc::gen::inRange(0, 4);
    Delete del = *rc::gen::element(Delete::Answer, Delete::Answer, Delete::Refuse, Delete::Late);
    bool falseMissing = *rc::gen::element(false, false, false, true);
    bool restart = *rc::gen::element(false, false, false, false, false, true);
    int steps = *rc::gen::element(1, 2, 6, -2, -6);

    explicit Scene(const Model& model) { RC_PRE(!model.stopped); }
    void apply(Model& model) const override {
        SetAnswers(model, put, get, noList, del, falseMissing);
        if (restart) {
            model.foreign.clear();
            model.oversized = false;
        }
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        if (restart) {
            sut.registry.clear();
        }
        sut.answersChanged(next, restart);
        sut.registry.answer(next.put, next.get, next.noList, next.del, next.falseMissing);
        sut.check(next, false);
        sut.pass(steps, next);
    }
    void show(std::ostream& os) const override {
        os << (restart ? "the registry restarts empty; " : "");
        ShowAnswers(os, put, get, noList, del, falseMissing);
        os << "; " << Seconds(steps) << " s pass";
    }
};

// A rare scene drawn on purpose: another host's entry past the answer limit
// under one name (its look-ups cannot be read), the stored entries reported
// missing while removals take effect but answer late and registrations are
// stored unanswered, then removals answer. A removal in doubt must be asked
// again at each retry, also when another service's failed registration
// ends the pass before any look-up.
struct LateRemovalScene : Command {
    OtherHost other;
    Scene late;
    Scene answered;

    explicit LateRemovalScene(const Model& model)
        : other(Oversized(model)), late(Late(After(model, other))), answered(Answered(After(After(model, other), late))) {}

    static OtherHost Oversized(const Model& model) {
        OtherHost other(model);
        other.oversized = true;
        return other;
    }
    static Scene Late(const Model& model) {
        Scene scene(model);
        scene.put = *rc::gen::element(Put::Stored500, Put::Lost);
        scene.get = Get::List;
        scene.del = Delete::Late;
        scene.falseMissing = true;
        scene.restart = false;
        scene.steps = *rc::gen::element(1, 2);
        return scene;
    }
    static Scene Answered(const Model& model) {
        Scene scene(model);
        scene.del = Delete::Answer;
        scene.falseMissing = false;
        scene.restart = false;
        scene.steps = *rc::gen::element(-2, -6);
        return scene;
    }

    static Model After(const Model& model, const Command& command) {
        Model next = model;
        command.apply(next);
        return next;
    }
    void apply(Model& model) const override {
        other.apply(model);
        late.apply(model);
        answered.apply(model);
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        other.run(next, sut);
        other.apply(next);
        late.run(next, sut);
        late.apply(next);
        answered.run(next, sut);
    }
    void show(std::ostream& os) const override {
        other.show(os);
        os << "; ";
        late.show(os);
        os << "; ";
        answered.show(os);
    }
};

// The registry restarts empty.
struct Restarted : Command {
    explicit Restarted(const Model& model) { RC_PRE(!model.stopped); }
    void apply(Model& model) const override {
        model.foreign.clear();
        model.oversized = false;
    }
    void run(const Model& model, Sut& sut) const override {
        sut.registry.clear();
        Model next = model;
        apply(next);
        sut.answersChanged(next, true);
        sut.check(next, false);
    }
    void show(std::ostream& os) const override { os << "the registry restarts empty"; }
};

// The stop: what it may leave is what its removals and look-ups could not
// reach.
struct Stop : Command {
    explicit Stop(const Model& model) {
        RC_PRE(!model.stopped);
        // Rarer than the others: it ends the scene.
        RC_PRE(*rc::gen::inRange(0, 6) == 0);
    }
    void apply(Model& model) const override { model.stopped = true; }
    void run(const Model& model, Sut& sut) const override {
        RC_ASSERT(sut.bootstrap->Shutdown());
        Model next = model;
        apply(next);
        sut.check(next, false);
        if (model.del == Delete::Answer && model.get == Get::List && !model.oversized) {
            for (const FakeRegistry::Entry& entry : sut.registry.entries()) {
                RC_ASSERT(!entry.ours);
            }
        }
    }
    void show(std::ostream& os) const override { os << "stop"; }
};

class RegistrationPropertyE2ETest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_TRUE(lumo_test::InSandbox()) << "uses the registry's own port 80";
        // RapidCheck sets up a fixture of its own for every case, inside the
        // test's.
        while (ApplicationServices::getLocator()->erase(&typeid(OEMInterface::OEMDispatcher))) {
        }
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(
            &typeid(OEMInterface::OEMDispatcher),
            Poco::Any(Poco::SharedPtr<OEMInterface::OEMDispatcher>(new OEMInterface::OEMDispatcher()))));
    }
    void TearDown() override {
        while (ApplicationServices::getLocator()->erase(&typeid(OEMInterface::OEMDispatcher))) {
        }
        LoggedTest::TearDown();
    }
};

// One case, with the fixture set up anew around it (as RapidCheck's
// fixture properties do).
class RegistrationCase : public RegistrationPropertyE2ETest {
public:
    void rapidCheck_fixtureSetUp() { SetUp(); }
    void TestBody() override {}
    void operator()() {
        const auto commands = *rc::gen::scale(
            0.4, rc::state::gen::commands(
                     Model(), rc::state::gen::execOneOfWithArgs<Scene, Scene, Scene, Scene, Scene, Scene,
                                                                RegistrationAnswers, AllAnswers, LookUpAnswers,
                                                                RemovalAnswers, FalseMissing, OtherHost, Time, Time,
                                                                Restarted, LateRemovalScene, LateRemovalScene, Stop>()));
        Sut sut;
        rc::state::runAll(commands, Model(), sut);
    }
    void rapidCheck_fixtureTearDown() { TearDown(); }
};

// A quarter of the cases the suite asks for, at least 25: a case runs hours
// of the program's clock through its own loop (1 to 2 s under
// AddressSanitizer), and the 25 of the fixed seed find every fault the rules
// above were written against, put back by hand (see scripts/README.md), as
// the 100 did. The name is the one RapidCheck's fixture property gave it,
// also in a replay's `reproduce=`.
TEST(RegistrationPropertyE2ETest_RapidCheck, NoOtherHostsEntryGoesTheOwnStayBoundedAndTheServicesComeBack) {
    // A case's own set-up failing would not stop the case: none starts
    // outside the sandbox.
    ASSERT_TRUE(lumo_test::InSandbox()) << "uses the registry's own port 80";
    EXPECT_TRUE(sarvind_test::CheckCases(
        "RegistrationPropertyE2ETest_RapidCheck/NoOtherHostsEntryGoesTheOwnStayBoundedAndTheServicesComeBack",
        sarvind_test::PartOf{4, 25}, &rc::detail::ExecFixture<RegistrationCase>::exec))
        << "the registration's rules, broken: see the counter-example above";
}

}  // namespace
}  // namespace registration_property
}  // namespace ketral
}  // namespace sarvind
