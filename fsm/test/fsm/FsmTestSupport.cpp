/*
 * Supplies the tests with a log fixture, a machine that records its events, a driver for
 * dispatchers, and pipe and descriptor helpers. StepRunner works through a second machine whose
 * timer keeps firing, so that a dispatch step returns soon even when nothing else happens and the
 * loops can look at their condition again. Everything runs on the thread that calls the runner.
 */
#include "FsmTestSupport.h"

#include "lumo_test/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace fsm {
namespace test {

using ara::log::LogLevel;

// The fixture does not reset this count, so a payload leaked by one test also shows in later tests
// of the same process.
std::atomic<int> CountedData::sLive{0};

void LogCaptureTest::SetUp() {
    ara::log::capture::ResetForTest();
    // Level() is virtual and is asked here, not in a constructor, so a derived fixture's override
    // takes effect.
    lumo_logging::LUMOLogging::InitLogging("FSMT", Level());
    ara::log::capture::Start();
}

void LogCaptureTest::TearDown() {
    ara::log::capture::Stop();
}

std::vector<ara::log::capture::Line> LogCaptureTest::Lines() {
    return ara::log::capture::Snapshot();
}

std::vector<std::string> LogCaptureTest::Texts(LogLevel level) {
    std::vector<std::string> texts;
    for (const auto& line : ara::log::capture::Snapshot()) {
        if (line.level == level) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

bool LogCaptureTest::Logged(LogLevel level, const std::string& text) {
    const auto texts = Texts(level);
    // Compares the whole text of a line at one level, while CountContaining accepts a part of a
    // line at any level.
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

int LogCaptureTest::CountContaining(const std::string& part) {
    int count = 0;
    for (const auto& line : ara::log::capture::Snapshot()) {
        if (line.text.find(part) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

void RecordingFsm::Start(const std::shared_ptr<EventDispatcher>& dispatcher,
                         std::shared_ptr<Fsm> target, int targetEventId) {
    SetupFsm(dispatcher, std::move(target), targetEventId);
    SetFsmState(&RecordingFsm::FsmStateRecording, "FsmStateRecording");
}

void RecordingFsm::FsmStateRecording(int eventId, int eventInfo) {
    std::unique_ptr<FsmEventData> data;
    if (const auto dispatcher = GetDispatcher()) {
        // Takes ownership from the dispatcher, so the payload lives until its entry leaves
        // mDeliveries.
        data = std::move(dispatcher->mCurrentEventData);
    }
    mDeliveries.push_back(Delivery{eventId, eventInfo, std::move(data), Clock::now()});
    if (mJournal != nullptr) {
        mJournal->push_back(mFsmName + ":" + std::to_string(eventId));
    }
    // Runs last, when the event is already recorded, so a reaction may stop the machine or clear
    // mDeliveries.
    if (mReaction) {
        mReaction(*this, eventId, eventInfo);
    }
}

StepRunner::StepRunner(std::shared_ptr<EventDispatcher> dispatcher, int tickMillisec)
    : mDispatcher(std::move(dispatcher)), mTicker(std::make_shared<RecordingFsm>("Ticker")) {
    // Uses the member because the parameter has been moved from.
    mTicker->Start(mDispatcher);
    mTicker->mReaction = [tickMillisec](RecordingFsm& self, int, int) {
        // The ticker records its own ticks as well; without this the list would grow for as long
        // as the runner is in use.
        self.mDeliveries.clear();
        self.RaiseTimerEvent(0, 0, tickMillisec);
    };
    mTicker->RaiseTimerEvent(0, 0, tickMillisec);
}

StepRunner::~StepRunner() {
    // Without a reaction, a tick that is still delivered no longer arms the next one.
    mTicker->mReaction = nullptr;
    if (mTicker->GetDispatcher()) {
        // A pending timer outlives StopFsm and would log a warning in the terminated state, so the
        // tick is taken back first.
        mDispatcher->ClearEvent(mTicker, 0, true);
        mTicker->StopFsm();
    }
}

bool StepRunner::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The condition comes before the deadline: one that already holds returns true without a step,
    // and one met during a late last step still counts.
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        mDispatcher->DispatchStep();
    }
    return true;
}

bool StepRunner::RunUntilStalled(const std::function<bool()>& done, const std::function<long()>& progress,
                                 std::chrono::milliseconds stall) {
    long last = progress();
    auto movedAt = Clock::now();
    while (!done()) {
        const long now = progress();
        // Any change restarts the stall time. With a stall of 500 ms, a count that moves every 400
        // ms may go on for any length of time.
        if (now != last) {
            last = now;
            movedAt = Clock::now();
        } else if (Clock::now() - movedAt > stall) {
            return false;
        }
        mDispatcher->DispatchStep();
    }
    return true;
}

void StepRunner::RunFor(std::chrono::milliseconds time) {
    const auto deadline = Clock::now() + time;
    while (Clock::now() < deadline) {
        mDispatcher->DispatchStep();
    }
}

TestPipe::TestPipe() {
    int ends[2];
    // If no pipe can be made, both ends stay -1 and the destructor closes nothing.
    if (pipe(ends) == 0) {
        mRead = ends[0];
        mWrite = ends[1];
    }
}

TestPipe::~TestPipe() {
    if (mRead >= 0) {
        close(mRead);
    }
    CloseWriteEnd();
}

void TestPipe::Put(char byte) const {
    EXPECT_EQ(write(mWrite, &byte, 1), 1);
}

void TestPipe::CloseWriteEnd() {
    if (mWrite >= 0) {
        close(mWrite);
        // Marks the end as closed, so the destructor does not close the same number again after it
        // may have been given to another file.
        mWrite = -1;
    }
}

int OpenDescriptorCount() {
    return static_cast<int>(lumo_test::OpenDescriptors().size());
}

bool DescriptorIsOpen(int ioDescriptor) {
    // F_GETFD fails on a closed number, but a number that has since been reused counts as open.
    return fcntl(ioDescriptor, F_GETFD) != -1;
}

}  // namespace test
}  // namespace fsm
