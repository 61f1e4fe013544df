#include "gorlan/GorlanFsm.h"

#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/ProtobufLogHandler.h"

#include <csignal>
#include <cstring>
#include <exception>

namespace gorlan {

using lumo_logging::LUMOLogging;

namespace {
const char* const kVersion = "2.7.3-support-0.0.11";
}  // namespace

std::unique_ptr<GorlanFsmIf> GorlanFsmIf::Create() {
    static const FsmFactory factory;
    return Create(factory);
}

std::unique_ptr<GorlanFsmIf> GorlanFsmIf::Create(const FsmFactory& factory) {
    return std::make_unique<GorlanFsm>(factory);
}

int RunGorlan(int argc, char** argv) {
    // A SIGTERM before the lifecycle adapter has installed its handler
    // would kill the process with the signal's default action; it waits,
    // blocked, until the adapter can turn it into a clean stop.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    LUMOLogging::InitLogging("GRLD");
    lumo_logging::InstallProtobufLogHandler();
    // Accepted and passed on; the program takes no action on it.
    const bool factoryReset = argc > 1 && std::strcmp(argv[argc - 1], "-reset") == 0;
    LUMOLogging::LogInfo("Gorlan started");
    LUMOLogging::LogInfo(std::string("Gorlan version: ") + kVersion);
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("EventDispatcher", true);
    std::shared_ptr<GorlanFsmIf> machine;
    int exitCode = 0;
    try {
        // The components are made here, the crypto service among them: a
        // failure must end the program with an error, not escape main.
        machine = GorlanFsmIf::Create();
        if (!machine->StartFsm(dispatcher, factoryReset, std::string())) {
            LUMOLogging::LogInfo(std::string("gorlan") + ": GorlanFsm failed to start");
            return 1;
        }
        pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
        if (!dispatcher->DispatchEvents()) {
            LUMOLogging::LogError(std::string("gorlan") + ": Dispatcher Error!");
            exitCode = 1;
        }
    } catch (const std::exception& e) {
        LUMOLogging::LogError(std::string("gorlan") + ": Dispatcher Error, exception: " + e.what());
        exitCode = 1;
    } catch (...) {
        LUMOLogging::LogError(std::string("gorlan") + ": Dispatcher Error! Unknown exception!");
        exitCode = 1;
    }
    machine.reset();
    dispatcher->TerminateDispatching();
    dispatcher.reset();
    return exitCode;
}

}  // namespace gorlan
