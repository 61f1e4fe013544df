#include "sarvind/Program.h"

#include "sarvind/Sarvind.h"

#include "lumo_logging/LUMOLogging.h"
#include "lumo_logging/ProtobufLogHandler.h"

#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>

namespace sarvind {

namespace {

constexpr char kVersion[] = "4.32.0-support-0.3.0";

// The crypto library's pool of locked pages for its secure buffers, in KiB.
// Left to itself it locks 512 KiB up front, each page between two guard
// pages that it touches too: 1.5 MiB resident, most of the idle process's
// own memory. The service's secrets (the storage's refresh tokens and its
// key) live in a few KiB of such buffers, so 64 KiB keeps every one of them
// locked; past the pool they would come from the heap, still wiped on
// release. A value set in the environment wins.
constexpr char kLockedPoolKiB[] = "64";

}  // namespace

int RunProgram(int argc, char** argv) {
    // Only the first option counts; other arguments are ignored.
    switch (getopt(argc, argv, "h")) {
    case -1:
        break;
    case 'h':
        std::cout << "Options not supported\n\n";
        return 0;
    default:
        return -1;
    }

    // Before anything can allocate a secure buffer: the pool is made once.
    setenv("BOTAN_MLOCK_POOL_SIZE", kLockedPoolKiB, 0);

    using lumo_logging::LUMOLogging;
    LUMOLogging::InitLogging("SVND");
    lumo_logging::InstallProtobufLogHandler();
    LUMOLogging::LogInfo(std::string("Sarvind version: ") + kVersion);
    bool ran = false;
    try {
        Sarvind service;
        ran = service.Start(false);
    } catch (const std::exception& error) {
        LUMOLogging::LogFatal(std::string("Sarvind failed: ") + error.what());
    } catch (...) {
        LUMOLogging::LogFatal("Sarvind failed: unknown exception");
    }
    LUMOLogging::LogInfo("Sarvind stopped");
    // A start that failed, or a run that ended with a failure, is not an
    // orderly stop: execution management must be able to tell them apart.
    return ran ? 0 : 1;
}

}  // namespace sarvind
