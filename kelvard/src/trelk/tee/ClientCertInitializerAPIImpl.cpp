#include "trelk/tee/ClientCertInitializerAPIImpl.h"

#include "kelvard/CryptoApiInstance.h"

#include "lumo_logging/LUMOLogging.h"

#include <botan/mem_ops.h>

#include <stdexcept>

namespace trelk {
namespace tee {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
using sec::crypto::common::ByteVector;
using sec::crypto::common::CryptoResultCode;
namespace names = client_cert;

std::shared_ptr<ClientCertInitializerAPI> ClientCertInitializerAPI::get_instance() {
    // A throwing construction leaves the static unset: the next call tries again.
    static const std::shared_ptr<ClientCertInitializerAPI> instance =
        std::make_shared<impl::ClientCertInitializerAPIImpl>();
    return instance;
}

namespace impl {

namespace {

constexpr std::uint8_t kKeyTypeEcdsaP256 = 2;
constexpr std::uint8_t kCsrOption = 0;
constexpr std::uint8_t kSignatureAlgorithm = 0;
constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 4;
constexpr int kFailure = 5;

void Error(const char* operation, const char* text) {
    LUMOLogging::LogError(LUMOLogEntry(operation) << text);
}

void Error(const char* operation, const char* text, CryptoResultCode code) {
    LUMOLogging::LogError(LUMOLogEntry(operation) << text << static_cast<unsigned int>(code));
}

void ErrorWithArgument(const char* operation, const char* text, const std::string& argument, bool quoted) {
    LUMOLogging::LogError(LUMOLogEntry(operation) << text << argument << (quoted ? "'" : ""));
}

// Nothing stored under the name (3) or no key pair under the key id (4)
// is an answer about the entry; every other failure leaves it unknown.
void Failed(ReadResult& result, CryptoResultCode code) {
    result.outcome = code == 3 || code == 4 ? ReadResult::kAbsent : ReadResult::kUnreadable;
    result.code = code;
}

// A call the initializer refused, or an empty object: nothing was read.
void Refused(ReadResult& result) {
    result.outcome = ReadResult::kUnreadable;
    result.code = 0;
}

std::string ToString(ByteVector bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<unsigned char> ToVector(const ByteVector& bytes) {
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace

ClientCertInitializerAPIImpl::ClientCertInitializerAPIImpl() {
    Init();
}

ClientCertInitializerAPIImpl::~ClientCertInitializerAPIImpl() {
    Deinit();
}

void ClientCertInitializerAPIImpl::Init() {
    auto fail = [this](const char* text) {
        Deinit();
        LUMOLogging::LogError(text);
        throw std::runtime_error(text);
    };
    mCryptoLib = kelvard::CryptoApiInstance::GetCryptoApiInstance();
    if (!mCryptoLib) {
        fail("mCryptoLib is null");
    }
    auto manager = mCryptoLib->createTrustStoreManager();
    if (manager.failed()) {
        fail("Failed to create TrustStoreManager");
    }
    if (!manager.getObject()) {
        fail("TrustStoreManager is null");
    }
    auto store = manager.getObject()->getTrustStore(names::kClientCertStore);
    if (store.failed()) {
        store = manager.getObject()->createTrustStore(names::kClientCertStore);
        if (store.failed()) {
            fail("Failed to create ClientCertStore");
        }
    }
    if (!store.getObject()) {
        fail("ClientCertStore is null");
    }
    mClientCertStore = store.getObject();
    auto quarn = manager.getObject()->lookupForQUARNStore();
    if (quarn.failed()) {
        fail("QUARNStore not found");
    }
    if (!quarn.getObject()) {
        fail("QUARNStore is null");
    }
    mQuarnStore = quarn.getObject();
    {
        // At a start, a pair a verdict set aside stays owed: only a check
        // (which a VIN mismatch never reaches) puts it back.
        bool owed = false;
        RestoreSetAsideKeyPair("RestoreSetAsideKeyPair", true, owed, true);
    }
    LUMOLogging::LogInfo("ClientCertInitializerAPIImpl initialized succesfully.");
}

// An installation sets the working pair aside before the new one moves in;
// a crash between the two moves leaves it there with no pair installed.
// It is the vehicle's only working pair: put it back rather than lose it
// to the next installation, which clears the set-aside place first. Only
// an installation that did not finish (its record still there) is undone:
// a pair set aside by a finished one, or one that a deletion failed to
// remove, is an older certificate that must never come back. The record
// is then forgotten. A record that is there but not whole (torn by a crash
// while it was written) is a record all the same: read as none, it would
// leave a working pair set aside, and refused, it would block every
// installation for good. False when the put-back may still be owed.
bool ClientCertInitializerAPIImpl::RestoreSetAsideKeyPair(const char* op) {
    bool owed = false;
    return RestoreSetAsideKeyPair(op, true, owed);
}

bool ClientCertInitializerAPIImpl::RestoreSetAsideKeyPair(const char* op, bool putBack, bool& owed, bool atStart,
                                                          bool* moved) {
    owed = false;
    if (moved != nullptr) {
        *moved = false;
    }
    bool verdict = false;
    {
        auto mark = mClientCertStore->readValueBlob(kInstallationRecord);
        verdict = !mark.failed() && mark.getObject().size() == 1 && mark.getObject()[0] == kVerdictMark;
    }
    if (atStart && verdict) {
        putBack = false;
    }
    auto record = mClientCertStore->getValueBlobSize(kInstallationRecord);
    bool torn = record.failed() && record.getResultCode() == sec::crypto::common::kIntegrityError;
    if (record.failed() && !torn) {
        Error(op, ": reading the installation record failed: ", record.getResultCode());
        return false;
    }
    // A size of nothing is also what a record cut to its overhead reads
    // as: only its content tells it from no record at all.
    bool recorded = !torn && record.getObject() != 0;
    if (!torn && !recorded) {
        auto content = mClientCertStore->readValueBlob(kInstallationRecord);
        torn = content.failed() && content.getResultCode() == sec::crypto::common::kIntegrityError;
        if (content.failed() && !torn && content.getResultCode() != sec::crypto::common::kNotFound) {
            Error(op, ": reading the installation record failed: ", content.getResultCode());
            return false;
        }
        recorded = !content.failed();
    }
    if (torn) {
        Error(op, ": the installation record is torn, the installation it records is finished or undone: ",
              record.getResultCode());
    } else if (!recorded) {
        return true;
    }
    auto installed = mClientCertStore->makeKeyId(names::kClientKeyName);
    auto previous = mClientCertStore->makeKeyId(names::kPreviousKeyName);
    if (installed.failed() || !installed.getObject() || previous.failed() || !previous.getObject()) {
        Error(op, ": makeKeyId failed");
        return false;
    }
    auto installedFree = mClientCertStore->isKeyIdFree(*installed.getObject());
    auto previousFree = mClientCertStore->isKeyIdFree(*previous.getObject());
    if (installedFree.failed() || previousFree.failed()) {
        Error(op, ": isKeyIdFree failed");
        return false;
    }
    // Interrupted before its first move, or after its last: nothing to undo.
    if (installedFree.getObject() && !previousFree.getObject()) {
        if (!putBack) {
            owed = true;
            return true;
        }
        CryptoResultCode code = mClientCertStore->moveKeyPair(*previous.getObject(), *installed.getObject());
        if (code == sec::crypto::common::kIntegrityError) {
            // Once says nothing about the pair; twice, it is damaged for
            // good and works for nobody. It must not block its replacement:
            // it stays aside under its record, nothing is put back, and the
            // check finds nothing installed.
            code = mClientCertStore->moveKeyPair(*previous.getObject(), *installed.getObject());
            if (code == sec::crypto::common::kIntegrityError) {
                Error(op, ": the set-aside keypair is damaged, it stays aside for a new one: ", code);
                return true;
            }
        }
        if (code != 0) {
            // The record stays: the next start tries again.
            Error(op, ": moving the set-aside keypair back failed: ", code);
            return false;
        }
        LUMOLogging::LogInfo(LUMOLogEntry(op) << ": the set-aside keypair was put back in place");
        if (moved != nullptr) {
            *moved = true;
        }
        if (verdict) {
            // A verdict's pair is back only for its check: the record stays
            // until the check finds it valid (keep_client_cert), so that a
            // check cut before it set the pair aside again leaves it aside.
            return true;
        }
    } else if (verdict && !installedFree.getObject()) {
        // A whole pair under a verdict's record: put back and not yet found
        // valid, or not yet set aside (the cut came inside a move, or
        // before the first). It goes back into use only through a check.
        if (atStart) {
            return SetVerdictsPairAsideAgain(op, *installed.getObject(), *previous.getObject());
        }
        if (putBack && moved != nullptr) {
            *moved = true;
        }
        // Setting aside (an installation's or a verdict's) writes its own
        // record over this one before its move.
        return true;
    }
    // A record left behind now names nothing to put back.
    ForgetInstallation(op);
    return true;
}

// The pair under a verdict's record goes back aside, where a verdict or a
// check that did not find it valid meant it to be; the record stays. An
// older copy in the set-aside place (a move cut after its key was written)
// goes first.
bool ClientCertInitializerAPIImpl::SetVerdictsPairAsideAgain(const char* op, const sec::crypto::common::IKeyID& installed,
                                                         const sec::crypto::common::IKeyID& previous) {
    CryptoResultCode code = mClientCertStore->deleteKeyPair(previous);
    if (code != 0 && code != 4) {
        Error(op, ": deleting the set-aside keypair failed: ", code);
        return false;
    }
    code = mClientCertStore->moveKeyPair(installed, previous);
    if (code != 0) {
        Error(op, ": setting the keypair a verdict set aside aside again failed: ", code);
        return false;
    }
    LUMOLogging::LogInfo(LUMOLogEntry(op) << ": the keypair a verdict set aside is set aside again");
    return true;
}

void ClientCertInitializerAPIImpl::ForgetInstallation(const char* operation) {
    const CryptoResultCode code = mClientCertStore->deleteValueBlob(kInstallationRecord);
    if (code != 0) {
        Error(operation, ": clearing the installation record failed: ", code);
    }
}

void ClientCertInitializerAPIImpl::Deinit() {
    mQuarnStore.reset();
    mClientCertStore.reset();
    mCryptoLib.reset();
}

int ClientCertInitializerAPIImpl::CryptoResultCodeToMockTeeError(CryptoResultCode code) {
    switch (code) {
    case 0:
        return 0;
    case 3:
    case 6:
    case 7:
    case 9:
    case 10:
    case 14:
        return kInvalidArgument;
    case 4:
        return kNotFound;
    default:
        return kFailure;
    }
}

int ClientCertInitializerAPIImpl::generate_private_key(std::string keyName) {
    const char* op = "generate_private_key";
    if (keyName.empty()) {
        Error(op, ": invalid certId");
        return kNotFound;
    }
    auto keyId = mClientCertStore->makeKeyId(keyName);
    if (keyId.failed()) {
        Error(op, ": makeKeyId failed: ", keyId.getResultCode());
        return CryptoResultCodeToMockTeeError(keyId.getResultCode());
    }
    if (!keyId.getObject()) {
        Error(op, ": keyHandle is null");
        return kFailure;
    }
    auto free = mClientCertStore->isKeyIdFree(*keyId.getObject());
    if (free.failed() || !free.getObject()) {
        LUMOLogging::LogInfo(LUMOLogEntry(op) << ": key ID already exists, deleting");
        const CryptoResultCode deleted = mClientCertStore->deleteKeyPair(*keyId.getObject());
        if (deleted != 0) {
            LUMOLogging::LogInfo(LUMOLogEntry(op) << ": failed to delete existing keypair: "
                                                  << static_cast<unsigned int>(deleted));
        }
    }
    const std::uint8_t keyType = kKeyTypeEcdsaP256;
    return CryptoResultCodeToMockTeeError(mClientCertStore->generateKeyPair(*keyId.getObject(), keyType));
}

std::vector<unsigned char> ClientCertInitializerAPIImpl::generate_csr(std::string commonName, std::string keyName) {
    const char* op = "generate_csr";
    if (keyName != names::kCsrKeyName) {
        Error(op, ": invalid certId");
        return {};
    }
    auto keyId = mClientCertStore->makeKeyId(keyName);
    if (keyId.failed()) {
        Error(op, ": makeKeyId failed: ", keyId.getResultCode());
        return {};
    }
    if (!keyId.getObject()) {
        Error(op, ": makeKeyId returned null");
        return {};
    }
    const std::uint8_t option = kCsrOption;
    auto csr = mClientCertStore->generateCsr(commonName, option, *keyId.getObject());
    if (csr.failed()) {
        Error(op, ": failed to generate CSR: ", csr.getResultCode());
        return {};
    }
    return ToVector(csr.getObject());
}

std::vector<unsigned char> ClientCertInitializerAPIImpl::generate_signature(std::string keyName,
                                                                            std::vector<unsigned char> content,
                                                                            std::string algorithmName) {
    ReadResult ignored;
    return generate_signature(std::move(keyName), std::move(content), std::move(algorithmName), ignored);
}

std::vector<unsigned char> ClientCertInitializerAPIImpl::generate_signature(std::string keyName,
                                                                            std::vector<unsigned char> content,
                                                                            std::string /*algorithmName*/,
                                                                            ReadResult& result) {
    const char* op = "generate_signature";
    result = ReadResult();
    if (content.empty()) {
        Error(op, ": Content is empty");
        Refused(result);
        return {};
    }
    if (keyName != names::kClientKeyName) {
        ErrorWithArgument(op, ": invalid certId: '", keyName, true);
        Refused(result);
        return {};
    }
    auto keyId = mClientCertStore->makeKeyId(keyName);
    if (keyId.failed()) {
        Error(op, ": makeKeyId failed: ", keyId.getResultCode());
        Failed(result, keyId.getResultCode());
        return {};
    }
    if (!keyId.getObject()) {
        Error(op, ": makeKeyId returned null");
        Refused(result);
        return {};
    }
    const std::uint8_t algorithm = kSignatureAlgorithm;
    auto signer = mCryptoLib->createDigitalSignature(algorithm, *keyId.getObject());
    if (signer.failed()) {
        Error(op, ": createDigitalSignature failed: ", signer.getResultCode());
        Failed(result, signer.getResultCode());
        return {};
    }
    if (!signer.getObject()) {
        Error(op, ": createDigitalSignature returned null");
        Refused(result);
        return {};
    }
    ByteVector bytes(content.begin(), content.end());
    Botan::secure_scrub_memory(content.data(), content.size());
    auto signature = signer.getObject()->sign(bytes);
    if (signature.failed()) {
        Error(op, ": sign failed: ", signature.getResultCode());
        Failed(result, signature.getResultCode());
        return {};
    }
    return ToVector(signature.getObject());
}

std::string ClientCertInitializerAPIImpl::get_public_key(std::string keyName) {
    ReadResult ignored;
    return get_public_key(std::move(keyName), ignored);
}

std::string ClientCertInitializerAPIImpl::get_public_key(std::string keyName, ReadResult& result) {
    const char* op = "get_public_key";
    result = ReadResult();
    if (keyName != names::kCsrKeyName && keyName != names::kClientKeyName) {
        ErrorWithArgument(op, ": invalid certId: ", keyName, false);
        Refused(result);
        return {};
    }
    auto keyId = mClientCertStore->makeKeyId(keyName);
    if (keyId.failed()) {
        Error(op, ": makeKeyId failed: ", keyId.getResultCode());
        Failed(result, keyId.getResultCode());
        return {};
    }
    if (!keyId.getObject()) {
        Error(op, ": makeKeyId returned null");
        Refused(result);
        return {};
    }
    auto key = mClientCertStore->loadPublicKey(*keyId.getObject());
    if (key.failed()) {
        Error(op, ": loadPublicKey failed: ", key.getResultCode());
        Failed(result, key.getResultCode());
        return {};
    }
    return ToString(std::move(key.getObject()));
}

std::string ClientCertInitializerAPIImpl::get_client_cert(std::string certName) {
    ReadResult ignored;
    return get_client_cert(std::move(certName), ignored);
}

std::string ClientCertInitializerAPIImpl::get_client_cert(std::string certName, ReadResult& result) {
    const char* op = "get_client_cert";
    result = ReadResult();
    sec::crypto::store::ICryptoStore* store = nullptr;
    std::string id;
    if (certName == names::kBaseCertName) {
        store = mQuarnStore.get();
        id = names::kEcuBaseCert;
    } else if (certName == names::kClientKeyName) {
        store = mClientCertStore.get();
        id = names::kClientKeyName;
    } else {
        ErrorWithArgument(op, ": invalid certId: '", certName, true);
        Refused(result);
        return {};
    }
    auto keyId = store->makeKeyId(id);
    if (keyId.failed()) {
        Error(op, ": makeKeyId failed: ", keyId.getResultCode());
        Failed(result, keyId.getResultCode());
        return {};
    }
    if (!keyId.getObject()) {
        Error(op, ": makeKeyId returned null");
        Refused(result);
        return {};
    }
    auto certificate = store->loadCertificateForKeyPair(*keyId.getObject());
    if (certificate.failed()) {
        Error(op, ": loadCertificateForKeyPair failed: ", certificate.getResultCode());
        Failed(result, certificate.getResultCode());
        return {};
    }
    return ToString(std::move(certificate.getObject()));
}

std::string ClientCertInitializerAPIImpl::get_root_cert_bundle(std::string trustStoreId) {
    ReadResult ignored;
    return get_root_cert_bundle(std::move(trustStoreId), ignored);
}

std::string ClientCertInitializerAPIImpl::get_root_cert_bundle(std::string trustStoreId, ReadResult& result) {
    const char* op = "get_root_cert_bundle";
    result = ReadResult();
    if (trustStoreId != names::kQuarnTrustStoreId) {
        ErrorWithArgument(op, ": invalid trustStoreId: '", trustStoreId, true);
        Refused(result);
        return {};
    }
    auto certId = mQuarnStore->makeCertId(names::kProductPkiRootCert);
    if (certId.failed()) {
        Error(op, ": makeCertId failed: ", certId.getResultCode());
        Failed(result, certId.getResultCode());
        return {};
    }
    if (!certId.getObject()) {
        Error(op, ": makeCertId returned null");
        Refused(result);
        return {};
    }
    auto certificate = mQuarnStore->loadCertificate(*certId.getObject());
    if (certificate.failed()) {
        Error(op, ": loadCertificate failed: ", certificate.getResultCode());
        Failed(result, certificate.getResultCode());
        return {};
    }
    return ToString(std::move(certificate.getObject()));
}

std::string ClientCertInitializerAPIImpl::get_quarn_vin() {
    return {};
}

int ClientCertInitializerAPIImpl::set_client_cert_and_move_key(std::string certificateChain, std::string srcKeyName,
                                                              std::string destKeyName) {
    if (certificateChain.empty()) {
        return ClearClientCertStore(destKeyName);
    }
    return InstallCertificate(std::move(certificateChain), srcKeyName, destKeyName);
}

bool ClientCertInitializerAPIImpl::DeleteKeyPair(const std::string& keyName) {
    const char* op = "DeleteKeyPair";
    auto keyId = mClientCertStore->makeKeyId(keyName);
    if (keyId.failed()) {
        Error(op, ": makeKeyId failed: ", keyId.getResultCode());
        return false;
    }
    if (!keyId.getObject()) {
        Error(op, ": keyHandle is null");
        return false;
    }
    const CryptoResultCode code = mClientCertStore->deleteKeyPair(*keyId.getObject());
    if (code == 0) {
        return true;
    }
    if (code == 4) {
        LUMOLogging::LogInfo(LUMOLogEntry(op) << ": no keypair to delete");
        return true;
    }
    LUMOLogging::LogInfo(LUMOLogEntry(op) << ": failed to delete keypair: " << static_cast<unsigned int>(code));
    return false;
}

// A deleted certificate stays deleted: the record of an unfinished
// installation goes first, so that nothing is put back at the next start
// whatever step of the deletion fails or is cut short, and the pair an
// installation set aside goes with the installed one.
int ClientCertInitializerAPIImpl::ClearClientCertStore(const std::string& keyName) {
    const char* op = "ClearClientCertStore";
    bool cleared = true;
    CryptoResultCode code = mClientCertStore->deleteValueBlob(kInstallationRecord);
    if (code != 0) {
        Error(op, ": clearing the installation record failed: ", code);
        cleared = false;
    }
    if (!DeleteKeyPair(keyName)) {
        cleared = false;
    }
    auto previous = mClientCertStore->makeKeyId(names::kPreviousKeyName);
    if (previous.failed() || !previous.getObject()) {
        Error(op, ": makeKeyId for the set-aside keypair failed: ", previous.getResultCode());
        return kFailure;
    }
    code = mClientCertStore->deleteKeyPair(*previous.getObject());
    if (code != 0 && code != 4) {
        Error(op, ": deleting the set-aside keypair failed: ", code);
        cleared = false;
    }
    return cleared ? 0 : kFailure;
}

// The record written below makes the next check put back whatever the
// set-aside place holds while nothing is installed, and so does the next
// start for an installation's record (mark 1), not for a verdict's (mark
// 2: a pair no check reaches, after a VIN mismatch, must not be used
// again after every start). A
// pair still waiting there to be put back is the working one: it stays
// set aside as it is. Anything else there is older (a
// deletion or an earlier installation could not remove it) and must go
// before the record is written, or a crash would bring it back.
CryptoResultCode ClientCertInitializerAPIImpl::SetInstalledPairAside(const char* op,
                                                                     const sec::crypto::common::IKeyID& installed,
                                                                     const sec::crypto::common::IKeyID& previous,
                                                                     std::uint8_t mark, bool* alreadyAside) {
    bool owed = false;
    if (!RestoreSetAsideKeyPair(op, false, owed)) {
        // The store could not be brought to a known state; the record, if
        // any, stays for the put-back still owed.
        return sec::crypto::common::kStorageError;
    }
    if (owed) {
        // Set aside already, under its record, and nothing installed: it
        // stays there rather than move twice (a pair that could not be
        // moved back must not block its replacement).
        if (alreadyAside != nullptr) {
            *alreadyAside = true;
        }
        return 0;
    }
    CryptoResultCode code = mClientCertStore->deleteKeyPair(previous);
    if (code != 0 && code != 4) {
        Error(op, ": deleting the set-aside keypair failed: ", code);
        return code;
    }
    code = mClientCertStore->storeValueBlob(kInstallationRecord, ByteVector{mark});
    if (code != 0) {
        Error(op, ": recording the installation failed: ", code);
        return code;
    }
    code = mClientCertStore->moveKeyPair(installed, previous);
    if (code == sec::crypto::common::kIntegrityError) {
        // Deleting it cannot be undone: only a second try, failing
        // authentication again, says the pair itself is damaged.
        code = mClientCertStore->moveKeyPair(installed, previous);
    }
    if (code != 0 && code != 4 && code != sec::crypto::common::kIntegrityError) {
        Error(op, ": setting the installed keypair aside failed: ", code);
        ForgetInstallation(op);
    }
    return code;
}

int ClientCertInitializerAPIImpl::set_aside_client_cert(std::string keyName) {
    const char* op = "SetFalkCertificateAside";
    if (keyName != names::kClientKeyName) {
        ErrorWithArgument(op, ": invalid certId: '", keyName, true);
        return kInvalidArgument;
    }
    auto installed = mClientCertStore->makeKeyId(keyName);
    auto previous = mClientCertStore->makeKeyId(names::kPreviousKeyName);
    if (installed.failed() || !installed.getObject() || previous.failed() || !previous.getObject()) {
        Error(op, ": makeKeyId failed");
        return kFailure;
    }
    bool alreadyAside = false;
    const CryptoResultCode code =
        SetInstalledPairAside(op, *installed.getObject(), *previous.getObject(), kVerdictMark, &alreadyAside);
    if (code == 0) {
        // The record stays: it makes the pair come back unless a new one
        // is installed first.
        if (!alreadyAside) {
            LUMOLogging::LogInfo(LUMOLogEntry(op) << ": the installed keypair is set aside");
        }
        return 0;
    }
    if (code == 4 || code == sec::crypto::common::kIntegrityError) {
        // Nothing was set aside: the record names nothing to put back. A
        // damaged pair stays installed for an installation to replace.
        if (code != 4) {
            Error(op, ": setting the installed keypair aside failed: ", code);
        }
        ForgetInstallation(op);
    }
    return code == 4 ? 0 : CryptoResultCodeToMockTeeError(code);
}

int ClientCertInitializerAPIImpl::restore_client_cert(std::string keyName) {
    bool putBack = false;
    return restore_client_cert(std::move(keyName), putBack);
}

int ClientCertInitializerAPIImpl::restore_client_cert(std::string keyName, bool& putBack) {
    const char* op = "RestoreSetAsideKeyPair";
    putBack = false;
    if (keyName != names::kClientKeyName) {
        ErrorWithArgument(op, ": invalid certId: '", keyName, true);
        return kInvalidArgument;
    }
    bool owed = false;
    return RestoreSetAsideKeyPair(op, true, owed, false, &putBack) ? 0 : kFailure;
}

int ClientCertInitializerAPIImpl::keep_client_cert(std::string keyName) {
    const char* op = "KeepPutBackKeyPair";
    if (keyName != names::kClientKeyName) {
        ErrorWithArgument(op, ": invalid certId: '", keyName, true);
        return kInvalidArgument;
    }
    const CryptoResultCode code = mClientCertStore->deleteValueBlob(kInstallationRecord);
    if (code != 0 && code != sec::crypto::common::kNotFound) {
        Error(op, ": clearing the installation record failed: ", code);
        return kFailure;
    }
    return 0;
}

int ClientCertInitializerAPIImpl::InstallCertificate(std::string certificateChain, const std::string& srcKeyName,
                                                     const std::string& destKeyName) {
    const char* op = "InstallCertificate";
    if (certificateChain.empty()) {
        Error(op, ": certificateChain is empty");
        return kInvalidArgument;
    }
    if (srcKeyName.empty()) {
        Error(op, ": srcKeyId is empty");
        return kInvalidArgument;
    }
    if (destKeyName.empty()) {
        Error(op, ": destKeyId is empty");
        return kInvalidArgument;
    }
    auto srcKeyId = mClientCertStore->makeKeyId(srcKeyName);
    if (srcKeyId.failed()) {
        Error(op, ": makeKeyId for srcKeyId failed: ", srcKeyId.getResultCode());
        return CryptoResultCodeToMockTeeError(srcKeyId.getResultCode());
    }
    if (!srcKeyId.getObject()) {
        Error(op, ": makeKeyId for srcKeyId returned null");
        return kFailure;
    }
    ByteVector chain(certificateChain.begin(), certificateChain.end());
    Botan::secure_scrub_memory(&certificateChain[0], certificateChain.size());
    CryptoResultCode code = mClientCertStore->storeCertificateForKeyPair(*srcKeyId.getObject(), chain);
    if (code != 0) {
        Error(op, ": storeCertificateForKeyPair failed: ", code);
        return CryptoResultCodeToMockTeeError(code);
    }
    auto destKeyId = mClientCertStore->makeKeyId(destKeyName);
    if (destKeyId.failed()) {
        Error(op, ": makeKeyId for destKeyId failed: ", destKeyId.getResultCode());
        return CryptoResultCodeToMockTeeError(destKeyId.getResultCode());
    }
    if (!destKeyId.getObject()) {
        Error(op, ": makeKeyId for destKeyId returned null");
        return kFailure;
    }
    auto previousKeyId = mClientCertStore->makeKeyId(names::kPreviousKeyName);
    if (previousKeyId.failed() || !previousKeyId.getObject()) {
        Error(op, ": makeKeyId for the previous keypair failed: ", previousKeyId.getResultCode());
        return previousKeyId.failed() ? CryptoResultCodeToMockTeeError(previousKeyId.getResultCode()) : kFailure;
    }
    bool alreadyAside = false;
    code = SetInstalledPairAside(op, *destKeyId.getObject(), *previousKeyId.getObject(), 1, &alreadyAside);
    if (code == sec::crypto::common::kIntegrityError) {
        // The installed pair fails authentication: it is damaged for good
        // and works for nobody, and the check keeps it (no verdict). The
        // new pair passed its check: it takes the damaged one's place, or
        // the vehicle could never get a working pair again.
        Error(op, ": the installed keypair is damaged, it is replaced: ", code);
        code = mClientCertStore->deleteKeyPair(*destKeyId.getObject());
        if (code == 0) {
            code = 4;
        } else if (code != 4) {
            Error(op, ": deleting the damaged keypair failed: ", code);
            ForgetInstallation(op);
        }
    }
    const bool hadPrevious = code == 0;
    if (!hadPrevious && code != 4) {
        return CryptoResultCodeToMockTeeError(code);
    }
    code = mClientCertStore->moveKeyPair(*srcKeyId.getObject(), *destKeyId.getObject());
    if (code != 0) {
        Error(op, ": moveKeyPair failed: ", code);
        if (alreadyAside) {
            // It was aside before this installation (a verdict's, or owed
            // back to a check): only a check that finds it valid puts it
            // back, so it stays aside under its record.
            return CryptoResultCodeToMockTeeError(code);
        }
        const CryptoResultCode restored =
            hadPrevious ? mClientCertStore->moveKeyPair(*previousKeyId.getObject(), *destKeyId.getObject()) : 0;
        if (restored != 0) {
            // Still recorded: the next start puts it back.
            Error(op, ": restoring the installed keypair failed: ", restored);
        } else {
            ForgetInstallation(op);
        }
        return CryptoResultCodeToMockTeeError(code);
    }
    ForgetInstallation(op);
    if (hadPrevious) {
        const CryptoResultCode deleted = mClientCertStore->deleteKeyPair(*previousKeyId.getObject());
        if (deleted != 0) {
            Error(op, ": deleting the previous keypair failed: ", deleted);
        }
    }
    return 0;
}

}  // namespace impl
}  // namespace tee
}  // namespace trelk
