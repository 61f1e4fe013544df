#ifndef THREAD_HANDLER_THREADCREATIONREFUSAL_H
#define THREAD_HANDLER_THREADCREATIONREFUSAL_H

// Makes the next thread creations of this test process fail as the system
// fails them when it lacks resources (pthread_create answering EAGAIN), so
// that the handling of a refused thread can be tested with real threads.

namespace thread_handler {
namespace test {

// The next `count` calls of pthread_create fail; later ones succeed again.
void RefuseNextThreadCreations(int count);
// Refusals armed but not consumed yet.
int PendingThreadCreationRefusals();

}  // namespace test
}  // namespace thread_handler

#endif
