#ifndef ARA_STM_COMPONENT_CLIENT_H
#define ARA_STM_COMPONENT_CLIENT_H

// Stand-in for the platform's state notification: a component registers a
// handler through which state management requests states ("kOn",
// "kPrepSD", ...), each under a sequence number, and confirms each request
// once it has entered the state. Requests and confirmations are logged
// (context "STM").

#include <functional>
#include <memory>
#include <string>

namespace ara {
namespace stm {

// The registration of one component. Each client owns a thread of its own on
// which it calls the handler, one request at a time. Destroying the client
// waits for a handler call in progress, unless it happens inside that call.
class ComponentClient {
public:
    virtual ~ComponentClient() = default;

    // Tells state management that request `seq` is done: the component is in
    // `state`; `result` 0 means success. Any thread may call it.
    virtual void ConfirmComponentState(unsigned int seq, const std::string& state,
                                       int result) const = 0;
};

using StateRequestHandler =
    std::function<void(const ComponentClient& client, unsigned int seq, const std::string& state)>;

// Registers `component`. Throws std::runtime_error when state management
// refuses it.
std::unique_ptr<ComponentClient> createComponentClient(const std::string& component,
                                                       StateRequestHandler handler);

}  // namespace stm
}  // namespace ara

#endif
