#ifndef QUARN_TESTING_KEY_MANAGER_FAKE_H
#define QUARN_TESTING_KEY_MANAGER_FAKE_H

// A key manager that offers both of its interfaces on the communication
// stand-in, for tests and for the programs run on this machine. Its values
// are fixed unless set; each method can be scripted to answer, fail with an
// application error code, answer late, never answer, or take the whole key
// manager away in the middle of the call. Every call is recorded.
//
// The key manager of a program's process is configured from kConfigPath
// (read when the process's first communication runtime component comes up;
// without the file there is none), one "key=value" a line:
//   available=0|1            offered at start (default 1)
//   vin=<17 characters>      training_counter=<decimal>   pss_hash=<32 hex digits>
//   base_certificate=<file>  quarn_certificate=<file>     (type ids 11 and 13;
//                            without one the type id is not supported)
//   record=<file>            each call appended as "<method> <argument hex>"
//   <method>=ok | error:<code> | delay:<ms> | hang | vanish
// Any thread may use it.

#include "quarn/interfaces/diagservices/diagservices_proxy.h"
#include "quarn/interfaces/typeidaccess/typeidaccess_proxy.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quarn {
namespace testing {

constexpr const char* kConfigPath = "/etc/quarn-keymanager.conf";

struct Behaviour {
    enum class Kind { kAnswer, kError, kHang, kVanish };
    Kind kind = Kind::kAnswer;
    std::uint8_t code = 0;                  // kError
    std::chrono::milliseconds delay{0};     // kAnswer and kError
};

class KeyManagerFake {
public:
    using Bytes = std::vector<std::uint8_t>;

    KeyManagerFake();
    ~KeyManagerFake();
    KeyManagerFake(const KeyManagerFake&) = delete;
    KeyManagerFake& operator=(const KeyManagerFake&) = delete;

    // Reads the configuration file format above; false when it cannot.
    bool Configure(const std::string& path);

    void Offer();
    // Fails every call still open with "Service not available".
    void Withdraw();
    bool Offered() const;

    // Method names as in the interfaces ("HandleDlc", "GetCertificate", ...).
    void SetBehaviour(const std::string& method, Behaviour behaviour);
    void SetVin(const std::string& vin);
    void SetTrainingCounter(std::uint16_t counter);
    void SetPssHash(const std::array<std::uint8_t, 16>& hash);
    void SetCertificate(std::uint16_t typeId, const std::string& certificate);
    void SetRecordFile(const std::string& path);

    // The hash it answers for a challenge: every byte xor 0xA5.
    static std::array<std::uint8_t, 16> IdentityHashOf(const std::array<std::uint8_t, 16>& challenge);

    // Calls so far, oldest first: method name and argument bytes.
    std::vector<std::pair<std::string, Bytes>> Calls() const;
    // Answers every held ("hang") call with "Service not available".
    void ReleaseHeld();

    struct Diag;
    struct TypeId;

private:
    template <typename T, typename Answer>
    void Respond(const std::string& method, const Bytes& argument, ara::com::Reply<T> reply, Answer answer,
                 Behaviour fallback = Behaviour{});

    mutable std::mutex mMutex;
    std::map<std::string, Behaviour> mBehaviour;
    std::array<std::uint8_t, 17> mVin{};
    std::uint16_t mTrainingCounter = 0;
    std::array<std::uint8_t, 16> mPssHash{};
    std::map<std::uint16_t, Bytes> mCertificates;
    std::string mRecordFile;
    std::vector<std::pair<std::string, Bytes>> mCalls;
    std::vector<std::shared_ptr<void>> mHeld;
    std::shared_ptr<Diag> mDiag;
    std::shared_ptr<TypeId> mTypeId;
    std::uint32_t mDiagInstance = 0;
    std::uint32_t mTypeIdInstance = 0;
    bool mOffered = false;
};

// The process's key manager from kConfigPath; null without the file.
KeyManagerFake* PlatformKeyManager();

}  // namespace testing
}  // namespace quarn

#endif
