// A program around the secure storage, so that tests can kill a process in
// the middle of a write:
//   secure_storage_probe <directory> write <count> <version>
//   secure_storage_probe <directory> kill <user> <version>   (dies in the write)
//   secure_storage_probe <directory> read                    (one "ssoId token" line each)
//   secure_storage_probe <directory> put <ssoId> <token>     (one token under a given SSO id)
#include "sarvind/storage/SVNDSecureStorage.h"

#include "lumo_logging/LUMOLogging.h"
#include "thread_handler/ThreadHandler.h"
#include "trelk/sec/crypto/testing.h"

#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

class Receiver : public sarvind::storage::SecureStorageCallbackIf {
public:
    void SetRefreshTokens(const std::vector<sarvind::RefreshTokenObject>& tokens) override {
        mTokens.set_value(tokens);
    }
    std::promise<std::vector<sarvind::RefreshTokenObject>> mTokens;
};

sarvind::RefreshTokenObject Token(int user, const std::string& version) {
    return {"user-" + std::to_string(user), "secret-" + std::to_string(user) + "-" + version,
            "2999-01-01T00:00:00Z", 3600};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    lumo_logging::LUMOLogging::InitLogging("SVND", lumo_logging::ELUMOLogLevel::kError);
    trelk::sec::crypto::testing::SetStorageDirectory(argv[1]);
    const std::string mode = argv[2];
    auto threads = std::make_shared<thread_handler::ThreadHandler>();
    auto storage = std::make_shared<sarvind::storage::SVNDSecureStorage>(
        threads, sarvind::storage::SVNDSecureStorageIoIf::Create());
    Receiver receiver;
    auto read = receiver.mTokens.get_future();
    storage->Start(64, 3, 10, receiver);
    const std::vector<sarvind::RefreshTokenObject> tokens = read.get();

    if (mode == "read") {
        for (const auto& token : tokens) {
            std::cout << token.ssoId << " " << token.refreshToken << "\n";
        }
    } else if (mode == "write" && argc == 5) {
        for (int user = 0; user < std::stoi(argv[3]); ++user) {
            storage->AddRefreshToken(Token(user, argv[4]));
        }
    } else if (mode == "put" && argc == 5) {
        // The ids "user-<n>" above are no SSO ids the service accepts; a
        // test of a user the service serves stores that user's own id.
        storage->AddRefreshToken({argv[3], argv[4], "2999-01-01T00:00:00Z", 3600});
    } else if (mode == "kill" && argc == 5) {
        trelk::sec::crypto::testing::KillDuringNextStore();
        storage->AddRefreshToken(Token(std::stoi(argv[3]), argv[4]));
    } else {
        return 2;
    }
    std::promise<void> flushed;
    storage->PrepareForShutdown([&] { flushed.set_value(); });
    flushed.get_future().wait();
    storage->Stop();
    threads->Stop();
    return 0;
}
