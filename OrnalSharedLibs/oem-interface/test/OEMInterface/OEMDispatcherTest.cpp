/*
 * Drives the dispatcher against test hosts that record every callback they receive, then compares
 * those records with what was passed in. A call on the dispatcher goes to the callbacks registered
 * under its id, and the record of a direct call can be read as soon as it returns. Log lines take
 * another path: they are queued together with their callbacks and delivered by a separate log
 * thread, so tests wait with waitLog or flushLog before reading them. A test that registers a
 * local host has to release the dispatcher before that host is destroyed, because queued lines may
 * still point to it. The OEMLogThreadTest cases work without the fixture and cover starting,
 * stopping and the bounded queue.
 */
#include "OEMInterface/OEMDispatcher.h"

#include "HostTestSupport.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ornal_oem_test {
namespace {

using namespace OEMInterface;

// Adds nothing to its base. It gives these tests a suite name of their own, while the host and the
// dispatcher they use come from the base.
class OEMDispatcherTest : public DispatcherTest {};

TEST_F(OEMDispatcherTest, EveryCallbackIdReachesTheCHostWithItsArguments) {
    // Kept to tell the two delivery paths apart: the acquire callback must run on this very
    // thread, the log callback on a different one.
    const unsigned long self = static_cast<unsigned long>(pthread_self());
    unsigned char* buffer = nullptr;
    EXPECT_EQ(ORNAL_IPC_OK, dispatcher->callIPCAcquireMessageBuffer(64, &buffer));
    EXPECT_NE(nullptr, buffer);
    const unsigned char message[3] = {1, 2, 3};
    EXPECT_EQ(ORNAL_IPC_OK, dispatcher->callIPCSendMessage(0x11, 0x22, 3, message));
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_WARNING, "a warning");
    const unsigned char bytes[2] = {9, 8};
    dispatcher->callLogBinary(ORNAL_LOG_LEVEL_DEBUG, bytes, 2);
    dispatcher->callLogEvent("one", "two", "three", 7);
    unsigned char value[4] = {};
    EXPECT_EQ(ORNAL_NVM_OK, dispatcher->callNVMCommand(ORNAL_NVM_WRITE, 0xAB, 0xCD, 4, value));
    int request = 0;
    int response = 0;
    dispatcher->callSyncRequest(3001, &request, &response);
    const Ornal_Ifc_ServiceRunningState_t state{1};
    dispatcher->callSendEventServiceRunningState(state);
    waitLog("a warning");

    // Fetches the single recorded call for an id. A wrong count is reported but does not stop the
    // test, and with no call at all an empty record is returned, so the checks that follow fail
    // instead of indexing an empty vector.
    auto only = [&](int id) {
        const auto calls = callsOf(host.get(), id);
        EXPECT_EQ(1u, calls.size()) << id;
        return calls.empty() ? OrnalHostCall{} : calls[0];
    };
    OrnalHostCall call = only(ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER);
    EXPECT_EQ(64u, call.values[0]);
    // The recorded pointer is the address of the local variable, not the buffer it now points to.
    // This shows that the out parameter itself was passed through without a temporary in between.
    EXPECT_EQ(static_cast<void const*>(&buffer), call.pointers[0]);
    EXPECT_EQ(host.get(), call.context);
    EXPECT_EQ(self, call.thread);
    call = only(ORNAL_CB_IPC_SEND_MESSAGE);
    EXPECT_EQ((std::vector<unsigned>{0x11, 0x22, 3}), (std::vector<unsigned>{call.values[0], call.values[1], call.values[2]}));
    EXPECT_EQ(static_cast<void const*>(message), call.pointers[0]);
    // The helper for single calls does not fit here, because the dispatcher also sends trace and
    // timing lines through the same callback. The wanted line is picked by its text.
    for (const auto& logged : callsOf(host.get(), ORNAL_CB_LOG_MESSAGE)) {
        if (std::string(logged.text) == "a warning") {
            call = logged;
        }
    }
    EXPECT_EQ(ORNAL_LOG_LEVEL_WARNING, call.level);
    EXPECT_EQ(0u, call.values[0]);
    EXPECT_STREQ("a warning", call.text);
    EXPECT_NE(self, call.thread);  // the log thread
    call = only(ORNAL_CB_LOG_BINARY);
    EXPECT_EQ(ORNAL_LOG_LEVEL_DEBUG, call.level);
    EXPECT_EQ(2u, call.values[1]);
    EXPECT_EQ(static_cast<void const*>(bytes), call.pointers[0]);
    call = only(ORNAL_CB_LOG_EVENT);
    EXPECT_STREQ("one|two|three", call.text);
    EXPECT_EQ(7u, call.values[0]);
    call = only(ORNAL_CB_NVM_COMMAND);
    EXPECT_EQ((std::vector<unsigned>{ORNAL_NVM_WRITE, 0xAB, 0xCD, 4}),
              (std::vector<unsigned>{call.values[0], call.values[1], call.values[2], call.values[3]}));
    EXPECT_EQ(static_cast<void const*>(value), call.pointers[0]);
    call = only(ORNAL_CB_SYNC_REQUEST);
    EXPECT_EQ(3001u, call.values[0]);
    EXPECT_EQ(static_cast<void const*>(&request), call.pointers[0]);
    EXPECT_EQ(static_cast<void const*>(&response), call.pointers[1]);
    call = only(ORNAL_CB_SEND_EVENT);
    // The caller passes no type for this event. The typed method adds 1001 itself, whereas 3001
    // above was handed in by the caller.
    EXPECT_EQ(1001u, call.values[0]);
    EXPECT_EQ(static_cast<void const*>(&state), call.pointers[0]);
    // Ids 7, 9 and 10 are never called by the sync calls (the host records
    // 9 and 10 as -1).
    EXPECT_EQ(0u, ornal_testhost_call_count(host.get(), ORNAL_CB_ASYNC_REQUEST));
    for (const auto& any : callsOf(host.get(), -1)) {
        EXPECT_NE(-1, any.id);
    }
}

TEST_F(OEMDispatcherTest, IpcAndNvmResultsAreZeroWhenAnyCallbackSucceededElseOne) {
    struct Case {
        int first;
        int second;
        int expected;
    };
    // One success is enough, whatever its position: {1, 0} and {0, 1} both give 0. When all fail,
    // the hosts' own codes are not passed on, so {3, 4} gives 1 and neither 3 nor 4.
    const Case cases[] = {{1, 0, 0}, {0, 1, 0}, {3, 4, 1}, {0, 0, 0}};
    HostPtr second = makeHost();
    ASSERT_EQ(0, ornal_testhost_register(second.get(), dispatcher.get(), -1));
    for (const Case& c : cases) {
        for (int id : {ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER, ORNAL_CB_IPC_SEND_MESSAGE, ORNAL_CB_NVM_COMMAND}) {
            // Both results are set anew for every case, since the previous case left its own
            // values in the hosts.
            ornal_testhost_set_result(host.get(), id, c.first);
            ornal_testhost_set_result(second.get(), id, c.second);
        }
        unsigned char* buffer = nullptr;
        EXPECT_EQ(c.expected, dispatcher->callIPCAcquireMessageBuffer(8, &buffer)) << c.first << c.second;
        EXPECT_EQ(c.expected, dispatcher->callIPCSendMessage(1, 2, 0, nullptr)) << c.first << c.second;
        EXPECT_EQ(c.expected, dispatcher->callNVMCommand(ORNAL_NVM_READ, 1, 2, 0, nullptr)) << c.first << c.second;
    }
    // Lines queued for the second host reach it before it goes.
    flushLog();
    ASSERT_EQ(0, ornal_testhost_unregister(second.get(), dispatcher.get(), -1));
    ASSERT_EQ(0, ornal_testhost_unregister(host.get(), dispatcher.get(), -1));
    // With nobody registered no callback can succeed, so an empty list yields the failure code
    // just as a list of failing callbacks does.
    EXPECT_EQ(ORNAL_IPC_FAILED, dispatcher->callIPCSendMessage(1, 2, 0, nullptr));
    EXPECT_EQ(ORNAL_NVM_FAILED, dispatcher->callNVMCommand(ORNAL_NVM_READ, 1, 2, 0, nullptr));
    dispatcher = nullptr;  // queued lines still carry the second host's callback
}

TEST_F(OEMDispatcherTest, RegistrationKeepsOneEntryPerContextAndCallbackInOrder) {
    // Despite its name, this variable holds the send-event callback. It is the same function the
    // host is already registered with.
    const void* log = ornal_testhost_callback(ORNAL_CB_SEND_EVENT);
    // The pair of context and callback is already in the table, so registering it again reports
    // success but adds no entry. The only trace is the debug line checked further down.
    EXPECT_EQ(0, dispatcher->registerCallback(ORNAL_CB_SEND_EVENT, host.get(), log));
    EXPECT_EQ(1u, dispatcher->getCallbacks(ORNAL_CB_SEND_EVENT).size());
    HostPtr second = makeHost();
    // The same function with a different context counts as a new entry and is appended, which puts
    // the second host at index 1.
    EXPECT_EQ(0, dispatcher->registerCallback(ORNAL_CB_SEND_EVENT, second.get(), log));
    ASSERT_EQ(2u, dispatcher->getCallbacks(ORNAL_CB_SEND_EVENT).size());
    EXPECT_EQ(second.get(), dispatcher->getCallbacks(ORNAL_CB_SEND_EVENT)[1].m_ctx);
    dispatcher->callSendEventReadyForReceivingEvents();
    EXPECT_EQ(1u, ornal_testhost_call_count(host.get(), ORNAL_CB_SEND_EVENT));
    EXPECT_EQ(1u, ornal_testhost_call_count(second.get(), ORNAL_CB_SEND_EVENT));

    // A null context or a null callback is refused with 2 in both directions, and each of these
    // four calls logs its own error text.
    EXPECT_EQ(2, dispatcher->registerCallback(ORNAL_CB_SEND_EVENT, nullptr, log));
    EXPECT_EQ(2, dispatcher->registerCallback(ORNAL_CB_SEND_EVENT, host.get(), nullptr));
    EXPECT_EQ(2, dispatcher->unregisterCallback(ORNAL_CB_SEND_EVENT, nullptr, log));
    EXPECT_EQ(2, dispatcher->unregisterCallback(ORNAL_CB_SEND_EVENT, host.get(), nullptr));
    EXPECT_EQ(2, dispatcher->unregisterCallback(ORNAL_CB_LOG_EVENT, host.get(), log));  // registered under 8 only
    // An id with no entries gives an empty list rather than a failure. Unregistering under it
    // returns 2, like any other pair that is not found.
    EXPECT_TRUE(dispatcher->getCallbacks(static_cast<CallbackID_t>(42)).empty());
    EXPECT_EQ(2, dispatcher->unregisterCallback(static_cast<CallbackID_t>(42), host.get(), log));
    EXPECT_EQ(0, dispatcher->unregisterCallback(ORNAL_CB_SEND_EVENT, second.get(), log));
    // The line before has already removed this entry. A pair that is not found returns 2 without
    // logging an error, which is why only the four null cases appear in the expected errors.
    EXPECT_EQ(2, dispatcher->unregisterCallback(ORNAL_CB_SEND_EVENT, second.get(), log));
    flushLog();

    char debug[128];
    std::snprintf(debug, sizeof debug, "Debug: Callback (id: 8, ctx: %p) already registered.\n",
                  static_cast<void*>(host.get()));
    EXPECT_EQ((std::vector<std::string>{debug}), logTextsWith(host.get(), "Debug: "));
    EXPECT_EQ((std::vector<std::string>{
                  "Error: Context can not be nullptr. Provide a valid context when registering callbacks.\n",
                  "Error: Callback can not be nullptr. Provide a valid callback when registering callbacks.\n",
                  "Error: Context can not be nullptr. Provide a valid context when unregistering callbacks.\n",
                  "Error: Callback can not be nullptr. Provide a valid callback when unregistering callbacks.\n",
              }),
              logTextsWith(host.get(), "Error: "));
    // The level must agree with the prefix of the text. Lines with none of the three prefixes,
    // such as those starting with \"Trace: \", must come at trace level.
    for (const auto& call : callsOf(host.get(), ORNAL_CB_LOG_MESSAGE)) {
        const std::string text = call.text;
        EXPECT_EQ(text.rfind("Error: ", 0) == 0 ? ORNAL_LOG_LEVEL_ERROR
                  : text.rfind("Debug: ", 0) == 0 ? ORNAL_LOG_LEVEL_DEBUG
                  : text.rfind("Info: ", 0) == 0 ? ORNAL_LOG_LEVEL_INFO
                                                  : ORNAL_LOG_LEVEL_TRACE,
                  call.level)
            << text;
    }

    // Clearing removes the log callbacks too, so even the trace lines of the next two calls reach
    // nobody and the host's total stays at 0. The earlier flush matters here: without it, older
    // lines could still arrive after the host's record is cleared.
    dispatcher->clearCallbacks();
    ornal_testhost_clear(host.get());
    dispatcher->callSendEventReadyForReceivingEvents();
    EXPECT_EQ(ORNAL_NVM_FAILED, dispatcher->callNVMCommand(ORNAL_NVM_READ, 0, 0, 0, nullptr));
    EXPECT_EQ(0u, ornal_testhost_call_count(host.get(), -1));
    // Released here because the second host is a local and would otherwise be destroyed before the
    // fixture's dispatcher.
    dispatcher = nullptr;
}

// The entries of an id read while another thread registers under it: what
// comes back is the dispatcher's copy, never the table itself, which the
// registration may move at any time.
TEST_F(OEMDispatcherTest, EntriesReadWhileAnotherThreadRegistersAreACopyTakenUnderTheLock) {
    // No callback is registered under this id beforehand, so the entries read back are exactly
    // those added below, starting from none.
    const CallbackID_t id = static_cast<CallbackID_t>(42);
    const void* callback = ornal_testhost_callback(ORNAL_CB_SEND_EVENT);
    constexpr std::size_t kEntries = 2000;
    // The address of each element serves as a distinct context. The vector gets its full size up
    // front, so the addresses stay put and entry i can be checked against element i.
    std::vector<char> contexts(kEntries);
    std::atomic<bool> done{false};
    std::thread registering([&] {
        for (char& context : contexts) {
            dispatcher->registerCallback(id, &context, callback);
        }
        done = true;
    });
    std::size_t seen = 0;
    std::size_t wrong = 0;
    while (!done) {
        const CallbackEntries entries = dispatcher->getCallbacks(id);
        // Entries are only added here, so a later copy may not be shorter than an earlier one: 9
        // entries after a copy of 10 counts as one error. Each copy must also hold the contexts in
        // registration order.
        wrong += entries.size() < seen ? 1 : 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            wrong += &contexts[i] == entries[i].m_ctx ? 0 : 1;
        }
        seen = entries.size();
    }
    // The join must come before the locals used by the thread go out of scope. The loop may end
    // without having seen the full table, so the final size is checked separately afterwards.
    registering.join();
    EXPECT_EQ(0u, wrong);
    EXPECT_EQ(kEntries, dispatcher->getCallbacks(id).size());
}

TEST_F(OEMDispatcherTest, CallsTraceThemselvesAndTimeEachCallback) {
    HostPtr second = makeHost();
    ASSERT_EQ(0, ornal_testhost_register(second.get(), dispatcher.get(), -1));
    // The second host reports failure for this callback, yet the call below still succeeds through
    // the first host. Both callbacks are timed regardless of their result.
    ornal_testhost_set_result(second.get(), ORNAL_CB_NVM_COMMAND, 1);
    EXPECT_EQ(ORNAL_NVM_OK, dispatcher->callNVMCommand(ORNAL_NVM_READ, 1, 2, 0, nullptr));
    dispatcher->callSendEventReadyForReceivingEvents();
    Ornal_Ifc_IdentityHint_t hint{};
    dispatcher->callSyncRequestGetPSKIdentityHint(&hint);
    flushLog();

    const auto texts = logTexts(host.get());
    // With two hosts, each call gives one trace line followed by one timing line per callback, so
    // three calls make 3 x 3 = 9 lines. The flush adds a marker of its own, hence at least 9 and
    // not exactly 9.
    ASSERT_GE(texts.size(), 9u);
    const std::string timing = " - dt: ";
    EXPECT_EQ("Trace: Calling sync OEM callback 'NVMCommand'.\n", texts[0]);
    // Only the beginning is compared, because the measured time differs from run to run. The unit
    // at the end is checked separately below.
    EXPECT_EQ(0u, texts[1].rfind("Info: callNVMCommand - OEM callNVMCommand callback - dt: ", 0)) << texts[1];
    EXPECT_EQ(0u, texts[2].rfind("Info: callNVMCommand - OEM callNVMCommand callback - dt: ", 0)) << texts[2];
    EXPECT_EQ(" ms\n", texts[2].substr(texts[2].size() - 4));
    EXPECT_EQ("Trace: Calling sync OEM callback 'EventReadyForReceivingEvents'.\n", texts[3]);
    EXPECT_EQ(0u, texts[4].rfind("Info: callSendEvent - OEM callSendEvent callback for eventType 1000 - dt: ", 0));
    EXPECT_EQ(0u, texts[5].rfind("Info: callSendEvent - OEM callSendEvent callback for eventType 1000 - dt: ", 0));
    EXPECT_EQ("Trace: Calling sync OEM callback 'GetPSKIdentityHint'.\n", texts[6]);
    EXPECT_EQ(0u, texts[7].rfind("Info: callSyncRequest - OEM callSyncRequest callback for type 2000 - dt: ", 0));
    EXPECT_EQ(ORNAL_LOG_LEVEL_TRACE, callsOf(host.get(), ORNAL_CB_LOG_MESSAGE)[0].level);
    EXPECT_EQ(ORNAL_LOG_LEVEL_INFO, callsOf(host.get(), ORNAL_CB_LOG_MESSAGE)[1].level);

    for (OrnalTestHost* each : {host.get(), second.get()}) {
        const auto sent = callsOf(each, ORNAL_CB_SEND_EVENT);
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(1000u, sent[0].values[0]);
        // This event has no payload, so the host receives a null pointer along with type 1000.
        EXPECT_EQ(nullptr, sent[0].pointers[0]);
        const auto requests = callsOf(each, ORNAL_CB_SYNC_REQUEST);
        ASSERT_EQ(1u, requests.size());
        // The hint is purely an output: the request pointer is null and the caller's structure
        // travels as the response.
        EXPECT_EQ(nullptr, requests[0].pointers[0]);
        EXPECT_EQ(static_cast<void const*>(&hint), requests[0].pointers[1]);
    }

    dispatcher->clearCallbacks();
    // Only the log callback is put back. The NVM call then has nothing to run, so it fails and
    // leaves its trace line without any timing line.
    ASSERT_EQ(0, ornal_testhost_register(host.get(), dispatcher.get(), ORNAL_CB_LOG_MESSAGE));
    ornal_testhost_clear(host.get());
    EXPECT_EQ(ORNAL_NVM_FAILED, dispatcher->callNVMCommand(ORNAL_NVM_READ, 1, 2, 0, nullptr));
    flushLog();
    EXPECT_EQ(2u, logTexts(host.get()).size());  // the trace and the marker, no timing line
    dispatcher = nullptr;
}

TEST_F(OEMDispatcherTest, TypedRequestsCarryTheirTypeAndTheHostsAnswer) {
    const Ornal_Ifc_PortTuple_t ports{29777, 50123, "::1"};
    Ornal_Ifc_ClientData_t data{};
    dispatcher->callSyncRequestGetClientType(&ports, &data);
    EXPECT_EQ(0u, data.clientType);  // a host that does not answer: unknown

    ornal_testhost_answer_client_data(host.get(), true, ORNAL_CLIENT_INTERNAL);
    dispatcher->callSyncRequestGetClientType(&ports, &data);
    // The host wrote its answer straight into the caller's structure. The value 50123 is the
    // second port of the tuple above, which shows that the request data reached the host as well.
    EXPECT_EQ(1u, data.clientType);
    EXPECT_EQ(50123u, data.clientValue);

    char text[1024] = {};
    // The structure carries the size and the address of the caller's buffer, and the host writes
    // the text there. Without an answer from the host the buffer stays empty.
    Ornal_Ifc_ClientDeviceIdent_t ident{sizeof text, text};
    dispatcher->callSyncRequestGetClientDeviceIdentification(&ports, &ident);
    EXPECT_STREQ("", text);
    ornal_testhost_answer_device_ident(host.get(), "device-7");
    dispatcher->callSyncRequestGetClientDeviceIdentification(&ports, &ident);
    EXPECT_STREQ("device-7", text);

    ornal_testhost_clear(host.get());
    struct Case {
        std::function<void()> call;
        unsigned type;
        const char* name;
    };
    Ornal_Ifc_Buffer_t buffer{};
    Ornal_Ifc_SystemUptime_t uptime{};
    Ornal_Ifc_SystemVehicleTime_t time{};
    Ornal_Ifc_Filestate_t filestate{};
    unsigned char seed = 0;
    // Pairs each typed method with the number it must send and the name it must put in its trace
    // line. The two can go wrong independently, so both are checked.
    const Case cases[] = {
        {[&] { dispatcher->callSyncRequestGetPSKClientIdentity(&buffer); }, 2001, "GetPSKClientIdentity"},
        {[&] { dispatcher->callSyncRequestGetPSKByClientIdentity(&buffer, &buffer); }, 2002, "GetPSKByClientIdentity"},
        {[&] { dispatcher->callSyncRequestGetClientContext(&ports, &buffer); }, 2004, "GetClientContext"},
        {[&] { dispatcher->callSyncRequestSystemRequest_GetRandomBytes(&seed, &buffer); }, 3000,
         "SystemRequest_GetRandomBytes"},
        {[&] { dispatcher->callSyncRequestSystemRequest_GetSystemUptime(&uptime); }, 3001,
         "SystemRequest_GetSystemUptime"},
        {[&] { dispatcher->callSyncRequestSystemRequest_GetVehicleTime(&time); }, 3002, "SystemRequest_GetVehicleTime"},
        {[&] { dispatcher->callSyncRequestSystemRequest_ReadFile(&buffer, &buffer); }, 3004, "SystemRequest_ReadFile"},
        {[&] { dispatcher->callSyncRequestSystemRequest_WriteFile(&buffer, &filestate); }, 3005,
         "SystemRequest_WriteFile"},
        {[&] { dispatcher->callSyncRequestSystemRequest_GetExternalIP(&buffer); }, 3006, "SystemRequest_GetExternalIP"},
    };
    for (const Case& c : cases) {
        c.call();
        // The request itself is recorded by the time the call returns, but its trace line passes
        // through the log thread and has to be flushed before it can be counted.
        flushLog();
        const auto requests = callsOf(host.get(), ORNAL_CB_SYNC_REQUEST);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(c.type, requests.back().values[0]) << c.name;
        EXPECT_EQ(1u, logTextsWith(host.get(), std::string("Trace: Calling sync OEM callback '") + c.name + "'.\n").size())
            << c.name;
    }
}

TEST_F(OEMDispatcherTest, AnAsyncRequestCallbackCalledOutsideARequestIsReported) {
    // Entries built by hand belong to no request. Visiting the async one must log an error, while
    // visiting the sync one must not, so two visits leave exactly one line.
    CallbackEntry<void const*> entry(ORNAL_CB_ASYNC_REQUEST, host.get(), ornal_testhost_callback(7));
    dispatcher->visitCall(entry);
    CallbackEntry<void const*> other(ORNAL_CB_SYNC_REQUEST, host.get(), ornal_testhost_callback(6));
    dispatcher->visitCall(other);
    flushLog();
    EXPECT_EQ((std::vector<std::string>{"Error: OEMDispatcher: no callback with async request expected but used\n"}),
              logTextsWith(host.get(), "OEMDispatcher:"));
    // An entry made outside a request still has a call context, and that context reports the id
    // with all bits set.
    EXPECT_EQ(0xFFFFFFFFu, entry.m_requestCallContext->getRequestId());
}

TEST_F(OEMDispatcherTest, LogTextsReachTheHostAsDataNeverAsAFormat) {
    // Used as a printf format, this text would make %n write and %s read through arguments that
    // were not supplied, and %% would shrink to a single percent sign.
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_ERROR, "client sent %n%s%s and %d%%");
    waitLog("client sent");
    const auto calls = callsOf(host.get(), ORNAL_CB_LOG_MESSAGE);
    ASSERT_EQ(1u, calls.size());
    EXPECT_STREQ("client sent %n%s%s and %d%%", calls[0].text);
    // The host's log callback is variadic. It gets the fixed format \"%s\", and the text follows
    // as its only argument.
    EXPECT_STREQ("%s", static_cast<const char*>(calls[0].pointers[0]));
}

TEST_F(OEMDispatcherTest, ATextOfAnyBytesReachesTheHostWholeAsOneLine) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the embedded zero. As a plain C string the text would
    // already end after \"peer said a\".
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_ERROR, "peer said a\0b\r\nforged line\n"s);
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_ERROR, "peer said \x1b[2J"s);
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_ERROR, "peer said plain\n"s);
    flushLog();
    // Control bytes inside the text become visible escapes: zero turns into \\x00, carriage return
    // into \\x0d, an inner newline into \\x0a and escape into \\x1b. A newline at the very end
    // stays as it is, so one message cannot appear as two lines.
    EXPECT_EQ((std::vector<std::string>{"peer said a\\x00b\\x0d\\x0aforged line\n", "peer said \\x1b[2J",
                                        "peer said plain\n"}),
              logTextsWith(host.get(), "peer said"));
}

TEST_F(OEMDispatcherTest, EachLineGoesToTheLogCallbacksRegisteredWhenItWasQueued) {
    HostPtr late = makeHost();
    // The delay keeps the log thread busy with the first line, so the registrations below change
    // while later lines are still queued.
    ornal_testhost_set_log_delay_ms(host.get(), 300);
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_INFO, "first");   // holds the log thread
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_INFO, "second");  // for host only
    ASSERT_EQ(0, ornal_testhost_register(late.get(), dispatcher.get(), ORNAL_CB_LOG_MESSAGE));
    dispatcher->callLogMessage(ORNAL_LOG_LEVEL_INFO, "third");   // for both, host first
    // By now the third line is queued with the callbacks of both hosts. Unregistering affects
    // lines queued from here on, so this host still receives the third one.
    ASSERT_EQ(0, ornal_testhost_unregister(host.get(), dispatcher.get(), ORNAL_CB_LOG_MESSAGE));
    ASSERT_TRUE(ornal_testhost_wait_log(late.get(), "third", kWaitMs));
    waitLog("third");
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), logTexts(host.get()));
    EXPECT_EQ((std::vector<std::string>{"third"}), logTexts(late.get()));
    const auto hostThird = callsOf(host.get(), ORNAL_CB_LOG_MESSAGE).at(2);
    const auto lateThird = callsOf(late.get(), ORNAL_CB_LOG_MESSAGE).at(0);
    // One log thread serves all hosts, so both copies of the line carry the same thread id, and it
    // is not the caller's.
    EXPECT_EQ(hostThird.thread, lateThird.thread);
    EXPECT_NE(static_cast<unsigned long>(pthread_self()), lateThird.thread);
    dispatcher = nullptr;  // before the late host goes
}

TEST_F(OEMDispatcherTest, DestructionDiscardsQueuedLinesAndWaitsBoundedlyForASlowHost) {
    // Delivering all ten lines at this pace would take 10 x 500 ms = 5 s. Fewer than ten recorded
    // calls after destruction show that the remaining lines were discarded rather than delivered.
    ornal_testhost_set_log_delay_ms(host.get(), 500);
    for (int i = 0; i < 10; ++i) {
        dispatcher->callLogMessage(ORNAL_LOG_LEVEL_INFO, ("line " + std::to_string(i)).c_str());
    }
    const auto before = std::chrono::steady_clock::now();
    dispatcher = nullptr;
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(11));
    EXPECT_LT(ornal_testhost_call_count(host.get(), ORNAL_CB_LOG_MESSAGE), 10u);
}

TEST(OEMLogThreadTest, CreatingAndDestroyingAtOnceNeverHangsAndEarlyLinesAreKept) {
    for (int i = 0; i < 200; ++i) {
        // Destroyed right after construction, when the log thread may not have begun to run yet. A
        // stop request that got lost at this point would leave the destructor waiting.
        OEMDispatcher dispatcher;
    }
    for (int i = 0; i < 20; ++i) {
        HostPtr host = makeHost();
        {
            // The inner block ends the dispatcher's life before the host's, which is declared
            // outside it.
            OEMDispatcher dispatcher;
            ASSERT_EQ(0, ornal_testhost_register(host.get(), &dispatcher, ORNAL_CB_LOG_MESSAGE));
            dispatcher.callLogMessage(ORNAL_LOG_LEVEL_INFO, "right after construction");
            ASSERT_TRUE(ornal_testhost_wait_log(host.get(), "right after construction", kWaitMs)) << i;
        }
    }
    OEMLogMessageHandler handler;
    handler.start();
    // The stop request has to be remembered: the thread started afterwards must notice it and
    // return at once instead of waiting for messages. A failed join after 10 s means it was lost.
    handler.shutdown();  // before the thread runs
    Poco::Thread thread;
    thread.start(handler);
    EXPECT_TRUE(thread.tryJoin(10000));
}

// What a LogMessage callback of the bounded-queue test received.
struct LogRecord {
    // Guards the lines, which the log thread appends while the test thread waits for them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<_tag_ornal_log_levels, std::string>> lines;
};

// Stands in for a host's LogMessage callback, with the record as its context. It relies on the
// dispatcher passing exactly one string after the format, so it reads that argument directly
// without parsing the format. The text is copied, so the record does not depend on how long the
// caller's pointer stays valid.
void recordLog(void const* context, unsigned int, _tag_ornal_log_levels level, char const* format, ...) {
    auto* record = static_cast<LogRecord*>(const_cast<void*>(context));
    va_list arguments;
    va_start(arguments, format);
    const char* text = va_arg(arguments, const char*);
    va_end(arguments);
    std::lock_guard<std::mutex> lock(record->mutex);
    record->lines.emplace_back(level, text);
    record->changed.notify_all();
}

TEST(OEMLogThreadTest, AStalledHostKeepsOnlyTheNewestLinesAndHearsOnceHowManyWentMissing) {
    LogRecord record;
    // The table holds untyped pointers, so the function is cast. Nothing checks its signature
    // afterwards, and it must match the way log callbacks are called.
    const CallbackEntries callbacks{CallbackEntry<void const*>(
        ORNAL_CB_LOG_MESSAGE, &record, reinterpret_cast<void const*>(&recordLog))};
    OEMLogMessageHandler handler(3);
    handler.start();
    // No thread delivers yet: as while the host's callback stalls.
    for (int i = 0; i < 10; ++i) {
        handler.enqueueMessage(new OEMLogMsg("line " + std::to_string(i), ORNAL_LOG_LEVEL_INFO, callbacks));
    }
    // The queue holds three lines, so of ten the seven oldest, 0 to 6, are dropped, and 7 to 9
    // remain.
    EXPECT_EQ(7u, handler.droppedCount());
    Poco::Thread thread;
    thread.start(handler);
    {
        std::unique_lock<std::mutex> lock(record.mutex);
        // Four lines are expected: the notice about the loss and the three that were kept.
        // Shutdown is requested only after they have arrived, so it cannot cut the delivery short.
        ASSERT_TRUE(record.changed.wait_for(lock, std::chrono::seconds(20), [&] { return record.lines.size() >= 4; }));
    }
    handler.shutdown();
    ASSERT_TRUE(thread.tryJoin(20000));
    // Once the thread has been joined nobody else writes to the record, so it can be read without
    // the lock. Exactly four lines also means the notice came only once.
    ASSERT_EQ(4u, record.lines.size());
    EXPECT_EQ(ORNAL_LOG_LEVEL_WARNING, record.lines[0].first);
    EXPECT_EQ("OEM log queue full: 7 older log lines dropped while the host's log callback did not keep up",
              record.lines[0].second);
    EXPECT_EQ("line 7", record.lines[1].second);
    EXPECT_EQ("line 8", record.lines[2].second);
    EXPECT_EQ("line 9", record.lines[3].second);
    // Reporting the loss resets the count, so a later notice would cover only lines dropped after
    // this one.
    EXPECT_EQ(0u, handler.droppedCount());
}

TEST_F(OEMDispatcherTest, FrameworkLogLinesReachTheHostWhileTheDispatcherIsRegistered) {
    Logging::Log::ConfigureLogging("test");
    ORNAL_LOG_ERROR("before registration");
    // Framework logging finds the dispatcher through the locator, under its type. The line logged
    // before this insert therefore does not reach the host.
    ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(OEMDispatcher), Poco::Any(dispatcher)));
    ORNAL_LOG_ERROR("while registered " << 42);
    ORNAL_LOG_DEBUG("below the level");
    ASSERT_TRUE(ApplicationServices::getLocator()->erase(&typeid(OEMDispatcher)));
    // Logged before the wait and the flush, so if it were still forwarded it would show up in the
    // count below.
    ORNAL_LOG_ERROR("after erasure");
    waitLog("while registered 42");
    flushLog();
    const auto lines = callsOf(host.get(), ORNAL_CB_LOG_MESSAGE);
    // One is the error logged while registered, the other is the flush marker. The debug line is
    // filtered out by the log level.
    ASSERT_EQ(2u, lines.size());
    const std::string text = lines[0].text;
    EXPECT_EQ(ORNAL_LOG_LEVEL_ERROR, lines[0].level);
    // The framework may put its own text in front of the level, so the comparison starts at
    // \"Error: \".
    EXPECT_EQ("Error: while registered 42", text.substr(text.find("Error: ")));
}

TEST_F(OEMDispatcherTest, CallbacksMayBeRegisteredWhileOtherThreadsCallAndLog) {
    std::atomic<bool> stop{false};
    // Counts the passes of all four threads together, so the test can tell when enough calls have
    // run.
    std::atomic<int> rounds{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                ++rounds;
                dispatcher->callLogMessage(ORNAL_LOG_LEVEL_DEBUG, "busy");
                Ornal_Ifc_ClientData_t data{};
                dispatcher->callSyncRequestGetClientType(nullptr, &data);
                dispatcher->callNVMCommand(ORNAL_NVM_READ, 0, 0, 0, nullptr);
            }
        });
    }
    // Unregistered hosts stay alive in this vector too, because a call under way or a queued line
    // may still hold a copy of their entries.
    std::vector<HostPtr> hosts;
    for (int i = 0; i < 20; ++i) {
        hosts.push_back(makeHost());
        ASSERT_EQ(0, ornal_testhost_register(hosts.back().get(), dispatcher.get(), -1));
        // Every second pass removes the host added just before: pass 1 removes host 0, pass 3
        // removes host 2. The table thus grows and shrinks under load, and ten of the twenty hosts
        // remain at the end.
        if (i % 2 == 1) {
            ASSERT_EQ(0, ornal_testhost_unregister(hosts[i - 1].get(), dispatcher.get(), -1));
        }
    }
    // Registering may finish before the callers have done much, so the test waits for at least 400
    // passes.
    while (rounds.load() < 400) {
        std::this_thread::yield();
    }
    stop = true;
    for (auto& caller : callers) {
        // All callers use the dispatcher, so they must have ended before it is released below.
        caller.join();
    }
    EXPECT_GT(ornal_testhost_call_count(host.get(), ORNAL_CB_SYNC_REQUEST), 0u);
    dispatcher = nullptr;  // before the hosts go
}

}  // namespace
}  // namespace ornal_oem_test
