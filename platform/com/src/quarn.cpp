/*
 * Turns error codes into typed exceptions, connects the proxies to the runtime's service search,
 * and supplies a scriptable fake that answers both services. Constructing a Component_singleton
 * creates the fake once per process, which reads its configuration and then offers the services.
 * Each call the fake handles goes from Diag or TypeId into Respond, which records it, picks the
 * scripted behaviour and posts the reply. Settings, scripts, recorded calls and held replies share
 * one mutex, which Respond and the setters lock themselves, so callers must not already hold it.
 */
#include "ac/com/runtime/component_singleton.h"
#include "quarn/testing/key_manager_fake.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quarn {
namespace interfaces {

// Gives the exception for a code only if the code is in the allowed list. With 1 and 21 allowed,
// code 5 yields null without make being asked; an allowed code that make does not know yields null
// too.
std::exception_ptr ApplicationErrorFor(std::uint8_t code, std::initializer_list<std::uint8_t> allowed,
                                       std::exception_ptr (*make)(std::uint8_t)) {
    if (std::find(allowed.begin(), allowed.end(), code) == allowed.end()) {
        return nullptr;
    }
    return make(code);
}

namespace {
// Tests one error class and fills out on a match. The bool result lets callers chain the classes
// with || and stop at the first hit.
template <typename Error>
bool Make(std::uint8_t code, std::exception_ptr& out) {
    if (code == Error::kCode) {
        out = std::make_exception_ptr(Error());
        return true;
    }
    return false;
}
}  // namespace

namespace diagservices {

std::exception_ptr DiagServices::MakeError(std::uint8_t code) {
    std::exception_ptr out;
    // The chain is evaluated only for its effect on out. A code that matches no class leaves out
    // null, which the caller must check before rethrowing.
    Make<QUARN_ERROR_GENERAL>(code, out) || Make<QUARN_ERROR_TYPEID_NOT_SUPPORTED>(code, out) ||
        Make<QUARN_ERROR_BUSY>(code, out) || Make<QUARN_ERROR_PRECONDITION_NOT_MET>(code, out) ||
        Make<QUARN_ERROR_NVM_WRITE_FAILED>(code, out) || Make<QUARN_ERROR_PERSIST_KEY_STORAGE_FAILED>(code, out) ||
        Make<QUARN_ERROR_DLC_INVALID_MAC>(code, out) || Make<QUARN_ERROR_DLC_MALFORMATTED>(code, out) ||
        Make<QUARN_ERROR_DLC_DEPRECATED>(code, out) || Make<QUARN_ERROR_DLC_VERIFICATION_MISMATCH>(code, out) ||
        Make<QUARN_ERROR_DLC_UNSUPPORTED_VERSION>(code, out) ||
        Make<QUARN_ERROR_DLC_KEYGENUS_NOT_DERIVABLE>(code, out) || Make<QUARN_ERROR_DLC_MISSING_KEY>(code, out) ||
        Make<QUARN_ERROR_CONFIG_NVM_RAM_BUFFER_SIZE_TOO_SMALL>(code, out) ||
        Make<QUARN_ERROR_CONFIG_MAX_DLC_LENGTH_TOO_SMALL>(code, out) ||
        Make<QUARN_ERROR_CONFIG_TYPEID_NOT_CONFIGURED>(code, out) || Make<QUARN_ERROR_CRYPTO_E_BUSY>(code, out) ||
        Make<QUARN_ERROR_CRYPTO_E_QUEUE_FULL>(code, out) || Make<QUARN_ERROR_CRYPTO_E_KEY_WRITE_FAIL>(code, out) ||
        Make<QUARN_ERROR_CRYPTO_E_KEY_SIZE_MISMATCH>(code, out);
    return out;
}

namespace skeleton {
// These defaults answer at once with error 1. The fake's Diag does not override them, so calls to
// them are neither recorded nor affected by a scripted behaviour.
void DiagServicesSkeleton::CheckVerificationHash(const Array16&, ara::com::Reply<void> reply) { reply.Error(1); }
void DiagServicesSkeleton::Debug(const Bytes&, ara::com::Reply<OutputRecord> reply) { reply.Error(1); }
void DiagServicesSkeleton::GetKeyList(ara::com::Reply<OutputRecord> reply) { reply.Error(1); }
void DiagServicesSkeleton::GetMissingKeyList(ara::com::Reply<OutputRecord> reply) { reply.Error(1); }
void DiagServicesSkeleton::GetStatus(ara::com::Reply<OutputRecord> reply) { reply.Error(1); }
}  // namespace skeleton

namespace proxy {
ara::com::FindServiceHandle DiagServicesProxy::StartFindService(ara::com::FindServiceHandler handler,
                                                                ara::com::InstanceIdentifier /*id*/) {
    // Searches by service name alone; the instance identifier has no influence on the result.
    return ara::com::runtime::StartFindService(kServiceName, std::move(handler));
}
void DiagServicesProxy::StopFindService(ara::com::FindServiceHandle handle) {
    ara::com::runtime::StopFindService(handle);
}
// Every method object is bound to the same handle, so all calls of one proxy go to the same
// service instance.
DiagServicesProxy::DiagServicesProxy(const HandleType& handle)
    : CheckVerificationHash(handle), Debug(handle), GetIdentityHash(handle), GetKeyList(handle),
      GetMissingKeyList(handle), GetPssHash(handle), GetStatus(handle), GetTrainingCounter(handle),
      GetQuarnVIN(handle), HandleDlc(handle) {}
}  // namespace proxy
}  // namespace diagservices

namespace typeidaccess {

std::exception_ptr TypeIdAccess::MakeError(std::uint8_t code) {
    std::exception_ptr out;
    // This service has its own list: a code known to DiagServices but absent here gives null.
    Make<QUARN_ERROR_GENERAL>(code, out) || Make<QUARN_ERROR_INVALID_TYPEID>(code, out) ||
        Make<QUARN_ERROR_TYPEID_NOT_SUPPORTED>(code, out) || Make<QUARN_ERROR_CORRUPTED_KEY_DATA>(code, out) ||
        Make<QUARN_ERROR_BUSY>(code, out) || Make<QUARN_ERROR_UNEXPECTED_GENUS>(code, out) ||
        Make<QUARN_ERROR_CRYPTO_E_BUSY>(code, out) || Make<QUARN_ERROR_CRYPTO_E_QUEUE_FULL>(code, out);
    return out;
}

namespace skeleton {
// As in the other skeleton, these stay in force for methods the fake's TypeId does not override,
// here with error 2.
void TypeIdAccessSkeleton::GetData(const std::uint16_t&, ara::com::Reply<OutputRecord> reply) { reply.Error(2); }
void TypeIdAccessSkeleton::GetKey(const std::uint16_t&, ara::com::Reply<OutputRecord> reply) { reply.Error(2); }
void TypeIdAccessSkeleton::GetMetaData(const std::uint16_t&, ara::com::Reply<OutputRecord> reply) { reply.Error(2); }
void TypeIdAccessSkeleton::IsTypeIdReady(const std::uint16_t&, ara::com::Reply<void> reply) { reply.Error(2); }
}  // namespace skeleton

namespace proxy {
ara::com::FindServiceHandle TypeIdAccessProxy::StartFindService(ara::com::FindServiceHandler handler,
                                                                ara::com::InstanceIdentifier /*id*/) {
    return ara::com::runtime::StartFindService(kServiceName, std::move(handler));
}
void TypeIdAccessProxy::StopFindService(ara::com::FindServiceHandle handle) {
    ara::com::runtime::StopFindService(handle);
}
TypeIdAccessProxy::TypeIdAccessProxy(const HandleType& handle)
    : GetCertificate(handle), GetData(handle), GetKey(handle), GetMetaData(handle), IsTypeIdReady(handle) {}
}  // namespace proxy
}  // namespace typeidaccess
}  // namespace interfaces

namespace testing {

namespace diag = interfaces::diagservices;
namespace tid = interfaces::typeidaccess;

namespace {

// Writes two lower-case digits per byte, high half first: 0x0B becomes 0b.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        text += digits[byte >> 4U];
        text += digits[byte & 15U];
    }
    return text;
}

bool ParseHex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (std::size_t at = 0; at < text.size(); at += 2) {
        const std::string pair = text.substr(at, 2);
        // Checked before std::stoul, which would also accept a sign or leading space such as "+7".
        // On failure out keeps the pairs read so far, so 12zz leaves 0x12 behind; use out only
        // when the result is true.
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return true;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<std::uint8_t> ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Routes each call into Respond with the method's name, its argument bytes and a function that
// produces the normal answer. The name is also the key under which a behaviour is scripted. The
// owner is held by reference and must outlive the calls.
struct KeyManagerFake::Diag : diag::skeleton::DiagServicesSkeleton {
    explicit Diag(KeyManagerFake& owner) : mOwner(owner) {}
    void GetIdentityHash(const diag::Array16& challenge, ara::com::Reply<diag::Array16> reply) override {
        mOwner.Respond("GetIdentityHash", Bytes(challenge.begin(), challenge.end()), std::move(reply),
                       [challenge](KeyManagerFake&) { return IdentityHashOf(challenge); });
    }
    void GetPssHash(ara::com::Reply<diag::Array16> reply) override {
        mOwner.Respond("GetPssHash", {}, std::move(reply), [](KeyManagerFake& km) { return km.mPssHash; });
    }
    void GetTrainingCounter(ara::com::Reply<std::uint16_t> reply) override {
        mOwner.Respond("GetTrainingCounter", {}, std::move(reply),
                       [](KeyManagerFake& km) { return km.mTrainingCounter; });
    }
    void GetQuarnVIN(ara::com::Reply<diag::Array17> reply) override {
        mOwner.Respond("GetQuarnVIN", {}, std::move(reply), [](KeyManagerFake& km) { return km.mVin; });
    }
    void HandleDlc(const diag::Bytes& container, ara::com::Reply<void> reply) override {
        // No answer function is needed for a void reply. The container's content is not examined;
        // it is only recorded.
        mOwner.Respond("HandleDlc", container, std::move(reply), nullptr);
    }
    KeyManagerFake& mOwner;
};

struct KeyManagerFake::TypeId : tid::skeleton::TypeIdAccessSkeleton {
    explicit TypeId(KeyManagerFake& owner) : mOwner(owner) {}
    void GetCertificate(const std::uint16_t& typeId, ara::com::Reply<tid::Bytes> reply) override {
        // High byte first, so type id 11 is recorded as 000b.
        const Bytes argument = {static_cast<std::uint8_t>(typeId >> 8U), static_cast<std::uint8_t>(typeId & 0xFFU)};
        bool known = false;
        {
            // Locked in a scope of its own, because Respond takes the same mutex.
            std::lock_guard<std::mutex> lock(mOwner.mMutex);
            known = mOwner.mCertificates.count(typeId) != 0;
        }
        // Without a certificate of that type id: "type id not supported",
        // unless a behaviour is scripted.
        const Behaviour fallback = known ? Behaviour{} : Behaviour{Behaviour::Kind::kError, 21, {}};
        mOwner.Respond("GetCertificate", argument, std::move(reply),
                       [typeId](KeyManagerFake& km) { return km.mCertificates[typeId]; }, fallback);
    }
    KeyManagerFake& mOwner;
};

// Common path of the fake's calls. The call is noted first, so hanging and vanishing calls are
// listed as well. A scripted behaviour replaces the fallback as a whole, including its delay.
template <typename T, typename Answer>
void KeyManagerFake::Respond(const std::string& method, const Bytes& argument, ara::com::Reply<T> reply,
                             Answer answer, Behaviour fallback) {
    Behaviour behaviour = fallback;
    std::string record;
    const std::string& name = method;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.emplace_back(name, argument);
        auto found = mBehaviour.find(method);
        if (found != mBehaviour.end()) {
            behaviour = found->second;
        }
        record = mRecordFile;
        if (behaviour.kind == Behaviour::Kind::kHang) {
            // Keeps a copy of the reply so that the caller goes on waiting until ReleaseHeld.
            // Storing it as a pointer to void lets replies of different types share one list and
            // still be destroyed correctly.
            mHeld.push_back(std::make_shared<ara::com::Reply<T>>(reply));
        }
    }
    if (!record.empty()) {
        // Appends one line per call, such as "GetCertificate 000b"; a call without argument leaves
        // only the name and a space. The file is opened and flushed each time, so another process
        // can read along.
        std::ofstream(record, std::ios::app) << name << ' ' << Hex(argument) << std::endl;
    }
    switch (behaviour.kind) {
    case Behaviour::Kind::kHang:
        return;
    case Behaviour::Kind::kVanish:
        // Called with the mutex released, since Withdraw locks it. The caller gets no reply from
        // this path.
        Withdraw();
        return;
    case Behaviour::Kind::kError: {
        const std::uint8_t code = behaviour.code;
        ara::com::runtime::Post(behaviour.delay, [reply, code]() mutable { reply.Error(code); });
        return;
    }
    case Behaviour::Kind::kAnswer:
        break;
    }
    // Decided at compile time: for a void reply the other branch is not instantiated, which allows
    // HandleDlc to pass nullptr as its answer.
    if constexpr (std::is_void_v<T>) {
        (void)answer;
        ara::com::runtime::Post(behaviour.delay, [reply]() mutable { reply.Value(); });
    } else {
        T value;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Computed now and not when the delay ends, so a setter called in between does not
            // change this reply. The answer function runs under the mutex and must not call a
            // method that locks it.
            value = answer(*this);
        }
        ara::com::runtime::Post(behaviour.delay, [reply, value]() mutable { reply.Value(value); });
    }
}

KeyManagerFake::KeyManagerFake() : mDiag(std::make_shared<Diag>(*this)), mTypeId(std::make_shared<TypeId>(*this)) {
    // Defaults for whatever the configuration does not set. The counter is 42 and the hash bytes
    // run from 0x10 to 0x1F.
    SetVin("WVWZZZ1KZAW000042");
    mTrainingCounter = 0x002A;
    for (std::size_t i = 0; i < mPssHash.size(); ++i) {
        mPssHash[i] = static_cast<std::uint8_t>(0x10 + i);
    }
}

KeyManagerFake::~KeyManagerFake() {
    // The offers end before the held replies are dropped, so callers see the service go before
    // their waiting calls fail.
    Withdraw();
    ReleaseHeld();
}

// Reads key=value lines and returns false only when the file cannot be opened. Text is taken as it
// stands, without trimming, so a space before the equals sign makes a different key. Later lines
// override earlier ones.
bool KeyManagerFake::Configure(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    bool available = true;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so a value may contain further ones. Lines without one
        // are skipped.
        const auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        Bytes bytes;
        if (key == "available") {
            available = value != "0";
        } else if (key == "vin") {
            SetVin(value);
        } else if (key == "training_counter") {
            // Must begin with a decimal number, or std::stoul throws. Larger numbers are cut to 16
            // bits, so 65578 becomes 42.
            SetTrainingCounter(static_cast<std::uint16_t>(std::stoul(value)));
        } else if (key == "pss_hash" && ParseHex(value, bytes) && bytes.size() == 16) {
            std::array<std::uint8_t, 16> hash{};
            std::copy(bytes.begin(), bytes.end(), hash.begin());
            SetPssHash(hash);
        } else if (key == "base_certificate" || key == "quarn_certificate") {
            // The value is a path. An unreadable file still registers the type id, with an empty
            // certificate.
            const Bytes file = ReadWhole(value);
            SetCertificate(key == "base_certificate" ? 11 : 13, std::string(file.begin(), file.end()));
        } else if (key == "record") {
            SetRecordFile(value);
        } else {
            // Other keys are taken as method names, for instance GetPssHash=error:21 or
            // GetQuarnVIN=delay:250, the latter in milliseconds. A value of none of these forms
            // scripts the default behaviour, which for GetCertificate also displaces the error for
            // unknown type ids.
            Behaviour behaviour;
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (value.rfind("error:", 0) == 0) {
                behaviour.kind = Behaviour::Kind::kError;
                behaviour.code = static_cast<std::uint8_t>(std::stoul(value.substr(6)));
            } else if (value.rfind("delay:", 0) == 0) {
                behaviour.delay = std::chrono::milliseconds(std::stoul(value.substr(6)));
            } else if (value == "hang") {
                behaviour.kind = Behaviour::Kind::kHang;
            } else if (value == "vanish") {
                behaviour.kind = Behaviour::Kind::kVanish;
            }
            SetBehaviour(key, behaviour);
        }
    }
    // Offered after the whole file is read, so no client meets a half-configured fake.
    if (available) {
        Offer();
    }
    return true;
}

void KeyManagerFake::Offer() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOffered) {
        return;
    }
    mOffered = true;
    mDiagInstance = ara::com::runtime::OfferService(diag::kServiceName, mDiag);
    mTypeIdInstance = ara::com::runtime::OfferService(tid::kServiceName, mTypeId);
}

void KeyManagerFake::Withdraw() {
    std::uint32_t diagInstance = 0;
    std::uint32_t typeIdInstance = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mOffered) {
            return;
        }
        // Cleared under the lock before the offers are stopped, so of two concurrent calls only
        // one goes on and each offer is stopped once.
        mOffered = false;
        diagInstance = mDiagInstance;
        typeIdInstance = mTypeIdInstance;
    }
    ara::com::runtime::StopOfferService(diag::kServiceName, diagInstance);
    ara::com::runtime::StopOfferService(tid::kServiceName, typeIdInstance);
}

bool KeyManagerFake::Offered() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOffered;
}

void KeyManagerFake::SetBehaviour(const std::string& method, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBehaviour[method] = behaviour;
}

void KeyManagerFake::SetVin(const std::string& vin) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Zeroed first, so a shorter text is padded with zeros and keeps no tail of the previous
    // value; a longer one is cut to the array's size.
    mVin.fill(0);
    std::copy_n(vin.begin(), std::min(vin.size(), mVin.size()), mVin.begin());
}

void KeyManagerFake::SetTrainingCounter(std::uint16_t counter) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTrainingCounter = counter;
}

void KeyManagerFake::SetPssHash(const std::array<std::uint8_t, 16>& hash) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPssHash = hash;
}

void KeyManagerFake::SetCertificate(std::uint16_t typeId, const std::string& certificate) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCertificates[typeId] = Bytes(certificate.begin(), certificate.end());
}

void KeyManagerFake::SetRecordFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecordFile = path;
}

// Flips fixed bits in each byte, so a test can work out the expected reply: 0x00 gives 0xA5 and
// 0xFF gives 0x5A.
std::array<std::uint8_t, 16> KeyManagerFake::IdentityHashOf(const std::array<std::uint8_t, 16>& challenge) {
    std::array<std::uint8_t, 16> hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) {
        hash[i] = static_cast<std::uint8_t>(challenge[i] ^ 0xA5U);
    }
    return hash;
}

std::vector<std::pair<std::string, KeyManagerFake::Bytes>> KeyManagerFake::Calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

void KeyManagerFake::ReleaseHeld() {
    std::vector<std::shared_ptr<void>> held;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Taken out under the lock but destroyed after it, so nothing set off by a broken promise
        // runs while the mutex is held.
        held.swap(mHeld);
    }
    // Dropping the last Reply of a call breaks its promise.
    held.clear();
}

// Creates the fake on the first call; the static's initialisation is thread-safe and happens once.
// Without a readable configuration file the result is null for the rest of the process, with no
// second attempt. A configured fake is never deleted, so it stays usable during shutdown.
KeyManagerFake* PlatformKeyManager() {
    static KeyManagerFake* keyManager = [] {
        auto* fake = new KeyManagerFake();
        if (!fake->Configure(kConfigPath)) {
            delete fake;
            return static_cast<KeyManagerFake*>(nullptr);
        }
        return fake;
    }();
    return keyManager;
}

}  // namespace testing
}  // namespace quarn

namespace ac {
namespace com {
namespace runtime {

Component_singleton::Component_singleton(bool /*standalone*/, const std::string& /*name*/) {
    // Called for its effect alone: clients that set up the runtime find the services already
    // offered. A null result is ignored and simply means that no fake runs.
    quarn::testing::PlatformKeyManager();
}

// Leaves the fake running, as it belongs to the process and not to this object.
Component_singleton::~Component_singleton() = default;

}  // namespace runtime
}  // namespace com
}  // namespace ac
