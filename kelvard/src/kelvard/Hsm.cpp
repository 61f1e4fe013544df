#include "kelvard/Hsm.h"

#include "kelvard/CertificateDecisions.h"

#include "lumo_logging/LUMOLogging.h"

#include <chrono>

namespace kelvard {

using lumo_logging::LUMOLogging;
namespace names = trelk::tee::client_cert;

namespace {

const char* const kDiagnosticAddress = "C003";
const char* const kSignatureAlgorithm = "EMSA1(SHA-256)";

using trelk::tee::ReadResult;

// A check that could not read what it needs says so, by the entry and the
// crypto service's error, and what it leaves as it is.
void LogCheckNotMade(const char* operation, const char* consequence, const std::string& what) {
    LUMOLogging::LogError(std::string(operation) + ": check not made, " + consequence + ": " + what);
}

void LogCheckNotMade(const char* operation, const char* consequence, const std::string& what,
                     const ReadResult& read) {
    LogCheckNotMade(operation, consequence, what + ": error " + std::to_string(read.code));
}

std::string Quoted(const char* name) {
    return std::string("\"") + name + "\"";
}

}  // namespace

Hsm::Hsm()
    : Hsm(trelk::tee::ClientCertInitializerAPI::get_instance(), X509ValidatorIf::CreateX509Validator()) {}

Hsm::Hsm(std::shared_ptr<trelk::tee::ClientCertInitializerAPI> api, std::shared_ptr<X509ValidatorIf> validator)
    : mClientCertApi(std::move(api)), mValidator(std::move(validator)) {}

std::string Hsm::GetCommonName(const std::string& vin) const {
    return vin + ":" + kDiagnosticAddress;
}

bool Hsm::CompareCommonNames(const std::string& expected, const std::string& actual) const {
    // Both names carry the VIN: like every VIN, at debug level only.
    LUMOLogging::LogDebug("CN derived from the VIN: " + expected);
    LUMOLogging::LogDebug("CN from the Certificate: " + actual);
    if (expected == actual) {
        LUMOLogging::LogInfo("The CN from the Certificate and the CN derived from VIN match");
        return true;
    }
    LUMOLogging::LogInfo("The CN from the Certificate and the CN derived from VIN do not match");
    return false;
}

std::vector<unsigned char> Hsm::GenerateCsr(const std::string& vin) {
    if (vin.empty()) {
        LUMOLogging::LogError("Provided VIN is empty");
        return {};
    }
    if (mClientCertApi->generate_private_key(names::kCsrKeyName) != 0) {
        LUMOLogging::LogError("Failed to generate the Keys!");
        return {};
    }
    LUMOLogging::LogInfo("The Keys were generated successfully");
    auto csr = mClientCertApi->generate_csr(GetCommonName(vin), names::kCsrKeyName);
    if (csr.empty()) {
        LUMOLogging::LogError("Generated CSR was empty!");
        return {};
    }
    LUMOLogging::LogInfo("The CSR was generated successfully");
    return csr;
}

std::string Hsm::GetQuarnVin() const {
    const auto chain = mValidator->SplitCertificateChain(mClientCertApi->get_client_cert(names::kBaseCertName));
    if (chain.empty()) {
        LUMOLogging::LogError(std::string("GetQuarnVin") + ": Certificate parsing failed");
        return {};
    }
    const std::string commonName = mValidator->GetCertificateCommonName(chain.front());
    if (commonName.empty()) {
        LUMOLogging::LogError(std::string("GetQuarnVin") + ": Can't get a certificate common name");
        return {};
    }
    const std::size_t colon = commonName.find(':');
    if (colon == std::string::npos || colon == 0) {
        LUMOLogging::LogError(std::string("GetQuarnVin") + ": VIN parsing failed from certificate common name: '" +
                              commonName + "'");
        return {};
    }
    const std::string vin = commonName.substr(0, colon);
    LUMOLogging::LogDebug(std::string("GetQuarnVin") + ": Returning VIN: '" + vin + "' from certificate common name: '" +
                         commonName + "', certificate ID: '" + names::kBaseCertName + "'");
    return vin;
}

bool Hsm::StoreFalkCertificateToTrustStore(const std::string& certificate) const {
    return mClientCertApi->set_client_cert_and_move_key(certificate, names::kCsrKeyName, names::kClientKeyName) != 0;
}

bool Hsm::DeleteFalkCertificateFromTrustStore() const {
    return mClientCertApi->set_client_cert_and_move_key(std::string(), std::string(), names::kClientKeyName) != 0;
}

bool Hsm::SetFalkCertificateAside() const {
    return mClientCertApi->set_aside_client_cert(names::kClientKeyName) != 0;
}

bool Hsm::CheckFalkCertificate(const std::string& certificate, const std::string& vin) {
    const char* op = "CheckFalkCertificate";
    const char* refused = "the received certificate is not installed";
    bool made = true;
    const auto chain = mValidator->SplitCertificateChain(certificate, made);
    if (!made) {
        LogCheckNotMade(op, refused, "the received chain could not be split");
        return true;
    }
    if (chain.empty()) {
        return true;
    }
    const std::string expected = GetCommonName(vin);
    const std::string actual = mValidator->GetCertificateCommonName(chain.front(), made);
    if (!made) {
        LogCheckNotMade(op, refused, "the received certificate's common name could not be read");
        return true;
    }
    if (actual.empty() || !CompareCommonNames(expected, actual)) {
        return true;
    }
    ReadResult read;
    const std::string publicKey = mClientCertApi->get_public_key(names::kCsrKeyName, read);
    if (read.outcome == ReadResult::kUnreadable) {
        LogCheckNotMade(op, refused, "the public key of " + Quoted(names::kCsrKeyName) + " could not be read", read);
        return true;
    }
    const bool keyMatches = mValidator->CheckCertificatePublicKey(chain.front(), publicKey, made);
    if (!made) {
        LogCheckNotMade(op, refused, "the certificate's public key could not be compared");
        return true;
    }
    if (!keyMatches) {
        return true;
    }
    const std::string root = mClientCertApi->get_root_cert_bundle(names::kQuarnTrustStoreId, read);
    if (read.outcome != ReadResult::kRead) {
        LogCheckNotMade(op, refused,
                        "the root certificate bundle " + Quoted(names::kQuarnTrustStoreId) + " could not be read",
                        read);
        return true;
    }
    const auto now = std::chrono::system_clock::now();
    const bool pathValid = mValidator->ValidateCertificatePath(chain, root, expected, now, made);
    if (!made) {
        LogCheckNotMade(op, refused, "the certificate path could not be verified");
        return true;
    }
    return !pathValid;
}

// A verdict that sets the installed pair aside starts a registration: it
// counts only when a second check, made afresh, gives it again. An error
// of the machine (a failed allocation, an exception the crypto library
// caught and reported as a wrong signature) does not repeat itself on
// cue; the content's fault does. What it cannot catch costs a
// registration, never the pair (SetFalkCertificateAside).
//
// The one place where a set-aside pair goes back into use. Before its
// first look the check puts back a pair owed back whenever no whole pair
// is installed (nothing, or a certificate without its key that a cut move
// left), and a put-back that fails is no verdict: the check never judges
// such a leftover in the good pair's place. A pair it put back stays in
// use only when the check finds it valid; any other answer (a verdict, a
// check that could not be made) sets it aside again, on every path that
// checks (clamp 15, a TLS alert's forced update, a retry).
StatusCode Hsm::CheckTrustStoreFalkValidity(const std::string& vin) {
    const char* op = "CheckTrustStoreFalkValidity";
    bool putBack = false;
    StatusCode status = PutBackOwedPair(putBack) ? CheckInstalledOnce(vin) : kStatusCheckNotMade;
    if (status == kStatusNotStored) {
        // Looked at once more: a one-off "not stored" is no answer to
        // register on while a pair may be installed or owed back.
        status = PutBackOwedPair(putBack) ? CheckInstalledOnce(vin) : kStatusCheckNotMade;
    }
    if (IsFalkDeleteRequired(status)) {
        const StatusCode second = CheckInstalledOnce(vin);
        if (second != status) {
            LogCheckNotMade(op, "the installed certificate is kept",
                            "a second check did not confirm status " + std::to_string(status) + ": status " +
                                std::to_string(second));
            status = kStatusCheckNotMade;
        }
    }
    if (putBack && (status == kStatusValid || status == kStatusValidityTooShort)) {
        // Found valid: back in use for good. A record that cannot be
        // cleared costs a start's setting it aside and the next check's
        // putting it back, never the pair.
        if (mClientCertApi->keep_client_cert(names::kClientKeyName) != 0) {
            LUMOLogging::LogError(std::string(op) + ": the keypair put back is valid, its record stays");
        }
    } else if (putBack) {
        LUMOLogging::LogError(std::string(op) + ": the keypair put back was not found valid, it is set aside again: " +
                              std::to_string(status));
        // Asked twice: a store that refuses once would leave the broken
        // pair in use with no record that it is owed aside.
        if (mClientCertApi->set_aside_client_cert(names::kClientKeyName) != 0 &&
            mClientCertApi->set_aside_client_cert(names::kClientKeyName) != 0) {
            LUMOLogging::LogError(std::string(op) + ": setting the keypair put back aside again failed");
        }
    }
    return status;
}

bool Hsm::PutBackOwedPair(bool& putBack) {
    bool moved = false;
    if (mClientCertApi->restore_client_cert(names::kClientKeyName, moved) != 0) {
        LogCheckNotMade("CheckTrustStoreFalkValidity", "the set-aside keypair stays aside",
                        "it could not be put back");
        return false;
    }
    putBack = putBack || moved;
    return true;
}

// Only what the check read and found wrong is a verdict. An entry it could
// not read (torn, replaced, refused by the crypto service) gives
// kStatusCheckNotMade, which deletes and replaces nothing: the installed
// pair may well be good, and the vehicle's only one. A missing root bundle
// is no verdict either: it judges the store, not the certificate.
StatusCode Hsm::CheckInstalledOnce(const std::string& vin) {
    const char* op = "CheckTrustStoreFalkValidity";
    const char* kept = "the installed certificate is kept";
    ReadResult read;
    const std::string installed = mClientCertApi->get_client_cert(names::kClientKeyName, read);
    if (read.outcome == ReadResult::kUnreadable) {
        LogCheckNotMade(op, kept, "the certificate of " + Quoted(names::kClientKeyName) + " could not be read", read);
        return kStatusCheckNotMade;
    }
    bool made = true;
    const auto chain = mValidator->SplitCertificateChain(installed, made);
    if (!made) {
        LogCheckNotMade(op, kept, "the installed chain could not be split");
        return kStatusCheckNotMade;
    }
    if (chain.empty()) {
        return kStatusNotStored;
    }
    const std::string expected = GetCommonName(vin);
    const std::string actual = mValidator->GetCertificateCommonName(chain.front(), made);
    if (!made) {
        LogCheckNotMade(op, kept, "the installed certificate's common name could not be read");
        return kStatusCheckNotMade;
    }
    if (actual.empty() || !CompareCommonNames(expected, actual)) {
        return kStatusCommonNameMismatch;
    }
    const std::string publicKey = mClientCertApi->get_public_key(names::kClientKeyName, read);
    if (read.outcome == ReadResult::kUnreadable) {
        LogCheckNotMade(op, kept, "the public key of " + Quoted(names::kClientKeyName) + " could not be read", read);
        return kStatusCheckNotMade;
    }
    const bool keyMatches = mValidator->CheckCertificatePublicKey(chain.front(), publicKey, made);
    if (!made) {
        LogCheckNotMade(op, kept, "the certificate's public key could not be compared");
        return kStatusCheckNotMade;
    }
    if (!keyMatches) {
        return kStatusKeyMismatch;
    }
    const std::vector<unsigned char> data(vin.begin(), vin.end());
    const auto signature =
        mClientCertApi->generate_signature(names::kClientKeyName, data, kSignatureAlgorithm, read);
    if (read.outcome == ReadResult::kUnreadable) {
        LogCheckNotMade(op, kept, "the proof signature of " + Quoted(names::kClientKeyName) + " could not be made",
                        read);
        return kStatusCheckNotMade;
    }
    const bool verified = mValidator->VerifySignature(chain.front(), data, signature, kSignatureAlgorithm, made);
    if (!made) {
        LogCheckNotMade(op, kept, "the proof signature of " + Quoted(names::kClientKeyName) + " could not be verified");
        return kStatusCheckNotMade;
    }
    if (!verified) {
        LUMOLogging::LogError(std::string(op) + ": Signature verification failed");
        return kStatusKeyMismatch;
    }
    LUMOLogging::LogDebug(std::string(op) + ": Signature verification passed");
    const std::string root = mClientCertApi->get_root_cert_bundle(names::kQuarnTrustStoreId, read);
    if (read.outcome != ReadResult::kRead) {
        LogCheckNotMade(op, kept,
                        "the root certificate bundle " + Quoted(names::kQuarnTrustStoreId) + " could not be read",
                        read);
        return kStatusCheckNotMade;
    }
    const auto now = std::chrono::system_clock::now();
    const bool pathValid = mValidator->ValidateCertificatePath(chain, root, expected, now, made);
    if (!made) {
        LogCheckNotMade(op, kept, "the certificate path could not be verified");
        return kStatusCheckNotMade;
    }
    if (!pathValid) {
        return kStatusPathInvalid;
    }
    const bool longEnough = mValidator->CheckCertificateValidityTime(chain.front(), now, made);
    if (!made) {
        LogCheckNotMade(op, kept, "the installed certificate's validity dates could not be read");
        return kStatusCheckNotMade;
    }
    return longEnough ? kStatusValid : kStatusValidityTooShort;
}

}  // namespace kelvard
