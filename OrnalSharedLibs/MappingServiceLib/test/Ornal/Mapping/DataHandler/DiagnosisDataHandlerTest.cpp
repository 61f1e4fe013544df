// The diagnosis data handler against the C test host's in-memory NVM: reads,
// writes and changes through the host's NVM command and events (delivered on
// the host's own thread), the result table, the bit fields of getDiagValue
// and the handler's life next to its dispatcher.

#include "Ornal/Mapping/DataHandler/DiagnosisDataHandler.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"
#include "ornal_testhost/TestHost.h"
#include "ornal_testhost/TestHostPtr.h"

#include <gtest/gtest.h>
#include <Poco/Delegate.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using Ornal::Mapping::DataHandler::DiagnosisDataHandler;
using Ornal::Mapping::Diagnosis::_DiagnosticDataKey;
using Ornal::Mapping::Diagnosis::DiagnosticDataValue;

// Upper limit in milliseconds for waits on other threads. Waits end as soon as their condition
// holds, so a generous value costs time only when a test fails.
constexpr unsigned kWaitMs = 20000;

// Copies the bytes so they can be compared after the value object is gone. A null buffer gives an
// empty vector.
std::vector<unsigned char> bytesOf(const DiagnosticDataValue& value) {
    return value.data == nullptr ? std::vector<unsigned char>() : std::vector<unsigned char>(value.data, value.data + value.size);
}

// Counts what the handler's two events tell, on whatever thread.
class Listener {
public:
    // The delegates hold this object's address, so the handler must outlive the listener, which
    // removes them again in its destructor.
    explicit Listener(DiagnosisDataHandler& handler) : m_handler(handler) {
        handler.diagnosticDataChanged += Poco::delegate(this, &Listener::changed);
        handler.diagnosticDataWritten += Poco::delegate(this, &Listener::written);
    }
    ~Listener() {
        m_handler.diagnosticDataChanged -= Poco::delegate(this, &Listener::changed);
        m_handler.diagnosticDataWritten -= Poco::delegate(this, &Listener::written);
    }

    void changed(const void* sender, _DiagnosticDataKey& key) {
        // What a listener reads in reaction is the fresh value, or none.
        DiagnosticDataValue value;
        // Read before m_mutex is taken, so the listener never holds its own lock while calling
        // into the handler.
        const bool present = m_handler.getValue(key, value);
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(&m_handler, sender);
        m_changes.push_back({key.keyHigh, key.keyLow, present, bytesOf(value)});
        m_cv.notify_all();
    }
    // Keeps only the outcome, as a signed number, so that tests can compare it with plain
    // integers.
    void written(const void*, OEMInterface::NVMResultPayload& result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writes.push_back(static_cast<int32_t>(result.result));
        m_cv.notify_all();
    }

    // One change as seen at the time of the event. present is false when the table had no value
    // for the key, as after a failed read.
    struct Change {
        uint32_t keyHigh;
        uint32_t keyLow;
        bool present;
        std::vector<unsigned char> value;
    };
    // The predicate also counts events that came before the call, so none is missed. Returns false
    // on timeout; extra events do not hurt.
    bool waitChanges(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_changes.size() >= count; });
    }
    bool waitWrites(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_writes.size() >= count; });
    }
    // Returns a copy made under the lock, as another thread may still be appending.
    std::vector<Change> changes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes;
    }
    std::vector<int32_t> writes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

private:
    DiagnosisDataHandler& m_handler;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Change> m_changes;
    std::vector<int32_t> m_writes;
};

// Wires a dispatcher to a fresh test host with its event thread and NVM switched on. It does not
// create a handler, so each test chooses between a published one and one bound directly.
class DiagnosisDataHandlerTest : public ::testing::Test {
protected:
    DiagnosisDataHandlerTest()
        : dispatcher(new OEMInterface::OEMDispatcher),
          host(ornal_testhost::makeHost()),
          log(ornal_test::LogCapture::install()) {
        // The tests look for log lines below the usual information level, so the level is lowered
        // here and put back in the destructor.
        Logging::Log::SetLogLevel(Poco::Message::PRIO_DEBUG, "test");
        log.clear();
        EXPECT_EQ(0, ornal_testhost_register(host.get(), dispatcher.get(), -1));
        EXPECT_TRUE(ornal_testhost_start_events(host.get(), dispatcher.get()));
        ornal_testhost_nvm_enable(host.get(), true);
    }
    ~DiagnosisDataHandlerTest() override {
        // Waits for the host's pending work first, so that no event is under way while the objects
        // it uses are taken down.
        ornal_testhost_wait_peer_idle(host.get(), kWaitMs);
        // Repeats until nothing is left to erase, so a published handler cannot leak into the next
        // test.
        while (ApplicationServices::getLocator()->erase(&typeid(DiagnosisDataHandler))) {
        }
        while (ApplicationServices::getLocator()->erase(&typeid(OEMInterface::OEMDispatcher))) {
        }
        // The handler goes before the dispatcher it is bound to, and the host before the
        // dispatcher it was registered with.
        handler = nullptr;
        host.reset();
        dispatcher = nullptr;
        Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");
    }

    // The process's handler, as the service bootstrap makes it.
    void makePublishedHandler() {
        // Must come before the handler is made, because its default constructor takes the
        // dispatcher from the locator.
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(OEMInterface::OEMDispatcher), dispatcher));
        handler = new DiagnosisDataHandler;
        // The static getDiagValue finds the handler through this entry.
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(DiagnosisDataHandler), handler));
    }

    // An empty result stands for no value in the table.
    std::vector<unsigned char> valueOf(uint32_t keyHigh, uint32_t keyLow) {
        DiagnosticDataValue value;
        return handler->getValue(keyHigh, keyLow, value) ? bytesOf(value) : std::vector<unsigned char>{};
    }

    Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcher;
    ornal_testhost::HostPtr host;
    ornal_test::LogCapture& log;
    Poco::SharedPtr<DiagnosisDataHandler> handler;
};

TEST_F(DiagnosisDataHandlerTest, AReadRequestFillsTheTableFromTheHostsAnswer) {
    makePublishedHandler();
    Listener listener(*handler);
    const unsigned char stored[] = {0x12, 0x34, 0x56};
    // Storing alone raises no event here, so the table stays empty until the request below is
    // answered.
    ornal_testhost_nvm_store(host.get(), 0xA, 0xB, stored, sizeof stored);

    handler->requestValue(0xA, 0xB, 3);
    ASSERT_TRUE(listener.waitChanges(1));
    EXPECT_TRUE(listener.changes()[0].present);
    EXPECT_EQ((std::vector<unsigned char>{0x12, 0x34, 0x56}), valueOf(0xA, 0xB));
    EXPECT_EQ(1u, log.linesWith("NVM data requested: 0xA, 0xB").size());
    // Waits for the line instead of checking it at once, as the host's thread may write it after
    // the listener was told.
    EXPECT_TRUE(log.waitFor("NVM data received: 0xA, B"));

    OrnalHostCall command;
    ASSERT_TRUE(ornal_testhost_get_call(host.get(), ORNAL_CB_NVM_COMMAND, 0, &command));
    // The recorded command shows what the handler sent: a read, with the length of 3 from
    // requestValue and no data buffer.
    EXPECT_EQ(static_cast<unsigned>(ORNAL_NVM_READ), command.values[0]);
    EXPECT_EQ(3u, command.values[3]);
    EXPECT_EQ(nullptr, command.pointers[0]);
}

TEST_F(DiagnosisDataHandlerTest, AWriteIsAnsweredAndTheHostsChangeBringsTheNewValue) {
    makePublishedHandler();
    Listener listener(*handler);
    unsigned char written[] = {7, 8};
    // The return value says only that the host took the command. The outcome of the write arrives
    // later through diagnosticDataWritten.
    EXPECT_EQ(ORNAL_NVM_OK, handler->submitValue(_DiagnosticDataKey{1, 2}, sizeof written, written));
    ASSERT_TRUE(listener.waitWrites(1));
    EXPECT_EQ(0, listener.writes()[0]);
    // The write itself leaves the table alone; the change reads it back.
    ASSERT_TRUE(listener.waitChanges(1));
    // The first change already carries the new bytes, so the listeners are told after the value
    // has been read back, not when the host reports the change.
    EXPECT_EQ((std::vector<unsigned char>{7, 8}), listener.changes()[0].value);
    EXPECT_EQ((std::vector<unsigned char>{7, 8}), valueOf(1, 2));
    EXPECT_EQ(1u, log.linesWith("Submitting NVM data: 0x1, 0x2").size());
    EXPECT_TRUE(log.waitFor("NVM data written: 0x1, 0x2"));
    EXPECT_TRUE(log.waitFor("NVM data changed: 0x1, 0x2"));
}

TEST_F(DiagnosisDataHandlerTest, AChangeErasesTheCachedValueAtOnce) {
    makePublishedHandler();
    Listener listener(*handler);
    const unsigned char first[] = {1};
    const unsigned char second[] = {2};
    ornal_testhost_nvm_store(host.get(), 5, 6, first, 1);
    handler->requestValue(5, 6, 1);
    ASSERT_TRUE(listener.waitChanges(1));
    ASSERT_EQ(std::vector<unsigned char>{1}, valueOf(5, 6));

    // The read that follows the change is answered only when the test says.
    ornal_testhost_set_result(host.get(), ORNAL_CB_NVM_COMMAND, 1);
    // With commands refused, the read that the change triggers cannot refill the table, which
    // makes the erased state visible.
    ornal_testhost_nvm_store(host.get(), 5, 6, second, 1);
    ornal_testhost_raise_nvm_change(host.get(), 5, 6);
    EXPECT_TRUE(valueOf(5, 6).empty());
    ornal_testhost_set_result(host.get(), ORNAL_CB_NVM_COMMAND, 0);
    // The automatic read was refused and is not repeated by itself, so the test asks again once
    // commands are accepted.
    handler->requestValue(5, 6, 1);
    ASSERT_TRUE(listener.waitChanges(2));
    EXPECT_EQ(std::vector<unsigned char>{2}, valueOf(5, 6));
}

TEST_F(DiagnosisDataHandlerTest, ResultsAreHandledByCommandAndOutcome) {
    makePublishedHandler();
    unsigned char bytes[] = {9, 9};
    // One raised result and what it must leave behind: whether the table still has a value, how
    // many events of each kind came, and the log line.
    struct Case {
        const char* name;
        uint32_t command;
        int32_t result;
        uint32_t length;
        unsigned char* data;
        bool valueAfter;
        std::size_t changed;
        std::size_t written;
        const char* line;  // empty: no line at all
    };
    // A read always raises a change: with success and bytes it stores the value, otherwise it
    // erases it. A write raises the written event and leaves the table alone, even when it failed.
    // Command 2 is ignored silently, and command 3 is only logged.
    const std::vector<Case> cases = {
        {"read", 0, 0, 2, bytes, true, 1, 0, "NVM data received: 0xA, B"},
        {"read without bytes", 0, 0, 0, bytes, false, 1, 0, "Error: NVM read failed: (Result) 0 for A, B"},
        {"read with a length but no buffer", 0, 0, 2, nullptr, false, 1, 0, "NVM read failed: (Result) 0 for A, B"},
        {"failed read", 0, -5, 2, bytes, false, 1, 0, "NVM read failed: (Result) -5 for A, B"},
        {"write", 1, 0, 0, nullptr, true, 0, 1, "NVM data written: 0xA, 0xB"},
        {"failed write", 1, 3, 0, nullptr, true, 0, 1, "Error: NVM write failed: (Result) 3 for 0xA, 0xB"},
        {"command 2", 2, 0, 2, bytes, true, 0, 0, ""},
        {"command 3", 3, 0, 2, bytes, true, 0, 0, "Error: Unknown NVM result received: (Command) 3 from 0xA, 0xB"},
    };
    for (const Case& c : cases) {
        // Start each case with a value in the table.
        OEMInterface::NVMResultPayload seed{0, 0, 0xA, 0xB, 2, bytes};
        // Handed straight to the handler before the listener exists and the log is cleared, so the
        // seed shows up in neither.
        handler->nvmResultReceived(seed);
        Listener listener(*handler);
        log.clear();
        // The event is handled within this call, so the checks below need no wait. The cast keeps
        // the bits of -5, which the handler logs as -5 again.
        ornal_testhost_raise_nvm_result(host.get(), c.command, static_cast<uint32_t>(c.result), 0xA, 0xB, c.length,
                                        c.data);
        EXPECT_EQ(c.valueAfter, !valueOf(0xA, 0xB).empty()) << c.name;
        EXPECT_EQ(c.changed, listener.changes().size()) << c.name;
        EXPECT_EQ(c.written, listener.writes().size()) << c.name;
        if (*c.line != '\0') {
            EXPECT_EQ(1u, log.linesWith(c.line).size()) << c.name;
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.name;
        }
    }
}

TEST_F(DiagnosisDataHandlerTest, HostFailuresOfTheNVMReachTheListeners) {
    makePublishedHandler();
    Listener listener(*handler);
    // Makes the next two commands fail with result 7, one for the read and one for the write
    // below.
    ornal_testhost_nvm_fail_next(host.get(), 2, 7);
    unsigned char value[] = {1};
    handler->requestValue(3, 4, 1);
    handler->submitValue(3, 4, 1, value);
    ASSERT_TRUE(listener.waitChanges(1));
    ASSERT_TRUE(listener.waitWrites(1));
    // A failed read still raises a change, with no value present, so a waiting listener is not
    // left without an answer.
    EXPECT_FALSE(listener.changes()[0].present);
    EXPECT_EQ(7, listener.writes()[0]);
    // The failed write stored nothing in the host's memory either.
    EXPECT_EQ(-1, ornal_testhost_nvm_read(host.get(), 3, 4, nullptr, 0));
    // A command the host refuses outright brings no event.
    ornal_testhost_set_result(host.get(), ORNAL_CB_NVM_COMMAND, 1);
    EXPECT_EQ(ORNAL_NVM_FAILED, handler->submitValue(3, 4, 1, value));
}

TEST_F(DiagnosisDataHandlerTest, WithoutADispatcherRequestsAndSubmissionsFail) {
    DiagnosisDataHandler alone(nullptr);
    EXPECT_EQ(1u, log.linesWith("Error: Failed to get OEMDispatcher").size());
    // Has no return value, so the error line checked below is the only trace of the failure.
    alone.requestValue(1, 2, 3);
    unsigned char byte = 0;
    EXPECT_EQ(ORNAL_NVM_FAILED, alone.submitValue(1, 2, 1, &byte));
    EXPECT_EQ(1u, log.linesWith("Error: requestValue has no OEMDispatcher").size());
    EXPECT_EQ(1u, log.linesWith("Error: submitValue has no OEMDispatcher").size());
    // Results need no dispatcher.
    unsigned char bytes[] = {4};
    // A successful read of one byte for key 1, 2: command 0 and result 0 come first, then the key,
    // the length and the data.
    OEMInterface::NVMResultPayload result{0, 0, 1, 2, 1, bytes};
    alone.nvmResultReceived(result);
    DiagnosticDataValue value;
    EXPECT_TRUE(alone.getValue(1, 2, value));

    // The default constructor finds no dispatcher in an empty locator.
    log.clear();
    // This test never calls makePublishedHandler, so the locator holds no dispatcher to find.
    DiagnosisDataHandler unpublished;
    EXPECT_EQ(1u, log.linesWith("Failed to get OEMDispatcher").size());
}

TEST_F(DiagnosisDataHandlerTest, AHostWithoutNVMCallbacksAnswersEveryCommandWithOne) {
    // Registers anew after switching the callbacks off, so the dispatcher is bound to a host that
    // offers none.
    ornal_testhost_unregister(host.get(), dispatcher.get(), -1);
    ornal_testhost_set_no_callbacks(host.get(), true);
    ornal_testhost_register(host.get(), dispatcher.get(), -1);
    DiagnosisDataHandler bound(dispatcher.get());
    unsigned char byte = 0;
    EXPECT_EQ(ORNAL_NVM_FAILED, bound.submitValue(1, 2, 1, &byte));
    // The failure comes without the host being called at all.
    EXPECT_EQ(0u, ornal_testhost_call_count(host.get(), ORNAL_CB_NVM_COMMAND));
}

TEST_F(DiagnosisDataHandlerTest, TheHandlerUnbindsFromTheDispatcherItWasGiven) {
    // The locator holds another dispatcher than the one the handler bound to.
    Poco::SharedPtr<OEMInterface::OEMDispatcher> other(new OEMInterface::OEMDispatcher);
    // A destructor that looked the dispatcher up again would find this one and unbind from the
    // wrong object.
    ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(OEMInterface::OEMDispatcher), other));
    {
        DiagnosisDataHandler bound(dispatcher.get());
    }
    // A binding left behind would call into the freed handler here.
    unsigned char bytes[] = {1};
    ornal_testhost_raise_nvm_result(host.get(), 0, 0, 1, 2, 1, bytes);
    ornal_testhost_raise_nvm_change(host.get(), 1, 2);
    // A handler that was still bound would answer the change with a read command, so a count of
    // zero shows that the binding is gone.
    EXPECT_EQ(0u, ornal_testhost_call_count(host.get(), ORNAL_CB_NVM_COMMAND));
}

TEST_F(DiagnosisDataHandlerTest, ADispatcherThatGoesFirstIsNeverTouchedAgain) {
    Poco::SharedPtr<OEMInterface::OEMDispatcher> shortLived(new OEMInterface::OEMDispatcher);
    DiagnosisDataHandler bound(shortLived.get());
    // Drops the only owner and so destroys the dispatcher, while the handler, which was given a
    // plain pointer, lives on.
    shortLived = nullptr;
    bound.requestValue(1, 2, 0);
    EXPECT_EQ(1u, log.linesWith("requestValue has no OEMDispatcher").size());
}

TEST_F(DiagnosisDataHandlerTest, DestructionWaitsForAnEventHandlerThatIsRunning) {
    // Held by a plain pointer so that another thread can delete it while an event is running.
    auto* bound = new DiagnosisDataHandler(dispatcher.get());
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Stops inside the event until the test lets go. The entered promise can be set only once, so
    // the test must raise exactly one change.
    struct Blocker {
        std::promise<void>* entered;
        std::shared_future<void> released;
        void changed(const void*, _DiagnosticDataKey&) {
            entered->set_value();
            released.wait();
        }
    } blocker{&entered, released};
    bound->diagnosticDataChanged += Poco::delegate(&blocker, &Blocker::changed);
    unsigned char bytes[] = {1};
    // Needs its own thread, because the call does not return while the blocker waits.
    auto event = std::async(std::launch::async,
                            [&] { ornal_testhost_raise_nvm_result(host.get(), 0, 0, 1, 2, 1, bytes); });
    // Makes sure the event is inside the handler before destruction starts; otherwise the delete
    // could finish first and prove nothing.
    entered.get_future().wait();
    auto destroyed = std::async(std::launch::async, [&] { delete bound; });
    // Still unfinished after 100 ms means that the destructor is waiting for the blocked event.
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(100)));
    release.set_value();
    event.get();
    ASSERT_EQ(std::future_status::ready, destroyed.wait_for(std::chrono::milliseconds(kWaitMs)));
}

// Events on the host's thread while other threads read the table and write:
// run under ThreadSanitizer this shows the table is guarded.
TEST_F(DiagnosisDataHandlerTest, HostEventsAndReadersOnOtherThreadsShareTheTableSafely) {
    makePublishedHandler();
    Listener listener(*handler);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                DiagnosticDataValue value;
                if (handler->getValue(1, 1, value)) {
                    // The writer alternates between one and two bytes, so another size would mean
                    // a half-replaced value.
                    EXPECT_TRUE(value.size == 1 || value.size == 2);
                }
                unsigned char field = 0;
                // The result is not checked, since the value may be erased at this moment. The
                // call is here to add reads through the static path.
                DiagnosisDataHandler::getDiagValue<unsigned char>(1, 1, 0, 0, 8, field);
            }
        });
    }
    for (unsigned char i = 0; i < 100; ++i) {
        unsigned char bytes[] = {i, i};
        // The length is 1 for even i and 2 for odd i, so the stored size changes with each round.
        ornal_testhost_raise_nvm_result(host.get(), 0, 0, 1, 1, 1u + (i % 2), bytes);
        ornal_testhost_raise_nvm_change(host.get(), 1, 1);
    }
    // The readers are joined before the ASSERT below, since leaving the test with joinable threads
    // would end the process.
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    // Each round brings two changes: one for the raised read and one for the answer to the read
    // that the raised change triggers. For 100 rounds that makes 200.
    ASSERT_TRUE(listener.waitChanges(200));
}

// Adds a published handler with the three bytes 0x12 0x34 0x56 under key 1, 2, set without a
// request to the host.
class DiagValueTest : public DiagnosisDataHandlerTest {
protected:
    DiagValueTest() {
        makePublishedHandler();
        unsigned char bytes[] = {0x12, 0x34, 0x56};
        OEMInterface::NVMResultPayload result{0, 0, 1, 2, sizeof bytes, bytes};
        handler->nvmResultReceived(result);
    }
};

TEST_F(DiagValueTest, BitFieldsAreReadFromTheLeastSignificantBitUpAcrossTwoBytes) {
    struct Case {
        uint8_t byteOffset;
        uint32_t bitOffset;
        uint8_t bitCount;
        bool found;
        unsigned char value;
    };
    // The start bit is byteOffset * 8 + bitOffset. In the first case that is 12, so the field
    // takes the high half of 0x34 (3) as its low part and the low half of 0x56 (6) as its high
    // part: 0x63. A bit offset may pass its byte: 20 is the high half of 0x56, 5. Zero bits, or
    // more than unsigned char holds, are refused. In the wrapping cases 0xFFFFFFFC + 8 would
    // become 4 in 32 bits.
    const std::vector<Case> cases = {
        {1, 4, 8, true, 0x63},
        {0, 0, 4, true, 0x2},
        {0, 4, 4, true, 0x1},
        {0, 0, 8, true, 0x12},
        {0, 20, 4, true, 0x5},
        {0, 0, 0, false, 0},
        {0, 0, 9, false, 0},
        {2, 4, 8, false, 0},   // 20 + 8 bits are more than 24
        {2, 0, 8, true, 0x56},
        {3, 0, 1, false, 0},
        // Offsets whose 32-bit sum with the count would wrap to a small
        // position inside the value.
        {0, 0xFFFFFFFCu, 8, false, 0},
        {255, 0xFFFFF800u, 8, false, 0},
        {0, 0xFFFFFFFFu, 1, false, 0},
    };
    for (const Case& c : cases) {
        // A marker that no case expects as a value, so a write to the output on failure would be
        // noticed.
        unsigned char out = 0xEE;
        EXPECT_EQ(c.found, DiagnosisDataHandler::getDiagValue<unsigned char>(1, 2, c.byteOffset, c.bitOffset,
                                                                            c.bitCount, out))
            << int(c.byteOffset) << "/" << c.bitOffset << "/" << int(c.bitCount);
        EXPECT_EQ(c.found ? c.value : 0xEE, out) << int(c.byteOffset) << "/" << c.bitOffset;
    }
}

TEST_F(DiagValueTest, TheBitFormSetsItsResultOnlyWhenTheBitIsThere) {
    bool out = false;
    EXPECT_TRUE(DiagnosisDataHandler::getDiagValue(1, 2, 0, 1, out));  // 0x12: bit 1 is 1
    EXPECT_TRUE(out);
    // The return value tells that the bit exists, and out tells its state: bit 0 of 0x12 is there
    // but clear.
    EXPECT_TRUE(DiagnosisDataHandler::getDiagValue(1, 2, 0, 0, out));
    EXPECT_FALSE(out);
    // Set to true first, so that a missing key that wrote false would be caught.
    out = true;
    EXPECT_FALSE(DiagnosisDataHandler::getDiagValue(9, 9, 0, 0, out));
    EXPECT_TRUE(out);
    unsigned char field = 0;
    // The fixture still owns the handler afterwards; only the lookup in the locator fails, and the
    // static call has to report that as not found.
    while (ApplicationServices::getLocator()->erase(&typeid(DiagnosisDataHandler))) {
    }
    EXPECT_FALSE(DiagnosisDataHandler::getDiagValue<unsigned char>(1, 2, 0, 0, 8, field));
}

}  // namespace
