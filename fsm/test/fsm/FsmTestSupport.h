#ifndef FSM_TEST_FSMTESTSUPPORT_H
#define FSM_TEST_FSMTESTSUPPORT_H

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

#include "ara/log/capture.h"
#include "lumo_logging/LUMOLogging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fsm {
namespace test {

using Clock = std::chrono::steady_clock;

// Whether the thread sanitizer watches this build: it runs threaded loads
// many times slower, so they raise fewer events there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// Registers the process log at the fixture's level and records every line.
class LogCaptureTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual lumo_logging::ELUMOLogLevel Level() const { return lumo_logging::ELUMOLogLevel::kVerbose; }

    static std::vector<ara::log::capture::Line> Lines();
    // Texts of the recorded lines at the level, in order.
    static std::vector<std::string> Texts(ara::log::LogLevel level);
    static bool Logged(ara::log::LogLevel level, const std::string& text);
    static int CountContaining(const std::string& part);
};

// A payload that counts its live instances, so tests see when it is deleted.
class CountedData : public FsmEventData {
public:
    explicit CountedData(int tag = 0) : mTag(tag) { ++sLive; }
    ~CountedData() override { --sLive; }
    int mTag;
    static std::atomic<int> sLive;
};

struct Delivery {
    int eventId;
    int eventInfo;
    std::unique_ptr<FsmEventData> data;
    Clock::time_point at;
};

// A machine that records every event in its one running state, takes each
// payload over, and then runs an optional reaction.
class RecordingFsm : public Fsm {
public:
    using Reaction = std::function<void(RecordingFsm& self, int eventId, int eventInfo)>;

    explicit RecordingFsm(std::string name) : Fsm(std::move(name)) {}

    // SetupFsm and the running state.
    void Start(const std::shared_ptr<EventDispatcher>& dispatcher,
               std::shared_ptr<Fsm> target = nullptr, int targetEventId = 0);
    void FsmStateRecording(int eventId, int eventInfo);
    void OnTerminate() override { ++mOnTerminateCalls; }

    const std::string& Name() const { return mFsmName; }
    const std::shared_ptr<Fsm>& Target() const { return mTargetFsm; }

    std::vector<Delivery> mDeliveries;
    Reaction mReaction;
    int mOnTerminateCalls = 0;
    // Every recording machine of a test appends "<name>:<eventId>" here.
    std::vector<std::string>* mJournal = nullptr;
};

// Makes every dispatch step end within a few milliseconds (a machine that
// re-arms a timer), so that tests can step until something happened.
class StepRunner {
public:
    explicit StepRunner(std::shared_ptr<EventDispatcher> dispatcher, int tickMillisec = 2);
    ~StepRunner();
    // Steps until done() holds; false after the limit.
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
    // Steps until done() holds; false once progress() (a count that grows
    // while the work goes on) stayed the same for the stall. For loads whose
    // length depends on the machine and its instrumentation: only a stop
    // fails, not a slow pace.
    bool RunUntilStalled(const std::function<bool()>& done, const std::function<long()>& progress,
                         std::chrono::milliseconds stall);
    // Steps for the given time.
    void RunFor(std::chrono::milliseconds time);

private:
    std::shared_ptr<EventDispatcher> mDispatcher;
    std::shared_ptr<RecordingFsm> mTicker;
};

// A dispatcher whose queue clock moves only when the test says so (poll
// still waits in real time).
class ManualClockDispatcher : public EventDispatcher {
public:
    explicit ManualClockDispatcher(bool createAsyncEventQueue = true)
        : EventDispatcher("D", createAsyncEventQueue), mNow(Clock::now()) {}
    Clock::time_point GetCurrentTime() const override { return mNow; }
    void Advance(std::chrono::nanoseconds step) { mNow += step; }

private:
    Clock::time_point mNow;
};

// A pipe whose ends close with the object (unless taken).
struct TestPipe {
    TestPipe();
    ~TestPipe();
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    void Put(char byte = 'x') const;
    void CloseWriteEnd();
    int mRead = -1;
    int mWrite = -1;
};

// Number of open descriptors of the process.
int OpenDescriptorCount();
bool DescriptorIsOpen(int ioDescriptor);

}  // namespace test
}  // namespace fsm

#endif
