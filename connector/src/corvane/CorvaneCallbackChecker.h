#ifndef CORVANE_CORVANECALLBACKCHECKER_H
#define CORVANE_CORVANECALLBACKCHECKER_H

namespace corvane {

// Marks the connector's own callback threads. A program that calls the
// connector from inside a callback would deadlock or re-enter a part, so
// every thread that delivers callbacks marks itself first and the session
// core refuses calls made on a marked thread.
class CorvaneCallbackChecker {
public:
    CorvaneCallbackChecker() = delete;

    static void SetToCorvaneThreadContext();
    static bool IsAllowedToCallCorvaneMethod();

private:
    static thread_local unsigned char mInCorvaneThread;
};

}  // namespace corvane

#endif
