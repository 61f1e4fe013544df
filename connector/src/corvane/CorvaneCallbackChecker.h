#ifndef CORVANE_CORVANECALLBACKCHECKER_H
#define CORVANE_CORVANECALLBACKCHECKER_H

namespace corvane {

// Marks the threads that are inside a program's callback. A program that
// calls the connector from inside a callback would deadlock or re-enter a
// part, so CallbackGate marks the thread for the length of every callback
// and the session core refuses calls made on a marked thread.
class CorvaneCallbackChecker {
public:
    CorvaneCallbackChecker() = delete;

    static void SetToCorvaneThreadContext();
    static bool IsAllowedToCallCorvaneMethod();

    // Marks the calling thread for as long as it lives and then gives it
    // back its previous mark.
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
