#ifndef TOLM_CONNECTIONTHREAD_H
#define TOLM_CONNECTIONTHREAD_H

// A WebSocket manager's connection thread never holds a share of its own
// manager: a share let go there could be the last one, and the manager
// would be destroyed under the thread's feet. What runs on that thread (a
// subscription handle of a paged list, dropped by the receive loop) reaches
// the manager through this instead. That is safe without a share: the
// manager's destructor, which then runs on another thread, stops this
// thread and waits for it before anything is freed.

#include <memory>

namespace tolm {

class IWebsocketManager;

// The manager whose connection thread the caller is, when manager (a weak
// reference, expired or not) refers to that same manager; null otherwise.
IWebsocketManager* ownConnectionManager(const std::weak_ptr<IWebsocketManager>& manager);

}  // namespace tolm

#endif
