// The token service's registration as a state machine, through the
// program's own loop: the real SVNDServiceBootstrap (its registration thread
// and registry monitor, the decision's clock moved by the test) against a
// registry in the test's process on [::1]:80 (in the sandbox) whose faults
// the commands draw. After every command the registry section's rules of
// sarvind/README.md hold: no other host's entry is removed, the service's
// own entries stay within the table's bound, and the three services are
// registered within the stated time whenever registrations are answered.

#include "sarvind/ketral/SVNDServiceBootstrap.h"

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
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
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

// The decision's retry and hold, on the test's clock.
const std::chrono::milliseconds kRetry = 10s;
const std::chrono::milliseconds kHold = 10min;

// Shared by every case: the padding of an entry past the answer limit.
const std::string& Oversized() {
    static const std::string padding(1100 * 1024, 'x');
    return padding;
}

// The decision's clock, moved by the test only.
class TestClock {
public:
    Poco::Clock now() const { return Poco::Clock(m_now.load()); }
    void advance(std::chrono::milliseconds span) { m_now += span.count() * 1000; }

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

    FakeRegistry() : m_server(Poco::Net::SocketAddress("::1", 80), 64) {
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
    std::size_t heads() const { return m_heads.load(); }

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

    // False: the answer is lost.
    bool handle(const Request& request, std::string& answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Poco::URI uri(request.target);
        const std::string path = uri.getPath();
        if (request.method == "HEAD") {
            ++m_heads;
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
            if (m_put == Put::Refuse || (m_put == Put::Partial && name != kNames[0])) {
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
            if (m_put == Put::Lost) {
                return false;
            }
            answer = m_put == Put::Stored500 ? Answer(500, "") : Answer(201, "", "/" + id);
            return true;
        }
        if (request.method == "DELETE") {
            if (m_delete == Delete::Refuse) {
                answer = Answer(500, "");
                return true;
            }
            const std::string id = path.substr(1);
            const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                            [&](const Entry& one) { return one.id == id; });
            const bool found = entry != m_entries.end();
            if (found) {
                m_entries.erase(entry);
            }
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
        answer = Answer(200, body + "]}");
        return true;
    }

    Poco::Net::ServerSocket m_server;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_heads{0};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<Entry> m_entries;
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

// Registrations answered and no entry reported missing falsely: the
// services must be registered within the bound then, whatever the
// look-ups and removals do.
bool Answering(const Model& model) { return model.put == Put::Accept && !model.falseMissing; }

struct Sut {
    Sut() {
        SVNDServiceBootstrap::RegistryTiming timing;
        timing.monitor.startDelay = 5;
        timing.monitor.period = 10;
        timing.monitor.retryDelay = 5;
        timing.monitor.retryFactor = 2;
        timing.retryDelay = kRetry;
        timing.holdTime = kHold;
        timing.tick = 5ms;
        timing.registerInBackground = true;
        timing.now = [this] { return clock.now(); };
        timing.afterPass = [this] { ++passes; };
        // One port for the three: one server to start and stop a case.
        bootstrap = std::make_unique<SVNDServiceBootstrap>(29787, 29787, 29787, timing);
        RC_ASSERT(bootstrap->Bootup());
    }

    // The launch comes with the first time that passes, so that the first
    // registration meets the answers the commands before it chose.
    void launch() {
        if (!launched) {
            launched = true;
            RC_ASSERT(bootstrap->LaunchServices());
            settle();
        }
    }
    ~Sut() { bootstrap.reset(); }

    // A whole pass of the registration thread begun after now.
    void settle() {
        const std::size_t before = passes.load();
        RC_ASSERT(lumo_test::WaitFor([&] { return passes.load() >= before + 2; }, 60s));
    }

    // The same after a check of the monitor, for what it reported.
    void settleReports() {
        const std::size_t heads = registry.heads();
        RC_ASSERT(lumo_test::WaitFor([&] { return registry.heads() >= heads + 2; }, 60s));
        settle();
    }

    std::set<std::string> ownNames() const {
        std::set<std::string> names;
        for (const FakeRegistry::Entry& entry : registry.entries()) {
            if (entry.ours) {
                names.insert(entry.name);
            }
        }
        return names;
    }

    void step(std::chrono::milliseconds length) {
        launch();
        clock.advance(length);
        elapsed += length;
        if (Answering(model)) {
            answering += length;
            ++answeringSteps;
        }
        // A step in which a request's effect may have been unknown: a
        // registration's, or a removal's (removals follow only reports of
        // missing entries, false ones or after a restart).
        const bool removing = model.falseMissing || (restarted && elapsed - lastRestart < kHold + 3 * kRetry);
        if (model.put == Put::Lost || model.put == Put::Stored500 || (model.del != Delete::Answer && removing)) {
            lastDoubt = elapsed;
            doubt = true;
        }
        settle();
    }

    // The README's rules, after every command.
    void check(const Model& next) {
        model = next;
        std::set<std::string> present;
        std::set<std::string> names;
        std::size_t own = 0;
        for (const FakeRegistry::Entry& entry : registry.entries()) {
            present.insert(entry.id);
            if (entry.ours) {
                names.insert(entry.name);
                ++own;
            }
        }
        for (const std::string& id : next.foreign) {
            RC_ASSERT(present.count(id) == 1u);
        }
        // One per service; one registration and one removal in doubt; as
        // many again for each hold that ran out.
        const auto holds = static_cast<std::size_t>(elapsed / kHold);
        RC_ASSERT(own <= kServices + 2 + 2 * holds);
        // Registered at the next retries when no effect was in doubt for a
        // hold's time, else once a hold's time has passed.
        const bool settled = !doubt || elapsed - lastDoubt >= kHold + 3 * kRetry;
        // A step may be longer than a retry, but the program asks one step
        // a retry: three removals that fail, a look-up, the registration.
        const bool retried = answeringSteps >= 6;
        if (!next.stopped && retried && (answering >= kHold + 3 * kRetry || (settled && answering >= 3 * kRetry)) &&
            names.size() != kServices) {
            // Not yet: what the monitor found may not have been reported.
            settleReports();
            RC_ASSERT(lumo_test::WaitFor([&] { return ownNames().size() == kServices; }, 20s));
        }
    }

    TestClock clock;
    FakeRegistry registry;
    std::atomic<std::size_t> passes{0};
    std::unique_ptr<SVNDServiceBootstrap> bootstrap;
    bool launched = false;
    Model model;
    std::chrono::milliseconds elapsed{0};
    std::chrono::milliseconds answering{0};
    std::size_t answeringSteps = 0;
    bool doubt = false;
    std::chrono::milliseconds lastDoubt{0};
    bool restarted = false;
    std::chrono::milliseconds lastRestart{0};
};

using Command = rc::state::Command<Model, Sut>;

// The registry's answers from now on, as the derived command sets them.
struct Answers : Command {
    explicit Answers(const Model& model) { RC_PRE(!model.stopped); }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        if (!Answering(next)) {
            sut.answering = 0ms;
            sut.answeringSteps = 0;
        }
        sut.registry.answer(next.put, next.get, next.noList, next.del, next.falseMissing);
        sut.check(next);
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
    void apply(Model& model) const override {
        model.put = put;
        model.get = get;
        model.noList = noList;
        model.del = del;
        model.falseMissing = falseMissing;
    }
    void show(std::ostream& os) const override {
        os << "registrations: " << kPutNames[static_cast<int>(put)] << "; look-ups: "
           << kGetNames[static_cast<int>(get)] << (get == Get::NoList ? " " : "")
           << (get == Get::NoList ? kNoLists[noList] : "") << "; removals: " << kDeleteNames[static_cast<int>(del)]
           << (falseMissing ? "; stored entries reported missing" : "");
    }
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
        sut.registry.add({id, kNames[service], text.str(), false});
        Model next = model;
        apply(next);
        sut.check(next);
    }
    void show(std::ostream& os) const override {
        os << "another host's " << (oversized ? "1.1 MB " : "") << "entry under " << kNames[service];
    }
};

// Time passes on the decision's clock: retries of 10 s, or two steps of
// 350 s past a hold's 10 minutes.
struct Time : Command {
    int steps = *rc::gen::element(1, 2, 6, -2);

    explicit Time(const Model& model) { RC_PRE(!model.stopped); }
    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override {
        const std::chrono::milliseconds length = steps > 0 ? kRetry : 350 * 1000ms;
        for (int i = 0; i < std::abs(steps); ++i) {
            sut.step(length);
            sut.check(model);
        }
    }
    void show(std::ostream& os) const override {
        os << std::abs(steps) * (steps > 0 ? 10 : 350) << " s pass";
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
        // Missing from now: registered again within the bound from here.
        sut.answering = 0ms;
        sut.answeringSteps = 0;
        sut.restarted = true;
        sut.lastRestart = sut.elapsed;
        Model next = model;
        apply(next);
        sut.check(next);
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
        sut.check(next);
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

RC_GTEST_FIXTURE_PROP(RegistrationPropertyE2ETest, NoOtherHostsEntryGoesTheOwnStayBoundedAndTheServicesComeBack, ()) {
    const auto commands = *rc::gen::scale(
        0.4, rc::state::gen::commands(
                 Model(), rc::state::gen::execOneOfWithArgs<RegistrationAnswers, AllAnswers, AllAnswers, LookUpAnswers,
                                                               RemovalAnswers, FalseMissing, OtherHost, Time, Time,
                                                               Time, Time, Restarted, Stop>()));
    Sut sut;
    rc::state::runAll(commands, Model(), sut);
}

}  // namespace
}  // namespace registration_property
}  // namespace ketral
}  // namespace sarvind
