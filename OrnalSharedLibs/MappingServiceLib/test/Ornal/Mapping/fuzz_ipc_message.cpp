// Incoming vehicle IPC frames from the peer, any bytes of any length. Byte 0
// picks the road (bit 0: the frame is a reducible Quorel message, bit 1: a
// reducible CAN message, bit 2: handed to processIPCMessageSync directly);
// the rest is the frame. Whatever the road, a handler must get exactly the
// bytes behind the 12-byte header, and a frame shorter than the header must
// reach none.

#include "Ornal/Mapping/MappingServiceDataHandler.h"
#include "Ornal/Util/DataMessage.h"

#include <Poco/SynchronizedObject.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace Ornal::Mapping;

// Feeds arbitrary frames into the data handler and aborts as soon as a message handler is given
// anything but the expected payload. The entry point stores the expected frame and the answers for
// the reducible checks in globals, then passes a separate copy either straight to the processing
// step or through the queue. The handlers that take a payload all end in seen, which compares it
// with the stored frame and counts the call. On the queued road drain has to finish before the
// count is read or the globals are set for the next input.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The frame being delivered, for the handlers to compare with.
std::vector<unsigned char> g_frame;
// The answers the handler gives when asked whether a frame is reducible. Both come from the input,
// so even a frame of another kind can be declared reducible.
bool g_quorel = false;
bool g_can = false;
// Handler calls for the current input; the entry point accepts 0 or 1.
std::size_t g_handled = 0;

class FuzzHandler : public MappingServiceDataHandler {
public:
    // Expects the payload to be all that follows the header: a 15-byte frame must give length 3
    // and the bytes 12 to 14. The size check comes first because the subtraction is unsigned and
    // would wrap for a shorter frame. With length 0 the pointer is not looked at, so it may be
    // null.
    void seen(const unsigned char* data, unsigned int length) {
        ++g_handled;
        check(g_frame.size() >= 12);
        check(length == g_frame.size() - 12);
        check(length == 0 || std::memcmp(data, g_frame.data() + 12, length) == 0);
    }
    void handleMessageCANReceived(unsigned short, const _tag_MsgParamCAN&, const unsigned char* d,
                                  unsigned int n) override {
        seen(d, n);
    }
    void handleMessageEventReceived(unsigned short, unsigned short, const unsigned char* d, unsigned int n) override {
        seen(d, n);
    }
    void handleMessageQUORELErrorReceived(unsigned short, const MsgParamQUORELErr_t&, const unsigned char* d,
                                          unsigned int n) override {
        seen(d, n);
    }
    void handleMessageQUORELResultReceived(unsigned short, const MsgParamQUORELRes_t&, const unsigned char* d,
                                           unsigned int n) override {
        seen(d, n);
    }
    void handleMessageQUORELIndicationReceived(unsigned short, const MsgParamQUORELInd_t&, const unsigned char* d,
                                               unsigned int n) override {
        seen(d, n);
    }
    void handleMessageQUORELRequestReceived(unsigned short, const MsgParamQUORELReq_t&, const unsigned char* d,
                                            unsigned int n) override {
        seen(d, n);
    }
    void handleMessageQUORELAcknowledgeReceived(unsigned short, const MsgParamQUORELAck_t&, const unsigned char* d,
                                                unsigned int n) override {
        seen(d, n);
    }
    void handleMessageRegisterReceiverConfirmationReceived(unsigned short, const MsgParamRegister_t&,
                                                           const unsigned char* d, unsigned int n) override {
        seen(d, n);
    }
    void handleMessageUnregisterReceiverConfirmationReceived(unsigned short, const MsgParamRegister_t&,
                                                             const unsigned char* d, unsigned int n) override {
        seen(d, n);
    }
    void handleMessageQUORELLsgEventReceived(unsigned short, const MsgParamLsgEvent_t&, const unsigned char* d,
                                             unsigned int n) override {
        seen(d, n);
    }
    void handleIPCStatusChanged(unsigned int, bool) override {}
    void handleDiagnosticDataChanged(const Diagnosis::_DiagnosticDataKey&) override {}
    unsigned int getOwnIPCAddress() const override { return 0x51424E4F; }
    // The check on size covers the reads of bytes 4 and 5, the first two parameter bytes. Frames
    // that agree in both get the same key.
    bool isReducibleQuorelMessageAsync(unsigned int size, unsigned char* data, QuorelMsgStoreKey& key) const override {
        check(size >= 12 && data != nullptr);
        key = QuorelMsgStoreKey{data[4], data[5]};
        return g_quorel;
    }
    bool isReducableCanMessageAsync(unsigned int size, unsigned char* data, unsigned int& canId) const override {
        check(size >= 12 && data != nullptr);
        // One byte is enough to tell ids apart here and keeps them within 0 to 255, so different
        // inputs often meet under the same id.
        canId = data[4];
        return g_can;
    }
    // The overrides from here on receive no frame. They give a fixed answer or do nothing, and so
    // leave the count alone.
    OperationResult::Enum handleCreatedXObject(const std::string&, const std::string&, const Ornal::Data::XObjectBase&,
                                               ProcessingData&) override {
        return OperationResult::ObjectUpdated;
    }
    OperationResult::Enum handleUpdateXObject(const std::string&, const std::string&, const Ornal::Data::XObjectBase&,
                                              ProcessingData&) override {
        return OperationResult::ObjectUpdated;
    }
    OperationResult::Enum handleDeleteXObjectRequested(const std::string&, const std::string&,
                                                       const Ornal::Data::XObjectBase&) override {
        return OperationResult::ObjectUpdated;
    }
    void handleDeleteXObjectSuccessful(const std::string&, const std::string&, const Ornal::Data::XObjectBase&) override {
    }
    OperationResult::Enum handleDeleteAttributesRequested(const std::string&, const std::string&,
                                                          const Ornal::Data::XObjectBase&,
                                                          const std::vector<std::string>&) override {
        return OperationResult::ObjectUpdated;
    }
    void handleDeleteAttributesSuccessful(const std::string&, const std::string&, const Ornal::Data::XObjectBase&,
                                          const std::vector<std::string>&) override {}
};

// A marker message without work of its own; drain waits on the object it carries to learn that the
// worker has reached it.
class Drained : public Ornal::Util::DataWaitMessageBase {
public:
    using DataWaitMessageBase::DataWaitMessageBase;
};

// Built on first use and never deleted, so state kept inside the handler carries over from one
// input to the next.
FuzzHandler& handler() {
    // Started once; the worker outlives the runs (left to process exit).
    static FuzzHandler* instance = [] {
        auto* created = new FuzzHandler;
        created->getMessageSync().start();
        return created;
    }();
    return *instance;
}

// Everything queued before has run (the stores' queued messages too: they
// are queued by messages of priority 15, ahead of this one).
void drain() {
    // A message that runs before the first marker may itself queue another one. The second marker
    // is posted only after the first has been reached, so it covers that follow-up too.
    for (int round = 0; round < 2; ++round) {
        // A new object for each round, so a signal from the first cannot end the second wait. A
        // signal given before wait() is not lost, since the object stays signalled until a waiter
        // takes it.
        Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
        // Checked because a marker that was not queued would never signal, and the wait below
        // would not end.
        check(handler().getMessageSync().enqueueDataMessage(new Drained(done), Ornal::Util::MESSAGE_PRIO_NORMAL));
        done->wait();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no road to choose. A single byte is valid input and stands for
    // an empty frame.
    if (size == 0) {
        return 0;
    }
    const std::uint8_t road = data[0];
    // The globals are set before the frame is handed over, because the worker may read them at
    // once.
    g_frame.assign(data + 1, data + size);
    g_quorel = (road & 1) != 0;
    g_can = (road & 2) != 0;
    g_handled = 0;
    // A frame of its own, so that ASan sees any read past its end.
    std::vector<unsigned char> bytes(g_frame);
    // An empty vector may return any pointer from data(), so the empty frame is passed as an
    // explicit null.
    unsigned char* frame = bytes.empty() ? nullptr : bytes.data();
    const auto length = static_cast<unsigned int>(bytes.size());
    if ((road & 4) != 0) {
        // Runs on the calling thread and bypasses the queue, so there is nothing to drain
        // afterwards.
        handler().processIPCMessageSync(length, frame);
    } else {
        handler().recvIPCMessage(length, frame);
        drain();
    }
    if (g_frame.size() < 12) {
        check(g_handled == 0);
    }
    // A frame may reach no handler, for instance with an unknown message id, but it must not be
    // delivered twice.
    check(g_handled <= 1);
    return 0;
}
