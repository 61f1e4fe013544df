#ifndef ARA_STM_CAPTURE_H
#define ARA_STM_CAPTURE_H

// Test hook of the state notification stand-in: plays state management by
// sending state requests to registered components, records their
// confirmations, and lets a test make registrations fail. Not part of the
// platform interface.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ara {
namespace stm {
namespace capture {

struct Confirmation {
    std::string component;
    unsigned int seq;
    std::string state;
    int result;
};

// Forgets confirmations and lets registrations succeed again. Sequence
// numbers keep counting.
void Reset();
// Later createComponentClient calls throw std::runtime_error with this text;
// an empty text lets them succeed again.
void FailRegistrations(const std::string& what);
// The next createComponentClient call throws std::bad_alloc, as running out
// of memory inside it would; the calls after it succeed again.
void FailNextRegistrationOutOfMemory();
// While held, createComponentClient returns only once released, with its
// client already registered and running: a request can reach the handler
// before the caller has the client. Reset releases too.
void HoldRegistrations(bool held);
// Queues a request for the newest live client of `component`, to be handled
// on that client's thread. Returns its sequence number, or 0 when no client
// of that component is registered.
unsigned int RequestState(const std::string& component, const std::string& state);
// Waits until a client of `component` is registered; false at the limit.
bool WaitForClient(const std::string& component, std::chrono::milliseconds limit);
// Waits until the handler call of request `seq` has returned; false at the
// limit.
bool WaitUntilHandled(unsigned int seq, std::chrono::milliseconds limit);
std::vector<Confirmation> Confirmations();
bool WaitForConfirmations(std::size_t count, std::chrono::milliseconds limit);
// Clients alive now.
int LiveClients();

}  // namespace capture
}  // namespace stm
}  // namespace ara

#endif
