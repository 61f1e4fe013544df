/*
 * Tests bindings from end to end: a test host raises an event, a change or an answer, the
 * dispatcher hands it to the bindings, and a Receiver records what its delegate got. The tests
 * then compare payloads, trigger counts and the host's recorded log lines. Deliveries are checked
 * right after the raise call, but log lines come through the log thread and need flushLog() first.
 * Handles are released in different orders, before, during and after delivery, to pin down who may
 * outlive whom.
 */
#include "OEMInterface/OEMBindings.h"

#include "HostTestSupport.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <mutex>
#include <vector>

namespace ornal_oem_test {
namespace {

using namespace OEMInterface;

// Receives payloads of one type; records what arrived, on which thread, and
// runs an optional action inside the delegate.
template <class P>
class Receiver {
public:
    // Recording comes first, so a payload counts as received even if the action then throws. The
    // lock is released before the action runs, so the action may take its time, throw or drop the
    // binding's handle without holding it.
    void onPayload(P& payload) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(payload);
            m_addresses.push_back(&payload);
            m_threads.push_back(static_cast<unsigned long>(pthread_self()));
        }
        if (m_action) {
            m_action(payload);
        }
    }
    // The delegate keeps a plain pointer to this receiver, so the receiver must outlive the
    // binding. The tests declare the receiver before the handle, and locals are destroyed in
    // reverse order.
    Poco::Delegate<Receiver, P, false> delegate() { return Poco::Delegate<Receiver, P, false>(this, &Receiver::onPayload); }

    std::vector<P> m_received;
    std::vector<const void*> m_addresses;
    // Stored as unsigned long so that it can be compared with the thread id the host reports.
    std::vector<unsigned long> m_threads;
    // Empty by default. What it throws leaves through the delegate into the binding, which is how
    // the error tests provoke a failure.
    std::function<void(P&)> m_action;
    std::mutex m_mutex;
};

class OEMBindingTest : public DispatcherTest {
protected:
    // A constructor cannot use the ASSERT macros, as they return from the function, so a failed
    // start is reported and the test goes on.
    OEMBindingTest() { EXPECT_TRUE(ornal_testhost_start_events(host.get(), dispatcher.get())); }

    // The host goes before the dispatcher: nothing may call it afterwards.
    void dropHost() {
        // Lines still queued must reach the host before it is unregistered. After the reset its
        // recorded calls are gone, so a test has to check the log before it calls dropHost().
        flushLog();
        ASSERT_EQ(0, ornal_testhost_unregister(host.get(), dispatcher.get(), -1));
        host.reset();
    }
};

TEST_F(OEMBindingTest, ATypedBindingGetsOnlyItsEventTypeOnTheHostsThreadAndCountsEveryEvent) {
    Receiver<AddIPAdapterPayload> receiver;
    BindContext::Ptr handle = dispatcher->bindResponse(receiver.delegate());
    Ornal_Ifc_IPAdapter_t adapter{"fd00::1"};
    // Only 501 matches the bound payload type; its neighbours 500 and 502 show that the number is
    // compared exactly.
    for (int type : {500, 501, 502}) {
        ornal_testhost_raise_event(host.get(), type, &adapter);
    }
    ASSERT_EQ(1u, receiver.m_received.size());
    EXPECT_EQ(501, receiver.m_received[0].eventType);
    // The payload carries the host's own data pointer, which is why the adapter has to live until
    // the checks are done.
    EXPECT_EQ(&adapter, receiver.m_received[0].data);
    EXPECT_STREQ("fd00::1", static_cast<Ornal_Ifc_IPAdapter_t*>(receiver.m_received[0].data)->address);
    EXPECT_EQ(ornal_testhost_event_thread(host.get()), receiver.m_threads[0]);
    // The count rises for events of other types too, so 3 here goes with a single delivery.
    EXPECT_EQ(3, handle->m_triggerCount);
    flushLog();
    // Exactly one trace line shows that the two events that were filtered out are not logged as
    // handled.
    EXPECT_EQ(1u, logTextsWith(host.get(), "Trace: Handle event from OEM with subtype: '" +
                                               std::string(typeid(AddIPAdapterPayload).name()) + "'.\n")
                      .size());
}

TEST_F(OEMBindingTest, TheGenericBindingGetsEveryEventAndBindingsOfOneTypeRunInBindingOrder) {
    Receiver<ReceiveEventPayload<void>> all;
    std::vector<int> order;
    Receiver<EarlyShutdownWarningPayload> first;
    Receiver<EarlyShutdownWarningPayload> second;
    first.m_action = [&](EarlyShutdownWarningPayload&) { order.push_back(1); };
    second.m_action = [&](EarlyShutdownWarningPayload&) { order.push_back(2); };
    BindContext::Ptr allHandle = dispatcher->bindResponse(all.delegate());
    BindContext::Ptr firstHandle = dispatcher->bindResponse(first.delegate());
    BindContext::Ptr secondHandle = dispatcher->bindResponse(second.delegate());
    // 500 is the one type that first and second are bound to, so each runs once, in the order they
    // were bound. No typed overload exists for 777, yet the generic binding gets it as the fifth
    // event.
    for (int type : {500, 504, 505, 506, 777}) {
        ornal_testhost_raise_event(host.get(), type, nullptr);
    }
    ASSERT_EQ(5u, all.m_received.size());
    EXPECT_EQ(777, all.m_received[4].eventType);
    EXPECT_EQ((std::vector<int>{1, 2}), order);

    struct Typed {
        std::function<BindContext::Ptr()> bind;
        int type;
    };
    Receiver<AddServiceDiscoveryInterfacePayload> add;
    Receiver<RemoveServiceDiscoveryInterfacePayload> remove;
    Receiver<NetworkModePayload> mode;
    Receiver<RemoveIPAdapterPayload> removeIp;
    BindContext::Ptr handles[] = {dispatcher->bindResponse(add.delegate()), dispatcher->bindResponse(remove.delegate()),
                                  dispatcher->bindResponse(mode.delegate()),
                                  dispatcher->bindResponse(removeIp.delegate())};
    // The events 504 to 506 of the first loop came before these bindings existed. They leave no
    // trace in them: each handle counts just the four raised here, although only one of the four
    // fits its type.
    for (int type : {502, 504, 505, 506}) {
        ornal_testhost_raise_event(host.get(), type, nullptr);
    }
    // at() throws on an empty vector, so a missing delivery fails the test instead of reading past
    // the end.
    EXPECT_EQ(504, add.m_received.at(0).eventType);
    EXPECT_EQ(505, remove.m_received.at(0).eventType);
    EXPECT_EQ(506, mode.m_received.at(0).eventType);
    EXPECT_EQ(502, removeIp.m_received.at(0).eventType);
    for (auto& handle : handles) {
        EXPECT_EQ(4, handle->m_triggerCount);
    }
}

TEST_F(OEMBindingTest, ADelegateThatThrowsIsLoggedAndTheHostReturnsNormally) {
    Receiver<EarlyShutdownWarningPayload> receiver;
    receiver.m_action = [](EarlyShutdownWarningPayload&) { throw Poco::IOException("flash busy"); };
    BindContext::Ptr handle = dispatcher->bindResponse(receiver.delegate());
    ornal_testhost_raise_event(host.get(), 500, nullptr);
    Receiver<NVMChangePayload> other;
    // An int has no message text, so this takes the path for unknown exceptions, whose log line
    // names the payload type but gives no reason.
    other.m_action = [](NVMChangePayload&) { throw 7; };
    BindContext::Ptr otherHandle = dispatcher->bindResponse(other.delegate());
    ornal_testhost_raise_nvm_change(host.get(), 1, 2);
    flushLog();
    // A delivery that ends in an exception is not counted as a trigger.
    EXPECT_EQ(0, handle->m_triggerCount);
    EXPECT_EQ(0, otherHandle->m_triggerCount);
    // The lines must come in the order of the two failures. The first type name is written out as
    // the mangled name, with the lengths 12 and 27 in front of its parts, so this check depends on
    // a compiler that mangles this way.
    EXPECT_EQ((std::vector<std::string>{
                  "Error: Exception: I/O error: flash busy while processing event from OEM with type: "
                  "'N12OEMInterface27EarlyShutdownWarningPayloadE'.\n",
                  "Error: Exception while processing event from OEM with type: '" +
                      std::string(typeid(NVMChangePayload).name()) + "'.\n"}),
              logTextsWith(host.get(), "Error: "));
}

TEST_F(OEMBindingTest, AnExceptionTextWithANulOrALineBreakIsLoggedWholeOnOneLine) {
    using namespace std::string_literals;
    Receiver<EarlyShutdownWarningPayload> receiver;
    // The s suffix makes a std::string that knows its length. A plain literal would end at the
    // NUL, and the test would see only "flash".
    receiver.m_action = [](EarlyShutdownWarningPayload&) { throw Poco::IOException("flash\0busy\nat 3"s); };
    BindContext::Ptr handle = dispatcher->bindResponse(receiver.delegate());
    ornal_testhost_raise_event(host.get(), 500, nullptr);
    flushLog();
    // The NUL and the inner line break appear as \x00 and \x0a, while the text after them is kept.
    // The line break at the end stays a real one.
    EXPECT_EQ((std::vector<std::string>{"Error: Exception: I/O error: flash\\x00busy\\x0aat 3 while processing event "
                                        "from OEM with type: 'N12OEMInterface27EarlyShutdownWarningPayloadE'.\n"}),
              logTextsWith(host.get(), "Error: "));
}

TEST_F(OEMBindingTest, ATypedBindingWithoutItsSubtypeFailsEveryDeliveryWithALoggedBadCast) {
    Receiver<AddIPAdapterPayload> receiver;
    // Goes to the factory directly, because the typed overloads of bindResponse always pass the
    // subtype that is left out here.
    BindContext::Ptr handle =
        BindingFactory::makeBinding(dispatcher.get(), ORNAL_CB_NONE, receiver.delegate(), Poco::Optional<int>());
    ornal_testhost_raise_event(host.get(), 501, nullptr);
    flushLog();
    // The event has the fitting number 501, and still nothing reaches the delegate; the log line
    // is what tells a maintainer about the wrong binding.
    EXPECT_TRUE(receiver.m_received.empty());
    const auto errors = logTextsWith(host.get(), "Error: Exception: Bad cast exception");
    EXPECT_EQ(1u, errors.size());
}

TEST_F(OEMBindingTest, NvmAndIpcBindingsGetTheHostsPayloadItself) {
    Receiver<NVMChangePayload> changes;
    Receiver<NVMResultPayload> results;
    Receiver<IPCReceiveMessagePayload> messages;
    BindContext::Ptr handles[] = {dispatcher->bindResponse(changes.delegate()), dispatcher->bindResponse(results.delegate()),
                                  dispatcher->bindResponse(messages.delegate())};
    unsigned char value[3] = {1, 2, 3};
    ornal_testhost_raise_nvm_change(host.get(), 0x10, 0x20);
    ornal_testhost_raise_nvm_result(host.get(), 0, 0, 0x10, 0x20, 3, value);
    ornal_testhost_raise_ipc_message(host.get(), 5, 6, 3, value);
    // No binding here is for the connection status, so this call must not raise a count; the
    // message binding stays at 1.
    ornal_testhost_raise_ipc_status(host.get(), 5, true);
    ASSERT_EQ(1u, changes.m_received.size());
    EXPECT_EQ(0x10u, changes.m_received[0].keyHigh);
    EXPECT_EQ(0x20u, changes.m_received[0].keyLow);
    ASSERT_EQ(1u, results.m_received.size());
    EXPECT_EQ(3u, results.m_received[0].length);
    // The pointer is the same, so the bytes are not copied: a delegate that needs them later has
    // to copy them itself.
    EXPECT_EQ(value, results.m_received[0].data);
    ASSERT_EQ(1u, messages.m_received.size());
    EXPECT_EQ(5u, messages.m_received[0].peerAddress);
    EXPECT_EQ(value, messages.m_received[0].message);
    // A count of 1 for each handle shows that the change, the result and the message did not reach
    // each other's bindings.
    for (auto& handle : handles) {
        EXPECT_EQ(1, handle->m_triggerCount);
    }
    // The handles were stored in the order change, result, message, so the result is index 1 and
    // the change index 0. A cast to the wrong binding type would throw.
    EXPECT_EQ(ORNAL_CB_NVM_RESULT, dynamic_cast<OEMEventBinding<NVMResultPayload>&>(*handles[1]).callbackId());
    EXPECT_EQ(ORNAL_CB_NVM_CHANGE, dynamic_cast<OEMEventBinding<NVMChangePayload>&>(*handles[0]).callbackId());
    flushLog();
    EXPECT_EQ(1u, logTextsWith(host.get(), "Trace: Received response from OEM with type: '" +
                                               std::string(typeid(NVMResultPayload).name()) + "'.\n")
                      .size());
}

TEST_F(OEMBindingTest, ReleasingTheLastHandleUnbindsAlsoFromInsideTheDelegate) {
    Receiver<AddIPAdapterPayload> receiver;
    BindContext::Ptr handle = dispatcher->bindResponse(receiver.delegate());
    int triggered = 0;
    // Takes note of the trigger event that follows a delivery, with the binding it was raised for.
    struct Counter {
        int& count;
        void onTrigger(BindContext*& context) {
            ++count;
            last = context;
        }
        BindContext* last = nullptr;
    } counter{triggered};
    handle->m_triggeredEvent += Poco::delegate(&counter, &Counter::onTrigger);
    // Drops the last handle while the binding is in the middle of its delivery, the hardest moment
    // for it to go.
    receiver.m_action = [&](AddIPAdapterPayload&) { handle = nullptr; };
    // Kept as a plain address because handle is null after the event. It is only compared, not
    // followed, since the binding no longer exists by then.
    BindContext* address = handle.get();
    ornal_testhost_raise_event(host.get(), 501, nullptr);
    EXPECT_EQ(1, triggered);  // delivered, triggered, then destroyed
    EXPECT_EQ(address, counter.last);
    // Nothing is bound any more, so the receiver's count stays at the 1 from the first event.
    ornal_testhost_raise_event(host.get(), 501, nullptr);
    EXPECT_EQ(1u, receiver.m_received.size());

    Receiver<NVMChangePayload> changes;
    BindContext::Ptr changeHandle = dispatcher->bindResponse(changes.delegate());
    // The simple case as well: the handle goes before anything is raised, so the delegate gets
    // nothing.
    changeHandle = nullptr;
    ornal_testhost_raise_nvm_change(host.get(), 1, 1);
    EXPECT_TRUE(changes.m_received.empty());
}

TEST_F(OEMBindingTest, HandlesOutliveTheDispatcherWithoutTouchingIt) {
    Receiver<AddIPAdapterPayload> receiver;
    Receiver<NVMResultPayload> results;
    Receiver<SystemRequest_GetVINPayload> vin;
    BindContext::Ptr handle = dispatcher->bindResponse(receiver.delegate());
    BindContext::Ptr resultHandle = dispatcher->bindResponse(results.delegate());
    AsyncCallContext<void>::Ptr request = dispatcher->withAsyncResponse(vin.delegate());
    // The host must go first, as it must not call a dispatcher that no longer exists.
    dropHost();
    dispatcher = nullptr;
    // A request that was still open does not become answered because the dispatcher ends.
    EXPECT_FALSE(request->m_responseReceived);
    // These releases are the point of the test: each would normally unbind from the dispatcher,
    // which is gone by now, and must finish without using it.
    handle = nullptr;
    resultHandle = nullptr;
    request = nullptr;
}

TEST_F(OEMBindingTest, UnbindingTwiceAndCopiedDelegatesAreHarmless) {
    Receiver<NVMChangePayload> changes;
    BindContext::Ptr handle = dispatcher->bindResponse(changes.delegate());
    // A reference into the object the handle owns; it stays valid because the handle is kept to
    // the end of the test.
    auto& binding = dynamic_cast<OEMEventBinding<NVMChangePayload>&>(*handle);
    binding.unbind();
    // The second call finds nothing to remove and has to be without effect.
    binding.unbind();
    ornal_testhost_raise_nvm_change(host.get(), 1, 1);
    EXPECT_TRUE(changes.m_received.empty());

    // clone() returns a new object on the heap, and the shared pointer takes over its ownership.
    Poco::SharedPtr<Poco::AbstractDelegate<NVMChangePayload>> shared(changes.delegate().clone());
    GenericDelegate original(shared);
    GenericDelegate copy(original);
    // Clearing the copy empties only the copy. The original still delivers below, while the
    // cleared one does nothing, which gives 1 payload and not 0 or 2.
    copy.clear();
    EXPECT_TRUE(copy.isEmpty());
    NVMChangePayload payload{3, 4};
    original.notify(nullptr, payload);
    copy.notify(nullptr, payload);
    EXPECT_EQ(1u, changes.m_received.size());
    // GenericDelegate takes any payload type at compile time; a mismatch shows up only when it is
    // notified, as an exception.
    NVMResultPayload wrong{};
    EXPECT_THROW(original.notify(nullptr, wrong), Poco::BadCastException);
}

// Adds nothing to the fixture; it gives the request tests a suite name of their own.
class AsyncRequestTest : public OEMBindingTest {};

TEST_F(AsyncRequestTest, AnAnswerReachesOnlyTheRequestWithItsIdAndOnlyOnce) {
    Receiver<SystemRequest_GetVINPayload> first;
    Receiver<SystemRequest_GetVINPayload> second;
    AsyncCallContext<void>::Ptr firstRequest = dispatcher->withAsyncResponse(first.delegate());
    AsyncCallContext<void>::Ptr secondRequest = dispatcher->withAsyncResponse(second.delegate());
    auto& firstBinding = dynamic_cast<OEMRequestResponseEventBinding<SystemRequest_GetVINPayload, void>&>(*firstRequest);
    auto& secondBinding =
        dynamic_cast<OEMRequestResponseEventBinding<SystemRequest_GetVINPayload, void>&>(*secondRequest);
    // Ids are given out one after another when the request object is made, before anything is sent
    // to the host.
    EXPECT_EQ(firstBinding.getRequestId() + 1, secondBinding.getRequestId());
    EXPECT_EQ(3003, firstRequest->m_requestType);

    int request = 0;
    firstRequest->callAsyncRequest(&request);
    secondRequest->callAsyncRequest(&request);
    const auto asked = callsOf(host.get(), ORNAL_CB_ASYNC_REQUEST);
    ASSERT_EQ(2u, asked.size());
    // The host records the request type first and the request id second. The id is what it has to
    // send back with its answer.
    EXPECT_EQ(3003u, asked[0].values[0]);
    EXPECT_EQ(firstBinding.getRequestId(), asked[0].values[1]);
    EXPECT_EQ(secondBinding.getRequestId(), asked[1].values[1]);
    EXPECT_EQ(ORNAL_CB_ASYNC_REQUEST, secondBinding.callbackId());

    int completed = 0;
    struct Completion {
        int& count;
        void onCompleted(AsyncCallContext<void>*&) { ++count; }
    } completion{completed};
    secondRequest->m_completedEvent += Poco::delegate(&completion, &Completion::onCompleted);
    char vin[] = "WVWZZZ1JZXW000001";
    // Answers the second request only, and does so twice. The id decides who gets it, not the
    // order of binding, and the first answer uses the request up, so the repeat changes nothing
    // below.
    ornal_testhost_raise_async_response(host.get(), 0, secondBinding.getRequestId(), vin, 1);
    ornal_testhost_raise_async_response(host.get(), 0, secondBinding.getRequestId(), vin, 1);
    ASSERT_EQ(1u, second.m_received.size());
    EXPECT_EQ(vin, second.m_received[0].data);
    EXPECT_EQ(1, second.m_received[0].flag);
    EXPECT_TRUE(first.m_received.empty());
    EXPECT_FALSE(firstRequest->m_responseReceived);
    EXPECT_TRUE(secondRequest->m_responseReceived);
    // The completion event and the trigger count both stay at 1, so code waiting for completion is
    // not run again by a repeated answer.
    EXPECT_EQ(1, completed);
    EXPECT_EQ(1, secondRequest->m_triggerCount);
    flushLog();
    EXPECT_EQ(1u, logTextsWith(host.get(), "Trace: Received async response with request id: '" +
                                               std::to_string(secondBinding.getRequestId()) +
                                               "' and returned payload type: "
                                               "'N12OEMInterface27SystemRequest_GetVINPayloadE'.\n")
                      .size());
    // Both requests were issued before the answers came, so neither may complain about a missing
    // request.
    EXPECT_TRUE(logTextsWith(host.get(), "RequestResponseBinding").empty());
    // completion is declared after the request and is destroyed before it. Taking the delegate out
    // keeps the event from holding a pointer to an object that is gone.
    secondRequest->m_completedEvent -= Poco::delegate(&completion, &Completion::onCompleted);
}

TEST_F(AsyncRequestTest, ARequestNeverIssuedComplainsAboutEveryAnswerAndAReleasedOneHearsNothing) {
    Receiver<AsyncResponsePayload<void>> raw;
    Poco::AutoPtr<AsyncCallContext<void const*>> pending = dispatcher->withAsyncResponse(raw.delegate());
    // This request is made but not issued, so its type stays at -1, the number that appears in the
    // expected log lines.
    EXPECT_EQ(-1, pending->m_requestType);
    Receiver<SystemRequest_GetVINPayload> released;
    AsyncCallContext<void>::Ptr releasedRequest = dispatcher->withAsyncResponse(released.delegate());
    // The id is read while the request still exists, so that an answer to it can be raised after
    // the release.
    const uint32_t releasedId =
        dynamic_cast<CallbackEntryBase::IRequestCallContext&>(*releasedRequest).getRequestId();
    releasedRequest = nullptr;
    ornal_testhost_raise_async_response(host.get(), 0, releasedId, nullptr, 0);
    // An id that belongs to no request of this test. The pending request complains about this
    // answer as about the one before, which makes two lines although neither id is its own.
    ornal_testhost_raise_async_response(host.get(), 0, 0xFFFF0000u, nullptr, 0);
    flushLog();
    EXPECT_TRUE(released.m_received.empty());
    EXPECT_TRUE(raw.m_received.empty());
    EXPECT_EQ(2u, logTextsWith(host.get(), "Error: RequestResponseBinding: Callback with async request expected but "
                                           "call with: -1 used. Binding IGNORED\n")
                      .size());
}

TEST_F(AsyncRequestTest, ADelegateThatThrowsLeavesTheRequestDetachedAndUncompleted) {
    Receiver<AsyncResponsePayload<void>> raw;
    // The receiver records the payload before this throws, so the delivery can be counted even
    // though it fails.
    raw.m_action = [](AsyncResponsePayload<void>&) { throw Poco::DataException("garbled"); };
    Poco::AutoPtr<AsyncCallContext<void const*>> request = dispatcher->withAsyncResponse(raw.delegate());
    request->callAsyncRequest(nullptr);
    const uint32_t id = dynamic_cast<CallbackEntryBase::IRequestCallContext&>(*request).getRequestId();
    ornal_testhost_raise_async_response(host.get(), 5, id, nullptr, 0);
    // The request was detached before its delegate ran, so the failure does not put it back: this
    // repeated answer is not delivered and the receiver stays at 1.
    ornal_testhost_raise_async_response(host.get(), 5, id, nullptr, 0);
    flushLog();
    EXPECT_EQ(1u, raw.m_received.size());
    // Completion follows only a delegate that returns normally. After an exception the request is
    // neither answered nor triggered, and waiting for a retry would be in vain.
    EXPECT_FALSE(request->m_responseReceived);
    EXPECT_EQ(0, request->m_triggerCount);
    EXPECT_EQ((std::vector<std::string>{
                  "Error: Exception: Data error: garbled while processing callback for request with id: 7\n"}),
              logTextsWith(host.get(), "Error: "));
}

TEST_F(AsyncRequestTest, DestroyingTheDispatcherLeavesAWaitingRequestUncompleted) {
    Receiver<SystemRequest_GetVINPayload> vin;
    AsyncCallContext<void>::Ptr request = dispatcher->withAsyncResponse(vin.delegate());
    // Unlike the request in HandlesOutliveTheDispatcherWithoutTouchingIt, this one has been sent,
    // so it is really waiting for an answer when the dispatcher goes.
    request->callAsyncRequest(nullptr);
    dropHost();
    dispatcher = nullptr;
    EXPECT_FALSE(request->m_responseReceived);
    // Releasing the request after the dispatcher must work in this state too.
    request = nullptr;
}

}  // namespace
}  // namespace ornal_oem_test
