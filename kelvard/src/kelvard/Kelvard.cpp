#include "kelvard/FsmFactory.h"
#include "kelvard/KelvardFsm.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/ProtobufLogHandler.h"

#include <pthread.h>

#include <csignal>
#include <cstring>
#include <exception>

namespace kelvard {

using lumo_logging::LUMOLogging;

namespace {
const char* const kVersion = "2.20.9-support-0.7.2";
}  // namespace

std::unique_ptr<KelvardFsmIf> KelvardFsmIf::Create(bool factoryReset) {
    static const FsmFactory factory;
    return Create(factory, factoryReset);
}

std::unique_ptr<KelvardFsmIf> KelvardFsmIf::Create(const FsmFactory& factory, bool factoryReset) {
    return std::make_unique<KelvardFsm>(factory, factoryReset);
}

int RunKelvard(int argc, char** argv) {
    // A SIGTERM before the lifecycle adapter has installed its handling
    // would kill the process with the signal's default action; it waits,
    // blocked, until the adapter can turn it into a clean stop.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    LUMOLogging::InitLogging("KLVD");
    lumo_logging::InstallProtobufLogHandler();
    const bool factoryReset = argc > 1 && std::strcmp(argv[argc - 1], "-reset") == 0;
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("EventDispatcher", true);
    std::shared_ptr<KelvardFsmIf> machine;
    int exitCode = 0;
    try {
        // Making the components reaches the crypto service and the Tolm
        // clients: a failure there is a failed start, not a crash.
        machine = KelvardFsmIf::Create(factoryReset);
        if (!machine->StartFsm(dispatcher)) {
            // A program that cannot work must not look to execution
            // management as if it had ended normally.
            LUMOLogging::LogFatal("Failed to start Kelvard!");
            exitCode = 1;
        }
    } catch (const std::exception& e) {
        LUMOLogging::LogFatal(std::string("Failed to start Kelvard! ") + e.what());
        exitCode = 1;
    }
    if (exitCode == 0) {
        LUMOLogging::LogInfo("Kelvard started.");
        LUMOLogging::LogInfo(std::string("Kelvard version: ") + kVersion);
        pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
        try {
            if (!dispatcher->DispatchEvents()) {
                LUMOLogging::LogError("Dispatcher Error!");
                exitCode = 1;
            }
        } catch (const std::exception& e) {
            LUMOLogging::LogError(std::string("Dispatcher Error, exception: ") + e.what());
            exitCode = 1;
        } catch (...) {
            LUMOLogging::LogError("Dispatcher Error! Unknown exception!");
            exitCode = 1;
        }
    }
    machine.reset();
    dispatcher->TerminateDispatching();
    dispatcher.reset();
    return exitCode;
}

}  // namespace kelvard
