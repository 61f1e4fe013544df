/*
 * Starts the simulated alert daemon as a child process and steers it with JSON commands over a
 * control socket. Every command goes through Ok, which sends it and parses the reply; the waits
 * poll the daemon's status until a count is reached or the limit passes. The control pointer is
 * set only when start-up succeeded, so nothing may be sent before that is known.
 */
#include "TlsAlertTestSupport.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>

#include <sstream>

namespace kelvard_test {

TlsAlertDaemon::TlsAlertDaemon(const std::string& socketPath, const std::string& controlPath, unsigned asUser) {
    std::vector<std::string> args;
    if (!socketPath.empty()) {
        args = {"--socket", socketPath};
    }
    if (asUser == 0) {
        mProcess = lumo_test::SimProcess::StartSim("tlsalert_daemon.py", args, controlPath);
        if (mProcess) {
            mControl = &mProcess->Control();
        }
        return;
    }
    const std::string id = std::to_string(asUser);
    std::vector<std::string> argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     lumo_test::Python(), "-u", lumo_test::SimPath("tlsalert_daemon.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--control", controlPath});
    mProcess = lumo_test::SimProcess::Start(argv);
    // On this path the control connection is made here, with retries for up to 10 seconds while
    // the daemon opens its socket. If that fails, mControl stays unset.
    mOwnControl = std::make_unique<lumo_test::SimControl>(controlPath);
    if (lumo_test::WaitFor([&] { return mOwnControl->Connect(std::chrono::milliseconds(0)); },
                           std::chrono::seconds(10))) {
        mControl = mOwnControl.get();
    }
}

Poco::JSON::Object::Ptr TlsAlertDaemon::Ok(const std::string& json) {
    const std::string reply = mControl->Ok(json);
    try {
        return Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception& e) {
        ADD_FAILURE() << json << " -> " << reply << ": " << e.displayText();
        // An empty object lets callers dereference the result after the failure is recorded;
        // Requests then finds no array and returns an empty list.
        return new Poco::JSON::Object();
    }
}

void TlsAlertDaemon::Alert(const std::string& operationId, unsigned code) {
    // Built as an object so that quotes or control characters in the id are escaped.
    Poco::JSON::Object command;
    command.set("cmd", "alert");
    command.set("operation_id", operationId);
    command.set("code", code);
    std::ostringstream text;
    command.stringify(text);
    Ok(text.str());
}

int TlsAlertDaemon::Accepted() {
    return Ok(R"({"cmd": "status"})")->getValue<int>("accepted");
}

int TlsAlertDaemon::Listening() {
    return Ok(R"({"cmd": "status"})")->getValue<int>("listening");
}

std::vector<std::string> TlsAlertDaemon::Requests() {
    std::vector<std::string> hex;
    const auto array = Ok(R"({"cmd": "requests"})")->getArray("requests");
    for (std::size_t i = 0; array && i < array->size(); ++i) {
        hex.push_back(array->getObject(static_cast<unsigned>(i))->getValue<std::string>("hex"));
    }
    return hex;
}

bool TlsAlertDaemon::WaitAccepted(int count, std::chrono::milliseconds limit) {
    return lumo_test::WaitFor([&] { return Accepted() >= count; }, limit);
}

bool TlsAlertDaemon::WaitListening(int count, std::chrono::milliseconds limit) {
    return lumo_test::WaitFor([&] { return Listening() >= count; }, limit);
}

}  // namespace kelvard_test
