/*
 * Keeps the last successfully read bytes of diagnostic keys in m_values and cuts bit fields out of
 * them. Values enter the table only through the dispatcher's result event: requestValue or a
 * change notification sends a read, handleResult stores or erases the entry and then tells the
 * listeners, and getValue and getDiagValue look only at the table. m_lock guards the table, the
 * dispatcher pointer and the stop state, and is not held while this code calls the dispatcher or
 * notifies listeners. Dispatcher callbacks for values run between enter and leave, so that the
 * destructor can wait for them.
 */
#include "Ornal/Mapping/DataHandler/DiagnosisDataHandler.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"

#include <Poco/Delegate.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Thread.h>

#include <cstring>

namespace Ornal {
namespace Mapping {

namespace Diagnosis {

// assign frees the present buffer, so data has to be null already when this body runs.
DiagnosticDataValue::DiagnosticDataValue(const DiagnosticDataValue& other) {
    assign(other.data, other.size);
}

DiagnosticDataValue& DiagnosticDataValue::operator=(const DiagnosticDataValue& other) {
    if (this != &other) {
        assign(other.data, other.size);
    }
    return *this;
}

DiagnosticDataValue::~DiagnosticDataValue() {
    delete[] data;
}

// Allocates and copies before freeing the old buffer, so a failing allocation leaves the old value
// intact. Null bytes or a zero count both end as a null pointer with size 0, so a nonzero size set
// here has a buffer behind it.
void DiagnosticDataValue::assign(const unsigned char* bytes, uint32_t count) {
    unsigned char* copy = nullptr;
    if (bytes != nullptr && count > 0) {
        copy = new unsigned char[count];
        std::memcpy(copy, bytes, count);
    } else {
        count = 0;
    }
    delete[] data;
    data = copy;
    size = count;
}

}  // namespace Diagnosis

namespace DataHandler {

namespace {

// For log lines: 26 becomes 0x1A here and 1A in withoutPrefix.
std::string withPrefix(uint32_t value) {
    return Poco::NumberFormatter::formatHex(value, true);
}

std::string withoutPrefix(uint32_t value) {
    return Poco::NumberFormatter::formatHex(value);
}

// Hands out a bare pointer, which the handler keeps without owning the dispatcher; this is why
// bind also listens for the dispatcher's destruction.
OEMInterface::OEMDispatcher* locatorDispatcher() {
    ServiceLocator* locator = ApplicationServices::getLocator();
    if (locator == nullptr) {
        return nullptr;
    }
    return locator->getService<OEMInterface::OEMDispatcher>().get();
}

}  // namespace

DiagnosisDataHandler::DiagnosisDataHandler() : m_dispatcher(nullptr), m_inFlight(0), m_stopping(false) {
    bind(locatorDispatcher());
}

DiagnosisDataHandler::DiagnosisDataHandler(OEMInterface::OEMDispatcher* dispatcher)
    : m_dispatcher(nullptr), m_inFlight(0), m_stopping(false) {
    bind(dispatcher);
}

// With a null dispatcher the handler still exists, but requests are only logged, submitValue
// returns ORNAL_NVM_FAILED and the table stays empty. The pointer is set before the delegates are
// added, because nvmChangeReceived ignores a change as long as it finds no dispatcher.
void DiagnosisDataHandler::bind(OEMInterface::OEMDispatcher* dispatcher) {
    if (dispatcher == nullptr) {
        ORNAL_LOG_ERROR("Failed to get OEMDispatcher");
        return;
    }
    m_dispatcher = dispatcher;
    dispatcher->m_nvmResultEvent += Poco::delegate(this, &DiagnosisDataHandler::nvmResultReceived);
    dispatcher->m_nvmChangeEvent += Poco::delegate(this, &DiagnosisDataHandler::nvmChangeReceived);
    dispatcher->m_dispatcherDestroyedEvent += Poco::delegate(this, &DiagnosisDataHandler::onDispatcherDestroyed);
}

// A dispatcher that goes first is never touched again.
void DiagnosisDataHandler::onDispatcherDestroyed(OEMInterface::OEMDispatcher*& dispatcher) {
    Poco::Mutex::ScopedLock lock(m_lock);
    if (m_dispatcher == dispatcher) {
        m_dispatcher = nullptr;
    }
}

DiagnosisDataHandler::~DiagnosisDataHandler() {
    // The stop flag is set under the same lock as the count is read, so once the count is 0 no
    // further callback gets past enter. Destroying the handler from one of its own listeners would
    // wait forever, since that callback is itself still counted.
    for (;;) {
        {
            Poco::Mutex::ScopedLock lock(m_lock);
            m_stopping = true;
            if (m_inFlight == 0) {
                break;
            }
        }
        // Slept outside the locked scope, because leave needs m_lock to bring the count down.
        Poco::Thread::sleep(30);
    }
    // Unbind from the dispatcher bound to at construction, which need not
    // be the one the locator holds: a binding left behind would call into
    // freed memory.
    OEMInterface::OEMDispatcher* bound = dispatcher();
    if (bound != nullptr) {
        bound->m_nvmResultEvent -= Poco::delegate(this, &DiagnosisDataHandler::nvmResultReceived);
        bound->m_nvmChangeEvent -= Poco::delegate(this, &DiagnosisDataHandler::nvmChangeReceived);
        bound->m_dispatcherDestroyedEvent -= Poco::delegate(this, &DiagnosisDataHandler::onDispatcherDestroyed);
    }
}

// Callers take the pointer into a local once, so that their null check and their call use the same
// value even if onDispatcherDestroyed clears the member in between.
OEMInterface::OEMDispatcher* DiagnosisDataHandler::dispatcher() const {
    Poco::Mutex::ScopedLock lock(m_lock);
    return m_dispatcher;
}

bool DiagnosisDataHandler::getValue(uint32_t keyHigh, uint32_t keyLow, Diagnosis::DiagnosticDataValue& value) const {
    return getValue(Diagnosis::_DiagnosticDataKey{keyHigh, keyLow}, value);
}

// Copies the bytes out under the lock, so the caller's value does not change with later results. A
// miss returns false, leaves value untouched and does not trigger a read; that takes requestValue.
bool DiagnosisDataHandler::getValue(const Diagnosis::_DiagnosticDataKey& key,
                                    Diagnosis::DiagnosticDataValue& value) const {
    Poco::Mutex::ScopedLock lock(m_lock);
    auto entry = m_values.find(key.tableKey());
    if (entry == m_values.end()) {
        return false;
    }
    value = entry->second;
    return true;
}

void DiagnosisDataHandler::requestValue(uint32_t keyHigh, uint32_t keyLow, uint32_t length) {
    requestValue(Diagnosis::_DiagnosticDataKey{keyHigh, keyLow}, length);
}

// Nothing is returned to the caller: the value can be fetched with getValue once the read result
// has come in and diagnosticDataChanged has been raised.
void DiagnosisDataHandler::requestValue(const Diagnosis::_DiagnosticDataKey& key, uint32_t length) {
    OEMInterface::OEMDispatcher* host = dispatcher();
    if (host == nullptr) {
        ORNAL_LOG_ERROR("requestValue" << " has no OEMDispatcher");
        return;
    }
    ORNAL_LOG_DEBUG("NVM data requested: " << withPrefix(key.keyHigh) << ", " << withPrefix(key.keyLow));
    host->callNVMCommand(ORNAL_NVM_READ, key.keyHigh, key.keyLow, length, nullptr);
}

_tag_Ornal_nvm_results DiagnosisDataHandler::submitValue(uint32_t keyHigh, uint32_t keyLow, uint32_t length,
                                                         unsigned char* data) {
    return submitValue(Diagnosis::_DiagnosticDataKey{keyHigh, keyLow}, length, data);
}

// Leaves m_values alone, so getValue goes on returning the earlier bytes until a change
// notification or a new read result arrives. The returned code is that of the dispatcher call; the
// result event is reported separately through diagnosticDataWritten.
_tag_Ornal_nvm_results DiagnosisDataHandler::submitValue(const Diagnosis::_DiagnosticDataKey& key, uint32_t length,
                                                         unsigned char* data) {
    OEMInterface::OEMDispatcher* host = dispatcher();
    if (host == nullptr) {
        ORNAL_LOG_ERROR("submitValue" << " has no OEMDispatcher");
        return ORNAL_NVM_FAILED;
    }
    ORNAL_LOG_DEBUG("Submitting NVM data: " << withPrefix(key.keyHigh) << ", " << withPrefix(key.keyLow));
    return host->callNVMCommand(ORNAL_NVM_WRITE, key.keyHigh, key.keyLow, length, data);
}

// Each true answer must be matched by exactly one leave. After false the callback must return at
// once without calling leave, or the count would drop below the callbacks really running.
bool DiagnosisDataHandler::enter() {
    Poco::Mutex::ScopedLock lock(m_lock);
    if (m_stopping) {
        return false;
    }
    ++m_inFlight;
    return true;
}

void DiagnosisDataHandler::leave() {
    Poco::Mutex::ScopedLock lock(m_lock);
    --m_inFlight;
}

// The old value is dropped and read anew. Listeners are not told here but by handleResult, when
// the read has ended.
void DiagnosisDataHandler::nvmChangeReceived(OEMInterface::NVMChangePayload& change) {
    if (!enter()) {
        return;
    }
    try {
        OEMInterface::OEMDispatcher* host = dispatcher();
        if (host != nullptr) {
            {
                // Erased before the read is sent: a result delivered quickly would otherwise be
                // stored first and then erased again.
                Poco::Mutex::ScopedLock lock(m_lock);
                m_values.erase(Diagnosis::_DiagnosticDataKey{change.keyHigh, change.keyLow}.tableKey());
            }
            ORNAL_LOG_DEBUG("NVM data changed: " << withPrefix(change.keyHigh) << ", " << withPrefix(change.keyLow));
            host->callNVMCommand(ORNAL_NVM_READ, change.keyHigh, change.keyLow, 0, nullptr);
        }
    } catch (...) {
        // Nothing may reach the dispatcher's event.
    }
    // Reached after an exception too; a skipped decrement would keep the destructor waiting
    // forever.
    leave();
}

void DiagnosisDataHandler::nvmResultReceived(OEMInterface::NVMResultPayload& result) {
    if (!enter()) {
        return;
    }
    try {
        handleResult(result);
    } catch (...) {
        // Nothing, not even a listener's exception, may reach the dispatcher.
    }
    leave();
}

void DiagnosisDataHandler::handleResult(OEMInterface::NVMResultPayload& result) {
    Diagnosis::_DiagnosticDataKey key{result.keyHigh, result.keyLow};
    const int32_t code = static_cast<int32_t>(result.result);
    switch (result.command) {
        case ORNAL_NVM_WRITE:
            if (code != 0) {
                ORNAL_LOG_ERROR("NVM write failed: (Result) " << code << " for " << withPrefix(key.keyHigh) << ", "
                                                              << withPrefix(key.keyLow));
            } else {
                ORNAL_LOG_DEBUG("NVM data written: " << withPrefix(key.keyHigh) << ", " << withPrefix(key.keyLow));
            }
            // Raised for failed writes as well, so listeners have to look at the result code in
            // the payload.
            diagnosticDataWritten.notify(this, result);
            break;
        case ORNAL_NVM_READ:
            // A length without bytes is no value: the host's length is only
            // believed together with its buffer.
            if (code == 0 && result.length > 0 && result.data != nullptr) {
                Diagnosis::DiagnosticDataValue value;
                // Copied before taking the lock, which keeps the first allocation and copy out of
                // the locked section.
                value.assign(result.data, result.length);
                {
                    Poco::Mutex::ScopedLock lock(m_lock);
                    m_values[key.tableKey()] = value;
                }
                ORNAL_LOG_DEBUG("NVM data received: " << withPrefix(key.keyHigh) << ", "
                                                      << withoutPrefix(key.keyLow));
            } else {
                {
                    Poco::Mutex::ScopedLock lock(m_lock);
                    // A failed read also removes an older value, so that getValue reports a miss
                    // rather than outdated bytes.
                    m_values.erase(key.tableKey());
                }
                ORNAL_LOG_ERROR("NVM read failed: (Result) " << code << " for " << withoutPrefix(key.keyHigh) << ", "
                                                             << withoutPrefix(key.keyLow));
            }
            // Raised after success and failure alike, once the table is up to date and the lock
            // released. A listener calls getValue to learn which it was: false means there is no
            // value.
            diagnosticDataChanged.notify(this, key);
            break;
        case 2:
            break;
        default:
            ORNAL_LOG_ERROR("Unknown NVM result received: (Command) " << static_cast<int32_t>(result.command)
                                                                      << " from " << withPrefix(key.keyHigh) << ", "
                                                                      << withPrefix(key.keyLow));
            break;
    }
}

// Bits count from the lowest bit of each byte, and a second byte supplies the upper bits. With
// byteOffset 1, bitOffset 6 and bitCount 4 the position is 14, so index is 1 and shift 6; bytes
// 0xC0 and 0x02 there give 3 | (2 << 2) = 11. out is written only on success.
template <class T>
bool DiagnosisDataHandler::getDiagValue(uint32_t keyHigh, uint32_t keyLow, uint8_t byteOffset, uint32_t bitOffset,
                                        uint8_t bitCount, T& out) {
    Poco::SharedPtr<DiagnosisDataHandler> handler = ApplicationServices::getService<DiagnosisDataHandler>();
    if (!handler) {
        return false;
    }
    Diagnosis::DiagnosticDataValue value;
    if (!handler->getValue(keyHigh, keyLow, value)) {
        return false;
    }
    constexpr unsigned bitsOfT = sizeof(T) * 8;
    static_assert(bitsOfT == 8, "a field spans at most two bytes");
    // With at most 8 bits and a shift of at most 7, a field ends within 15 bits, so index + 1 is
    // the furthest byte needed.
    if (bitCount == 0 || bitCount > bitsOfT) {
        return false;
    }
    // In 64 bits: a large bit offset must not wrap past the value's end.
    const uint64_t position = static_cast<uint64_t>(byteOffset) * 8 + bitOffset;
    const uint64_t available = static_cast<uint64_t>(value.size) * 8;
    // A field may end exactly at the last bit: with 2 bytes, 4 bits at position 12 pass and 5 bits
    // fail.
    if (available < position + bitCount) {
        return false;
    }
    const uint64_t index = position / 8;
    const unsigned shift = static_cast<unsigned>(position % 8);
    unsigned field = static_cast<unsigned>(value.data[index]) >> shift;
    // The next byte is read only when the field reaches into it; for a field ending in the last
    // byte, index + 1 would lie past the buffer.
    if (bitCount > 8 - shift) {
        field |= static_cast<unsigned>(value.data[index + 1]) << (8 - shift);
    }
    // Cuts off neighbouring bits above the field; a bitCount of 3 gives the mask 7.
    out = static_cast<T>(field & ((1u << bitCount) - 1u));
    return true;
}

// The template body is visible only in this source file, so another one-byte type needs its own
// instantiation here to link elsewhere.
template bool DiagnosisDataHandler::getDiagValue<unsigned char>(uint32_t, uint32_t, uint8_t, uint32_t, uint8_t,
                                                                 unsigned char&);

// Reads a one-bit field; out keeps its old content when the read fails.
bool DiagnosisDataHandler::getDiagValue(uint32_t keyHigh, uint32_t keyLow, uint8_t byteOffset, uint32_t bitOffset,
                                        bool& out) {
    unsigned char bit = 0;
    if (!getDiagValue<unsigned char>(keyHigh, keyLow, byteOffset, bitOffset, 1, bit)) {
        return false;
    }
    out = bit != 0;
    return true;
}

}  // namespace DataHandler
}  // namespace Mapping
}  // namespace Ornal
