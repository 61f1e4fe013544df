#ifndef TRELK_SEC_CRYPTO_TESTING_H
#define TRELK_SEC_CRYPTO_TESTING_H

// Test hook of the crypto service stand-in: where it keeps its files,
// failures and empty objects injected into the next calls of an operation,
// call counters, a call that stalls, and a crash in the middle of a write. Not part of the
// platform interface.

#include "trelk/sec/crypto/common.h"

#include <sys/types.h>

#include <functional>
#include <string>

namespace trelk {
namespace sec {
namespace crypto {
namespace testing {

enum class Operation {
    kInitCryptoLib,
    kCleanupCryptoLib,
    kCreateTrustStoreManager,
    kCreateTrustStore,
    kGetTrustStore,
    kStoreValueBlob,
    kReadValueBlob,
    kGetValueBlobSize,
    kDeleteValueBlob,
    kLookupForQUARNStore,
    kMakeKeyId,
    kMakeCertId,
    kLoadCertificate,
    kLoadCertificateForKeyPair,
    kLoadPublicKey,
    kIsKeyIdFree,
    kGenerateKeyPair,
    kDeleteKeyPair,
    kGenerateCsr,
    kStoreCertificateForKeyPair,
    kMoveKeyPair,
    kStoreCertificate,
    kRemoveCertificate,
    kCreateCertificateHandler,
    kCreateDigitalSignature,
    kSign,
    kVerify,
    kSplitCertificatesChain,
    kPemToDer,
    kDerToPem,
    kGetCertificateCommonName,
    kVerifyCertificate,
    kGetCertificateNotBeforeDate,
    kGetCertificateNotAfterDate,
};

// The failure code that injected failures report unless told otherwise.
constexpr common::CryptoResultCode kInjectedFailure = 99;

// Where the key file and the stores live from now on (default
// "/var/lib/lumo/secvault"); created when first needed.
void SetStorageDirectory(const std::string& directory);
std::string StorageDirectory();
// Forgets injections and counters; the files stay.
void Reset();
// The next `count` calls of the operation fail with `code`, doing nothing.
void FailNext(Operation operation, unsigned count, common::CryptoResultCode code = kInjectedFailure);
// The same after `skip` calls that go through.
void FailLater(Operation operation, unsigned skip, unsigned count, common::CryptoResultCode code = kInjectedFailure);
// The next `count` calls of an operation that answers with an object
// (initCryptoLib, createTrustStoreManager, createTrustStore, getTrustStore,
// lookupForQUARNStore, makeKeyId, makeCertId, createCertificateHandler,
// createDigitalSignature) succeed with an empty object.
void ReturnNullNext(Operation operation, unsigned count);
// Sees every call first (after it is counted, under the library's lock, so
// it must not call back into the library); true makes the call fail with
// kInjectedFailure, doing nothing. Reset ends it.
void ObserveCalls(std::function<bool(Operation)> observer);
// Calls of the operation since the last Reset, injected failures included.
unsigned CallCount(Operation operation);
// Provisions the key manager's store, as the plant does: a certificate
// entry (PEM), or a key pair (PKCS#8 PEM private key) with its
// certificate chain (PEM). Kept encrypted like every item. False (with a
// reason on stderr) when the text does not parse or cannot be written.
bool SeedQuarnCertificate(const std::string& id, const std::string& certificatePem);
bool SeedQuarnKeyPair(const std::string& id, const std::string& privateKeyPem, const std::string& chainPem);
// After `skip` calls that go through, the next call of the operation writes
// "crypto service stand-in: call stalled" on stderr and never returns (it
// keeps the library's lock): a test can then kill the process at that
// point.
void StallLater(Operation operation, unsigned skip);
// A child process that ran work with the operation set to stall.
struct StalledChild {
    pid_t pid = -1;        // -1 when no child could be started
    bool stalled = false;  // it reached the stalled call, and is held there
    std::string said;      // what it wrote on stderr until then
};
// Runs work in a forked child in which the operation stalls after `skip`
// calls that go through (see StallLater), and returns once the child has
// stalled or has ended without stalling. The caller kills and reaps it.
StalledChild RunUntilStalled(Operation operation, unsigned skip, const std::function<void()>& work);
// The next storeValueBlob kills the process with SIGKILL after it has
// written part of the new blob.
void KillDuringNextStore();
// The next write of a value blob or store item kills the process with
// SIGKILL once the whole new content lies in its temporary file, before
// that file is renamed into place.
void KillBeforeNextRename();
// Kills the process with SIGKILL at a step of the next writes of the vault
// key files, counted from 0 over every file written: before its damaged
// copy is linked aside, after that, halfway through the new file, before
// its rename, after it (kKeyWriteSteps a file).
constexpr unsigned kKeyWriteSteps = 5;
void KillAtKeyWriteStep(unsigned step);
// While set, every write of a vault key file fails as on a full disk
// (ENOSPC): its temporary file is made, its write fails, and the key file
// keeps what it held. Reset ends it.
void FailKeyWrites(bool fail);
// Kills the process with SIGKILL after a file step of the next key pair
// moves, counted from 0 over every move: the destination's old
// certificate removed, its certificate written, its key written, the
// source's key removed, the source's certificate removed (kMoveSteps a
// move).
constexpr unsigned kMoveSteps = 5;
void KillAfterMoveStep(unsigned step);

}  // namespace testing
}  // namespace crypto
}  // namespace sec
}  // namespace trelk

#endif
