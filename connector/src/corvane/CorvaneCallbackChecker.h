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

    // Marks the calling thread for as long as it lives and then gives it
    // back its previous mark: for callbacks delivered on a program's own
    // thread, inside one of its connector calls, while that call holds the
    // connector's locks.
    class CallbackScope {
    public:
        CallbackScope();
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;

    private:
        const unsigned char mPrevious;
    };

private:
    static thread_local unsigned char mInCorvaneThread;
};

}  // namespace corvane

#endif
