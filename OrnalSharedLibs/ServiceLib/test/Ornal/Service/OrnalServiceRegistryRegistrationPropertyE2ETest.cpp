// The registration of the token service's three services as a state
// machine: a registry in the test's process on [::1]:80 (in the sandbox)
// whose answers the commands choose, the token service front's retries and
// registry monitor driven step by step on a clock the test moves, and after
// every command the registry section's rules of sarvind/README.md: no other
// host's entry removed, the own entries within the table's bound, and the
// services registered within the stated time once registrations are
// accepted again.

#include "Ornal/Service/OrnalServiceRegistryRegistration.h"

#include "Ornal/Service/ServiceCacheTestSupport.h"
#include "Ornal/ServiceRegistryConnection.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Clock.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>
#include <Poco/UUIDGenerator.h>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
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
#include <utility>
#include <vector>

namespace {

using Ornal::MicroServiceInfo;
using Ornal::Service::OrnalServiceRegistryRegistration;

enum class Put { Accept, Refuse, Lost, Slow, Partial };
enum class Get { List, NoList, Failing };
enum class Delete { Answer, Refuse, Slow };

const char* const kPutNames[] = {"accept", "refuse (503)", "lose the answer", "answer too late",
                                 "accept the first name only"};
const char* const kGetNames[] = {"a list", "no list", "fail (500)"};
const char* const kDeleteNames[] = {"answer", "refuse (500)", "answer too late"};
// Answers 200 that hold no list.
const char* const kNoLists[] = {"{}", "{\"data\":null}", "{\"data\":{}}", "{\"data\":\"busy\"}",
                                "{\"services\":[]}"};

// The clock of the held spells, moved by the test (and by answers that come
// too late).
class TestClock {
public:
    Poco::Clock now() const { return Poco::Clock(m_now.load()); }
    void advance(const Poco::Timespan& span) { m_now += span.totalMicroseconds(); }

private:
    std::atomic<Poco::Clock::ClockVal> m_now{Poco::Clock().raw()};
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
    };

    explicit FakeRegistry(TestClock& clock)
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

    void answer(Put put, Get get, int noList, Delete del, const std::string& firstName) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_put = put;
        m_get = get;
        m_noList = noList;
        m_delete = del;
        m_firstName = firstName;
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
    bool has(const std::string& id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& entry) { return entry.id == id; });
    }
    // Whether a registration's answer was lost since the last call.
    bool takeLostRegistration() { return m_lostRegistration.exchange(false); }

private:
    struct Request {
        std::string method;
        std::string target;
        std::string body;
    };

    // The client writes a registration's head and body apart: an
    // acknowledgement held back would hold its body 40 ms. Linux drops the
    // setting after a while, so it is set again after every read.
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
            // One socket object, handed over whole: copies would share its
            // reference count across the threads.
            auto socket = std::make_shared<Poco::Net::StreamSocket>(m_server.acceptConnection());
            QuickAck(*socket);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.emplace_back([this, socket] { serve(*socket); });
        }
    }

    // Bytes until the buffer holds count of them; false at the end or a stop.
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
                request = Request();
            }
        } catch (const Poco::Exception&) {
            // The client gave up on the connection (an answer past its limit).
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

    // False: the answer is lost.
    bool handle(const Request& request, std::string& answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Poco::URI uri(request.target);
        if (request.method == "PUT") {
            std::string name;
            Poco::URI::decode(uri.getPath().substr(1), name);
            if (m_put == Put::Refuse || (m_put == Put::Partial && name != m_firstName)) {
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
            if (m_put == Put::Lost || m_put == Put::Slow) {
                m_lostRegistration = true;
                if (m_put == Put::Slow) {
                    m_clock.advance(Ornal::ServiceRegistryConnection::EXCHANGE_TIMEOUT);
                }
                return false;
            }
            answer = Answer(201, "", "/" + id);
            return true;
        }
        if (request.method == "DELETE") {
            if (m_delete == Delete::Refuse) {
                answer = Answer(500, "");
                return true;
            }
            const std::string id = uri.getPath().substr(1);
            const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                            [&](const Entry& one) { return one.id == id; });
            const bool found = entry != m_entries.end();
            if (found) {
                m_entries.erase(entry);
            }
            if (m_delete == Delete::Slow) {
                m_clock.advance(Ornal::ServiceRegistryConnection::EXCHANGE_TIMEOUT);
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
        answer = Answer(200, body + "]}");
        return true;
    }

    TestClock& m_clock;
    Poco::Net::ServerSocket m_server;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_lostRegistration{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<Entry> m_entries;
    Put m_put = Put::Accept;
    Get m_get = Get::List;
    int m_noList = 0;
    Delete m_delete = Delete::Answer;
    std::string m_firstName;
};

// What the commands choose; the rest is what the real objects do.
struct Model {
    Put put = Put::Accept;
    Get get = Get::List;
    int noList = 0;
    Delete del = Delete::Answer;
    // Other hosts' entries, by id.
    std::set<std::string> foreign;
    bool stopped = false;
};

// Registrations accepted and removals answered (a removal answered too late
// may have removed a kept entry): whatever the look-ups, the services must
// be registered then.
bool Answering(const Model& model) {
    return model.put == Put::Accept && model.del != Delete::Slow;
}

const std::size_t kServices = 3;
// The front's retry delay and the monitor's period.
const Poco::Timespan kRetry(10, 0);
const Poco::Timespan kSpellStep(100, 0);

// The token service front's part, step by step: an attempt while not
// registered (its retry), else the monitor's check of the registered ids,
// which forgets a lost one and registers again.
struct Sut {
    Sut() : registry(clock) {
        cache.addTokenServices();
        registration.setCache(cache);
        registration.setClock([this] { return clock.now(); });
        std::vector<MicroServiceInfo> services;
        registration.getServiceListImpl(services);
        firstName = services.front().getName();
        registry.answer(Put::Accept, Get::List, 0, Delete::Answer, firstName);
    }

    void step(const Poco::Timespan& length) {
        clock.advance(length);
        if (registered) {
            for (const std::string& id : monitored) {
                if (!registry.has(id)) {
                    registration.unregisterServices();
                    registration.forgetRegistration(id);
                    registered = false;
                    break;
                }
            }
        }
        if (!registered) {
            std::vector<MicroServiceInfo> services;
            registration.getServiceListImpl(services);
            registered = registration.registerServicesImpl(services);
            monitored.clear();
            if (registered) {
                unknownSinceComplete = false;
                for (const MicroServiceInfo& service : services) {
                    monitored.insert(service.getIdString());
                }
            }
        }
        if (registry.takeLostRegistration()) {
            unknownSinceComplete = true;
        }
        if (Answering(model)) {
            ++acceptingSteps;
            if (clock.now() - acceptingSince >= registration.HELD_SPELL_TIME.totalMicroseconds()) {
                ++acceptingStepsAfterSpell;
            }
        }
    }

    std::size_t ownEntries() const {
        std::size_t own = 0;
        for (const FakeRegistry::Entry& entry : registry.entries()) {
            own += entry.ours ? 1 : 0;
        }
        return own;
    }

    // The README's rules, after every command.
    void check(const Model& next) {
        model = next;
        std::set<std::string> present;
        std::set<std::string> ownNames;
        for (const FakeRegistry::Entry& entry : registry.entries()) {
            present.insert(entry.id);
            if (entry.ours) {
                ownNames.insert(entry.name);
            }
        }
        for (const std::string& id : next.foreign) {
            RC_ASSERT(present.count(id) == 1u);
        }
        // One per service, the last attempt's, and one more a held spell.
        const auto spells = static_cast<std::size_t>((clock.now() - started) /
                                                     OrnalServiceRegistryRegistration::HELD_SPELL_TIME.totalMicroseconds());
        RC_ASSERT(ownEntries() <= kServices + 2 + spells);
        // Answering again: at the next retry without a spell (each lost entry
        // the monitor reports takes one more), after the spell with one.
        if (!next.stopped &&
            ((acceptingSteps > kServices && !unknownSinceComplete) || acceptingStepsAfterSpell > kServices)) {
            RC_ASSERT(ownNames.size() == kServices);
        }
    }

    TestClock clock;
    const Poco::Clock started = clock.now();
    FakeRegistry registry;
    ornal_test::ServiceCacheStub cache;
    OrnalServiceRegistryRegistration registration;
    std::string firstName;
    Model model;
    bool registered = false;
    bool unknownSinceComplete = false;
    std::set<std::string> monitored;
    std::size_t acceptingSteps = 0;
    std::size_t acceptingStepsAfterSpell = 0;
    Poco::Clock acceptingSince = clock.now();
};

using Command = rc::state::Command<Model, Sut>;

// The registry's answers from now on: to registrations, to look-ups or to
// removals, as the derived command sets them.
struct Answers : Command {
    explicit Answers(const Model& model) { RC_PRE(!model.stopped); }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        if (!Answering(next) || !Answering(model)) {
            sut.acceptingSteps = 0;
            sut.acceptingStepsAfterSpell = 0;
            sut.acceptingSince = sut.clock.now();
        }
        sut.registry.answer(next.put, next.get, next.noList, next.del, sut.firstName);
        sut.check(next);
    }
};

struct RegistrationAnswers : Answers {
    Put put = *rc::gen::element(Put::Accept, Put::Accept, Put::Refuse, Put::Lost, Put::Slow, Put::Partial);

    using Answers::Answers;
    void apply(Model& model) const override { model.put = put; }
    void show(std::ostream& os) const override { os << "registrations: " << kPutNames[static_cast<int>(put)]; }
};

struct LookUpAnswers : Answers {
    Get get = *rc::gen::element(Get::List, Get::List, Get::NoList, Get::Failing);
    int noList = *rc::gen::inRange(0, 5);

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
    Delete del = *rc::gen::element(Delete::Answer, Delete::Answer, Delete::Refuse, Delete::Slow);

    using Answers::Answers;
    void apply(Model& model) const override { model.del = del; }
    void show(std::ostream& os) const override { os << "removals: " << kDeleteNames[static_cast<int>(del)]; }
};

// Another host's entry under one of the names: what the service writes
// with that host's "host", at times 1.1 MB, which no look-up can carry.
struct OtherHost : Command {
    int service = *rc::gen::inRange(0, static_cast<int>(kServices));
    bool oversized = *rc::gen::element(false, false, true);
    std::string id;

    explicit OtherHost(const Model& model) : id("f0000000-0000-4000-8000-" + std::to_string(100000000000 + model.foreign.size())) {
        RC_PRE(!model.stopped);
    }
    void apply(Model& model) const override { model.foreign.insert(id); }
    void run(const Model& model, Sut& sut) const override {
        std::vector<MicroServiceInfo> services;
        sut.registration.getServiceListImpl(services);
        Poco::JSON::Object::Ptr entry = services[static_cast<std::size_t>(service)].toJSON(0);
        entry->set("id", id);
        entry->set("uri", "/" + id);
        entry->set("host", "other-host");
        if (oversized) {
            entry->set("notes", std::string(1100 * 1024, 'x'));
        }
        std::ostringstream text;
        entry->stringify(text, 0);
        sut.registry.add({id, services[static_cast<std::size_t>(service)].getName(), text.str(), false});
        Model next = model;
        apply(next);
        sut.check(next);
    }
    void show(std::ostream& os) const override {
        os << "another host's " << (oversized ? "1.1 MB " : "") << "entry under service " << service;
    }
};

// Time passes: the front's retries or monitor checks, one every 10 s; or a
// held spell's 10 minutes, with one every 100 s (what a spell lets through
// does not depend on how often it is asked).
struct Time : Command {
    int steps = *rc::gen::element(1, 1, 2, 6, -6);

    explicit Time(const Model& model) { RC_PRE(!model.stopped); }
    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override {
        const Poco::Timespan length = steps > 0 ? kRetry : kSpellStep;
        for (int i = 0; i < std::abs(steps); ++i) {
            sut.step(length);
            sut.check(model);
        }
    }
    void show(std::ostream& os) const override {
        os << std::abs(steps) * (steps > 0 ? kRetry : kSpellStep).totalSeconds() << " s pass";
    }
};

// The registry loses every entry, as one restarted empty.
struct Cleared : Command {
    explicit Cleared(const Model& model) { RC_PRE(!model.stopped); }
    void apply(Model& model) const override { model.foreign.clear(); }
    void run(const Model& model, Sut& sut) const override {
        sut.registry.clear();
        // Missing from now: the monitor reports them at its next checks.
        sut.acceptingSteps = 0;
        sut.acceptingStepsAfterSpell = 0;
        Model next = model;
        apply(next);
        sut.check(next);
    }
    void show(std::ostream& os) const override { os << "the registry loses its entries"; }
};

// The stop: the kept entries removed, then, when all went, a sweep, which
// says Done only when none of the own entries is left.
struct Stop : Command {
    explicit Stop(const Model& model) {
        RC_PRE(!model.stopped);
        // Rarer than the others: it ends the scene.
        RC_PRE(*rc::gen::inRange(0, 4) == 0);
    }
    void apply(Model& model) const override { model.stopped = true; }
    void run(const Model& model, Sut& sut) const override {
        sut.registration.unregisterServices();
        if (sut.registration.getRegisteredServices().empty()) {
            std::vector<MicroServiceInfo> services;
            sut.registration.getServiceListImpl(services);
            const auto sweep = OrnalServiceRegistryRegistration::removeEntriesLeftBehind(services, {});
            RC_ASSERT(sweep != OrnalServiceRegistryRegistration::CleanUp::Done || sut.ownEntries() == 0u);
        }
        Model next = model;
        apply(next);
        sut.check(next);
    }
    void show(std::ostream& os) const override { os << "stop"; }
};

class RegistrationPropertyE2ETest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lumo_test::InSandbox()) << "uses the registry's own port 80"; }
};

RC_GTEST_FIXTURE_PROP(RegistrationPropertyE2ETest, NoOtherHostsEntryGoesTheOwnStayBoundedAndTheServicesComeBack, ()) {
    // At most about 40 commands a case: every scene the invariants need is
    // shorter, and each attempt costs a few exchanges.
    const auto commands = *rc::gen::scale(
        0.4, rc::state::gen::commands(
                 Model(), rc::state::gen::execOneOfWithArgs<RegistrationAnswers, RegistrationAnswers, LookUpAnswers, RemovalAnswers,
                                                               OtherHost, Time, Time, Time, Cleared, Stop>()));
    Sut sut;
    rc::state::runAll(commands, Model(), sut);
}

}  // namespace
