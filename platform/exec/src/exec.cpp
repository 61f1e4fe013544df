/*
 * Records the states that clients report and answers each report with a result a test can choose.
 * Clients hold no data of their own: all of them, and the capture functions, share one
 * process-wide State behind its mutex. A report is stored first, then logged together with the
 * result it got.
 */
#include "ara/exec/application_client.h"
#include "ara/exec/capture.h"

#include "ara/log/logging.h"

#include <mutex>
#include <string>

namespace ara {
namespace exec {

namespace {

struct State {
    std::mutex mutex;  // guards every member below
    std::vector<ApplicationState> reports;
    int result = 0;
    int liveClients = 0;
};

State& GlobalState() {
    static State* state = new State();  // never destroyed: clients may outlive statics
    return *state;
}

const char* StateName(ApplicationState state) {
    switch (state) {
    case ApplicationState::kRunning:
        return "kRunning";
    case ApplicationState::kTerminating:
        return "kTerminating";
    }
    // Reached by a value outside the enumerators, which a cast can produce.
    return "unknown";
}

ara::log::Logger& Log() {
    return ara::log::CreateLogger("EXEC", "execution management stand-in");
}

}  // namespace

ApplicationClient::ApplicationClient() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.liveClients;
}

ApplicationClient::~ApplicationClient() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.liveClients;
}

int ApplicationClient::ReportApplicationState(ApplicationState reported) {
    int result = 0;
    {
        // The block ends the lock before logging, so no thread waits for the state while a line is
        // written. Lines of concurrent reports may thus appear in another order than the records.
        State& state = GlobalState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Recorded whatever the result, so a report that is made to fail still shows up in
        // Reports.
        state.reports.push_back(reported);
        result = state.result;
    }
    const std::string text = std::string("application state ") + StateName(reported) +
                             " reported, result " + std::to_string(result);
    ara::log::LogStream(ara::log::LogLevel::kInfo, Log()) << text;
    return result;
}

namespace capture {

void Reset() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.reports.clear();
    // liveClients stays as it is: clients alive now will still count themselves down, and from 0
    // that would give a negative number.
    state.result = 0;
}

void SetReportResult(int result) {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.result = result;
}

std::vector<ApplicationState> Reports() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The copy is made before the guard releases the mutex.
    return state.reports;
}

int LiveClients() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.liveClients;
}

}  // namespace capture
}  // namespace exec
}  // namespace ara
