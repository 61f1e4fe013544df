#include "kelvard/X509CryptoApiValidator.h"

#include "kelvard/CryptoApiInstance.h"
#include "yelvo_common/CertificateValidity.h"

#include "lumo_logging/LUMOLogging.h"

#include <cstring>

#include <botan/asn1_obj.h>
#include <botan/exceptn.h>
#include <botan/pkix_enums.h>
#include <botan/pkix_types.h>
#include <botan/x509_ext.h>
#include <botan/x509cert.h>
#include <botan/x509path.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvard {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
using trelk::sec::crypto::common::ByteVector;

namespace {

constexpr const char* kTrustStoreName = "Falk";
constexpr const char* kTempCertId = "Falk_TMP";
constexpr std::uint8_t kSignatureAlgorithm = 0;
constexpr std::int64_t kOneYearSeconds = 31536000;
// The crypto service's answers that judge what it was given.
constexpr unsigned kCryptoInvalidArgument = trelk::sec::crypto::common::kInvalidArgument;
constexpr unsigned kCryptoVerificationFailed = trelk::sec::crypto::common::kVerificationFailed;
constexpr unsigned kCryptoNotFound = trelk::sec::crypto::common::kNotFound;

ByteVector Bytes(const std::string& text) {
    return ByteVector(text.begin(), text.end());
}

void Error(const char* operation, const char* text) {
    LUMOLogging::LogError(LUMOLogEntry(operation) << text);
}

void Error(const char* operation, const char* text, unsigned int code) {
    LUMOLogging::LogError(LUMOLogEntry(operation) << text << code);
}

void Info(const char* operation, const char* text, unsigned int code) {
    LUMOLogging::LogInfo(LUMOLogEntry(operation) << text << code);
}

}  // namespace

// Seconds since the epoch as "%Y/%m/%d %H:%M:%S UTC"; empty (logged) when
// the C library cannot convert them.
std::string FormatSeconds(std::int64_t epochSeconds);

namespace {

std::int64_t Seconds(X509ValidatorIf::TimePoint tp) {
    return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
}

// Botan's time type refuses years past 3100, which a certificate with no
// well-defined end names (99991231235959Z). The path checks read a copy
// with such years capped, which is the certificate in all but its
// validity and its signature.
constexpr int kLastReadableYear = 3100;

// A certificate as the library reads it, and whether it read a capped copy.
struct ReadableCertificate {
    std::shared_ptr<const Botan::X509_Certificate> x509;
    bool capped = false;
};

// The first certificate of a text of PEM blocks, or one DER certificate,
// as the crypto service reads it too.
ReadableCertificate Read(const std::string& certificate) {
    const std::string readable = yelvo_common::CertificateWithValidityYearsCapped(certificate, kLastReadableYear);
    yelvo_common::CertificateValidity validity;
    if (readable.empty() || !yelvo_common::ReadCertificateValidity(certificate, validity)) {
        throw std::invalid_argument("no certificate");
    }
    const std::string lastYear = std::to_string(kLastReadableYear);
    ReadableCertificate read;
    read.capped = validity.notBefore.compare(0, 4, lastYear) > 0 || validity.notAfter.compare(0, 4, lastYear) > 0;
    read.x509 = std::make_shared<const Botan::X509_Certificate>(reinterpret_cast<const std::uint8_t*>(readable.data()),
                                                                readable.size());
    return read;
}

// Whether an exception says something about the certificates read: they
// do not decode, or hold a value the library refuses. Anything else (an
// allocation, a system call, an error inside the library) is the machine's.
bool AboutTheContent(const std::exception& e) {
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) {
        return true;
    }
    const auto* botan = dynamic_cast<const Botan::Exception*>(&e);
    // The library wraps an allocation it caught in an error of its own.
    if (std::strstr(e.what(), "std::bad_alloc") != nullptr) {
        return false;
    }
    return botan != nullptr && (botan->error_type() == Botan::ErrorType::DecodingFailure ||
                                botan->error_type() == Botan::ErrorType::InvalidArgument);
}

bool IsTimeStatus(Botan::Certificate_Status_Code code) {
    return code == Botan::Certificate_Status_Code::CERT_NOT_YET_VALID ||
           code == Botan::Certificate_Status_Code::CERT_HAS_EXPIRED;
}

// Whether every critical extension of the certificate that the library
// does not process is a policy constraint or an inhibition of any-policy.
// A conforming CA marks both critical; they restrict which certificate
// policies a path may hold, and no check here sets or relies on one.
bool OnlyPolicyRestrictionsUnprocessed(const Botan::X509_Certificate& certificate) {
    static const Botan::OID kPolicyConstraints("2.5.29.36");
    static const Botan::OID kInhibitAnyPolicy("2.5.29.54");
    for (const auto& extension : certificate.v3_extensions().extensions()) {
        const auto* unknown = dynamic_cast<const Botan::Cert_Extension::Unknown_Extension*>(extension.first.get());
        const bool critical = extension.second;
        if (unknown != nullptr && critical && unknown->oid_of() != kPolicyConstraints &&
            unknown->oid_of() != kInhibitAnyPolicy) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<X509ValidatorIf> X509ValidatorIf::CreateX509Validator() {
    return std::make_shared<X509CryptoApiValidator>();
}

X509CryptoApiValidator::X509CryptoApiValidator() {
    auto fail = [this](const char* text) {
        Deinit();
        LUMOLogging::LogError(text);
        throw std::runtime_error(text);
    };
    mCryptoProvider = CryptoApiInstance::GetCryptoApiInstance();
    if (!mCryptoProvider) {
        fail("Crypto API initialization failed");
    }
    auto handler = mCryptoProvider->createCertificateHandler();
    if (handler.failed()) {
        fail("createCertificateHandler failed");
    }
    if (!handler.getObject()) {
        fail("createCertificateHandler returned null");
    }
    mCertificateHandler = handler.getObject();
    auto manager = mCryptoProvider->createTrustStoreManager();
    if (manager.failed()) {
        fail("createTrustStoreManager failed");
    }
    if (!manager.getObject()) {
        fail("createTrustStoreManager returned null");
    }
    auto store = manager.getObject()->getTrustStore(kTrustStoreName);
    if (store.failed()) {
        store = manager.getObject()->createTrustStore(kTrustStoreName);
    }
    if (store.failed() || !store.getObject()) {
        fail("Failed to create temporary trust store");
    }
    mTempTrustStore = store.getObject();
}

void X509CryptoApiValidator::Deinit() {
    mTempTrustStore.reset();
    mCertificateHandler.reset();
    mCryptoProvider.reset();
}

bool X509CryptoApiValidator::StoreTempCertificate(const std::string& certificate) const {
    bool made = true;
    return StoreTempCertificate(certificate, made);
}

bool X509CryptoApiValidator::StoreTempCertificate(const std::string& certificate, bool& made) const {
    const char* op = "StoreTempCertificate";
    made = true;
    if (certificate.empty()) {
        Error(op, ": certificate is empty");
        return false;
    }
    // From here on a failure is the store's (full, read-only, unreadable),
    // never the certificate's: the entry is stored as it is.
    made = false;
    auto certId = mTempTrustStore->makeCertId(kTempCertId);
    if (certId.failed()) {
        Error(op, ": makeCertId failed: ", certId.getResultCode());
        return false;
    }
    if (!certId.getObject()) {
        Error(op, ": makeCertId returned nullptr");
        return false;
    }
    const auto code = mTempTrustStore->storeCertificate(*certId.getObject(), Bytes(certificate));
    if (code != 0) {
        Error(op, ": storeCertificate: ", code);
        return false;
    }
    made = true;
    return true;
}

bool X509CryptoApiValidator::CheckCertificatePublicKey(const std::string& certificate,
                                                       const std::string& publicKey) const {
    bool made = true;
    return CheckCertificatePublicKey(certificate, publicKey, made);
}

bool X509CryptoApiValidator::CheckCertificatePublicKey(const std::string& certificate, const std::string& publicKey,
                                                       bool& made) const {
    const char* op = "CheckCertificatePublicKey";
    made = true;
    if (publicKey.empty()) {
        Error(op, ": Invalid public key");
        return false;
    }
    if (!StoreTempCertificate(certificate, made)) {
        Error(op, ": StoreTempCertificate failed");
        return false;
    }
    made = false;
    auto keyId = mTempTrustStore->makeKeyId(kTempCertId);
    if (keyId.failed()) {
        Error(op, ": makeKeyId failed: ", keyId.getResultCode());
        return false;
    }
    if (!keyId.getObject()) {
        Error(op, ": makeKeyId returned null");
        return false;
    }
    auto loaded = mTempTrustStore->loadPublicKey(*keyId.getObject());
    if (loaded.failed()) {
        // Invalid argument: the certificate holds no key the service can
        // read. Any other answer is about the scratch entry.
        made = loaded.getResultCode() == kCryptoInvalidArgument;
        Error(op, ": loadPublicKey failed: ", loaded.getResultCode());
        return false;
    }
    made = true;
    const ByteVector& key = loaded.getObject();
    if (key.size() == publicKey.size() && std::equal(key.begin(), key.end(), publicKey.begin(),
                                                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
        LUMOLogging::LogInfo(LUMOLogEntry(op) << ": The Certificate and the Key match");
        return true;
    }
    Error(op, ": The Certificate and the Key do not match!");
    return false;
}

bool X509CryptoApiValidator::VerifySignature(const std::string& certificate, const std::vector<unsigned char>& data,
                                             const std::vector<unsigned char>& signature,
                                             const std::string& algorithmName) const {
    bool made = true;
    return VerifySignature(certificate, data, signature, algorithmName, made);
}

bool X509CryptoApiValidator::VerifySignature(const std::string& certificate, const std::vector<unsigned char>& data,
                                             const std::vector<unsigned char>& signature,
                                             const std::string& /*algorithmName*/, bool& made) const {
    const char* op = "VerifySignature";
    if (!StoreTempCertificate(certificate, made)) {
        Error(op, ": StoreTempCertificate failed");
        return false;
    }
    made = false;
    auto keyId = mTempTrustStore->makeKeyId(kTempCertId);
    if (keyId.failed()) {
        Error(op, ": makeKeyId failed: ", keyId.getResultCode());
        return false;
    }
    if (!keyId.getObject()) {
        Error(op, ": makeKeyId returned null");
        return false;
    }
    const std::uint8_t algorithm = kSignatureAlgorithm;
    auto verifier = mCryptoProvider->createDigitalSignature(algorithm, *keyId.getObject());
    if (verifier.failed()) {
        Error(op, ": createDigitalSignature failed: ", verifier.getResultCode());
        return false;
    }
    if (!verifier.getObject()) {
        Error(op, ": createDigitalSignature returned null");
        return false;
    }
    const auto code = verifier.getObject()->verify(ByteVector(signature.begin(), signature.end()),
                                                   ByteVector(data.begin(), data.end()));
    // A signature that does not verify, or a key the service cannot read
    // from the certificate, is a verdict; any other answer is the store's.
    made = code == 0 || code == kCryptoVerificationFailed || code == kCryptoInvalidArgument;
    if (code != 0) {
        Error(op, ": verification failed: ", code);
        return false;
    }
    LUMOLogging::LogInfo(LUMOLogEntry(op) << ": verification succeeded");
    return true;
}

std::vector<std::string> X509CryptoApiValidator::SplitCertificateChain(std::string chain) const {
    bool made = true;
    return SplitCertificateChain(std::move(chain), made);
}

std::vector<std::string> X509CryptoApiValidator::SplitCertificateChain(std::string chain, bool& made) const {
    auto split = mCertificateHandler->splitCertificatesChain(Bytes(chain));
    // Invalid argument: the content holds no certificate. Any other refusal
    // is the crypto service's.
    made = !split.failed() || split.getResultCode() == kCryptoInvalidArgument;
    if (split.failed()) {
        Error("SplitCertificateChain", ": splitCertificatesChain failed: ", split.getResultCode());
        return {};
    }
    std::vector<std::string> certificates;
    for (const auto& certificate : split.getObject()) {
        certificates.emplace_back(certificate.begin(), certificate.end());
    }
    return certificates;
}

std::string X509CryptoApiValidator::EncodePemToDer(const std::string& pem) const {
    const std::uint8_t option = 0;
    auto der = mCertificateHandler->pemToDer(Bytes(pem), option);
    if (der.failed()) {
        Error("EncodePemToDer", ": pemToDer failed: ", der.getResultCode());
        return {};
    }
    return std::string(der.getObject().begin(), der.getObject().end());
}

std::string X509CryptoApiValidator::GetCertificateCommonName(const std::string& certificate) const {
    bool made = true;
    return GetCertificateCommonName(certificate, made);
}

std::string X509CryptoApiValidator::GetCertificateCommonName(const std::string& certificate, bool& made) const {
    auto name = mCertificateHandler->getCertificateCommonName(Bytes(certificate));
    // Invalid argument or not found: the certificate does not parse, or has
    // no common name. Any other refusal is the crypto service's.
    const unsigned code = name.failed() ? static_cast<unsigned>(name.getResultCode()) : 0U;
    made = code == 0 || code == kCryptoInvalidArgument || code == kCryptoNotFound;
    if (name.failed()) {
        Info("GetCertificateCommonName", ": getCertificateIssuerCommonName failed: ", name.getResultCode());
        return {};
    }
    return name.getObject();
}

bool X509CryptoApiValidator::ValidateCertificatePath(const std::vector<std::string>& chain,
                                                     const std::string& rootCertificate, const std::string& commonName,
                                                     TimePoint now) const {
    bool made = true;
    return ValidateCertificatePath(chain, rootCertificate, commonName, now, made);
}

bool X509CryptoApiValidator::ValidateCertificatePath(const std::vector<std::string>& chain,
                                                     const std::string& rootCertificate, const std::string& commonName,
                                                     TimePoint /*now*/, bool& made) const {
    const char* op = "ValidateCertificatePath";
    made = true;
    if (rootCertificate.empty()) {
        Error(op, ": provided root certificate is empty");
        return false;
    }
    if (commonName.empty()) {
        Error(op, ": provided common name is empty");
        return false;
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::string& issuer = i + 1 < chain.size() ? chain[i + 1] : rootCertificate;
        const auto code = mCertificateHandler->verifyCertificate(Bytes(chain[i]), Bytes(issuer));
        if (code != 0) {
            // Not signed by its issuer, or not a certificate: a verdict. A
            // refusal of the service is none.
            made = code == kCryptoVerificationFailed || code == kCryptoInvalidArgument;
            Info(op, ": verifyCertificate failed: ", code);
            return false;
        }
    }
    // No certificate, no path: nothing that could be installed has passed.
    if (chain.empty()) {
        Error(op, ": provided chain is empty");
        return false;
    }
    return CheckPath(chain, rootCertificate, made);
}

// A signature alone does not make a path: every other rule of the
// library's path validation holds too (each issuer a CA allowed to sign
// certificates, path length and name constraints, no critical extension it
// does not process but the two policy restrictions, no hash too weak to
// trust, ...), over the very path whose signatures the crypto service
// verified: each certificate of the chain, then the first of the root
// bundle. Only validity times are not judged:
// the age of an installed certificate is the renewal decision's, and a
// backend clock ahead of the vehicle's must not make a fresh certificate
// fail. The library cannot read a certificate valid past its last year but
// in a copy whose signed part is no longer the certificate's: the signature
// it finds broken there is the one the crypto service verified.
bool X509CryptoApiValidator::CheckPath(const std::vector<std::string>& chain, const std::string& rootCertificate,
                                       bool& made) const {
    const char* op = "ValidateCertificatePath";
    made = true;
    try {
        std::vector<std::shared_ptr<const Botan::X509_Certificate>> path;
        // Whether the library sees only a capped copy's signature where the
        // crypto service verified the certificate's own.
        std::vector<bool> copySignatureOnly;
        for (const std::string& certificate : chain) {
            const ReadableCertificate read = Read(certificate);
            path.push_back(read.x509);
            copySignatureOnly.push_back(read.capped);
        }
        const ReadableCertificate root = Read(rootCertificate);
        path.push_back(root.x509);
        // The walk verified the root's signatures on others, not its own.

        // The crypto service's answer to whether the root signs itself,
        // asked once, when a status needs it.
        int rootSelfCheck = -1;
        const auto selfCheck = [&] {
            if (rootSelfCheck < 0) {
                rootSelfCheck = mCertificateHandler->verifyCertificate(Bytes(rootCertificate), Bytes(rootCertificate));
            }
            return static_cast<unsigned>(rootSelfCheck);
        };
        copySignatureOnly.push_back(root.capped && selfCheck() == 0);
        const Botan::Path_Validation_Restrictions restrictions;
        Botan::CertificatePathStatusCodes statuses =
            Botan::PKIX::check_chain(path, std::chrono::system_clock::now(), "", Botan::Usage_Type::UNSPECIFIED,
                                     restrictions.minimum_key_strength(), restrictions.trusted_hashes());
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            auto& codes = statuses[i];
            for (auto code = codes.begin(); code != codes.end();) {
                const bool ignored =
                    IsTimeStatus(*code) ||
                    (*code == Botan::Certificate_Status_Code::SIGNATURE_ERROR && copySignatureOnly[i]) ||
                    (*code == Botan::Certificate_Status_Code::UNKNOWN_CRITICAL_EXTENSION &&
                     OnlyPolicyRestrictionsUnprocessed(*path[i]));
                if (ignored) {
                    code = codes.erase(code);
                    continue;
                }
                // The library answers a broken signature for any exception
                // it caught. Every link below the root was verified by the
                // crypto service before; the root's own is asked of it now:
                // only its "does not verify" is a verdict.
                // The library decides whether the root signs itself while
                // it reads it, and a caught exception there makes it "not
                // self-signed": asked of the crypto service, a root that
                // does is no verdict, and neither is the service's own
                // error: only "does not verify" or "does not parse" says
                // the root does not sign itself.
                if (*code >= Botan::Certificate_Status_Code::FIRST_ERROR_STATUS && i + 1 == path.size() &&
                    !path[i]->is_self_signed() && selfCheck() != kCryptoVerificationFailed &&
                    selfCheck() != kCryptoInvalidArgument) {
                    made = false;
                    if (selfCheck() == 0) {
                        LUMOLogging::LogInfo(LUMOLogEntry(op) << ": path check not made: the root signs itself");
                    } else {
                        LUMOLogging::LogInfo(LUMOLogEntry(op) << ": path check not made: the root's self-check "
                                                                 "answered the crypto service's error "
                                                              << selfCheck());
                    }
                    return false;
                }
                // An algorithm identifier the library built as text through
                // a stream that swallowed a failed allocation comes back
                // cut: the algorithm is then "unknown" to it, or its
                // parameters "bad". The crypto service verified with it.
                if ((*code == Botan::Certificate_Status_Code::SIGNATURE_ERROR ||
                     *code == Botan::Certificate_Status_Code::SIGNATURE_ALGO_UNKNOWN ||
                     *code == Botan::Certificate_Status_Code::SIGNATURE_ALGO_BAD_PARAMS) &&
                    (i < chain.size() || selfCheck() != kCryptoVerificationFailed)) {
                    made = false;
                    LUMOLogging::LogInfo(LUMOLogEntry(op) << ": path check not made: a signature the crypto service "
                                                             "did not find broken");
                    return false;
                }
                if (*code >= Botan::Certificate_Status_Code::FIRST_ERROR_STATUS) {
                    LUMOLogging::LogInfo(LUMOLogEntry(op) << ": path validation failed at "
                                                          << path[i]->subject_dn().to_string() << ": "
                                                          << Botan::to_string(*code));
                }
                ++code;
            }
        }
        // Refused as the library itself refuses: an error status left.
        const Botan::Path_Validation_Result result(std::move(statuses), std::move(path));
        return result.successful_validation();
    } catch (const std::exception& e) {
        // Every key of the path verified a signature in the crypto service
        // before: a key algorithm the library calls unknown is one whose
        // identifier it built as text and got back cut (see above).
        made = AboutTheContent(e) && std::strstr(e.what(), "Unknown or unavailable public key algorithm") == nullptr;
        LUMOLogging::LogInfo(LUMOLogEntry(op) << (made ? ": path check failed: " : ": path check not made: ")
                                              << e.what());
        return false;
    }
}

bool X509CryptoApiValidator::CheckCertificateValidityTime(const std::string& certificate, TimePoint now) const {
    bool made = true;
    return CheckCertificateValidityTime(certificate, now, made);
}

bool X509CryptoApiValidator::CheckCertificateValidityTime(const std::string& certificate, TimePoint now,
                                                          bool& made) const {
    const char* op = "CheckCertificateValidityTime";
    made = true;
    // Invalid argument: the certificate does not parse. Any other refusal
    // is the crypto service's.
    auto notBefore = mCertificateHandler->getCertificateNotBeforeDate(Bytes(certificate));
    if (notBefore.failed()) {
        made = notBefore.getResultCode() == kCryptoInvalidArgument;
        Info(op, ": getCertificateNotBeforeDate failed: ", notBefore.getResultCode());
        return false;
    }
    auto notAfter = mCertificateHandler->getCertificateNotAfterDate(Bytes(certificate));
    if (notAfter.failed()) {
        made = notAfter.getResultCode() == kCryptoInvalidArgument;
        Info(op, ": getCertificateNotAfterDate failed: ", notAfter.getResultCode());
        return false;
    }
    // Compared in seconds: in nanoseconds a date after 2262 no longer fits.
    const std::int64_t nowSeconds = Seconds(now);
    const std::int64_t from = notBefore.getObject();
    const std::int64_t until = notAfter.getObject();
    const auto format = FormatSeconds;
    LUMOLogging::LogInfo(LUMOLogEntry("X509CryptoApiValidator: Current system time is ") << timePointToString(now));
    LUMOLogging::LogInfo(LUMOLogEntry("X509CryptoApiValidator: The Falk Certificate is valid from ") << format(from));
    LUMOLogging::LogInfo(LUMOLogEntry("X509CryptoApiValidator: The Falk Certificate expires at ") << format(until));
    if (nowSeconds < from) {
        LUMOLogging::LogInfo("The Certificate is not valid yet");
        return false;
    }
    if (until >= nowSeconds + kOneYearSeconds) {
        LUMOLogging::LogInfo("The Certificate is currently valid");
        return true;
    }
    LUMOLogging::LogInfo("The Certificate expires in less than one year");
    return false;
}

std::string X509CryptoApiValidator::timePointToString(TimePoint tp) {
    return FormatSeconds(Seconds(tp));
}

std::string FormatSeconds(std::int64_t epochSeconds) {
    const std::time_t seconds = static_cast<std::time_t>(epochSeconds);
    std::tm broken{};
    if (gmtime_r(&seconds, &broken) == nullptr) {
        LUMOLogging::LogError("timePointToStringError: gmtime returned nullptr");
        return {};
    }
    char text[64];
    const std::size_t length = std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S UTC", &broken);
    return std::string(text, length);
}

}  // namespace kelvard
