#include "kelvard/Hsm.h"

#include "lumo_logging/LUMOLogging.h"

#include <chrono>

namespace kelvard {

using lumo_logging::LUMOLogging;
namespace names = trelk::tee::client_cert;

namespace {

const char* const kDiagnosticAddress = "C003";
const char* const kSignatureAlgorithm = "EMSA1(SHA-256)";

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

bool Hsm::CheckFalkCertificate(const std::string& certificate, const std::string& vin) {
    const auto chain = mValidator->SplitCertificateChain(certificate);
    if (chain.empty()) {
        return true;
    }
    const std::string expected = GetCommonName(vin);
    const std::string actual = mValidator->GetCertificateCommonName(chain.front());
    if (actual.empty() || !CompareCommonNames(expected, actual)) {
        return true;
    }
    if (!mValidator->CheckCertificatePublicKey(chain.front(), mClientCertApi->get_public_key(names::kCsrKeyName))) {
        return true;
    }
    return !mValidator->ValidateCertificatePath(chain, mClientCertApi->get_root_cert_bundle(names::kQuarnTrustStoreId),
                                                expected, std::chrono::system_clock::now());
}

StatusCode Hsm::CheckTrustStoreFalkValidity(const std::string& vin) {
    const auto chain = mValidator->SplitCertificateChain(mClientCertApi->get_client_cert(names::kClientKeyName));
    if (chain.empty()) {
        return kStatusNotStored;
    }
    const std::string expected = GetCommonName(vin);
    const std::string actual = mValidator->GetCertificateCommonName(chain.front());
    if (actual.empty() || !CompareCommonNames(expected, actual)) {
        return kStatusCommonNameMismatch;
    }
    if (!mValidator->CheckCertificatePublicKey(chain.front(), mClientCertApi->get_public_key(names::kClientKeyName))) {
        return kStatusKeyMismatch;
    }
    const std::vector<unsigned char> data(vin.begin(), vin.end());
    const auto signature = mClientCertApi->generate_signature(names::kClientKeyName, data, kSignatureAlgorithm);
    if (!mValidator->VerifySignature(chain.front(), data, signature, kSignatureAlgorithm)) {
        LUMOLogging::LogError(std::string("CheckTrustStoreFalkValidity") + ": Signature verification failed");
        return kStatusKeyMismatch;
    }
    LUMOLogging::LogDebug(std::string("CheckTrustStoreFalkValidity") + ": Signature verification passed");
    const auto now = std::chrono::system_clock::now();
    if (!mValidator->ValidateCertificatePath(chain, mClientCertApi->get_root_cert_bundle(names::kQuarnTrustStoreId),
                                             expected, now)) {
        return kStatusPathInvalid;
    }
    return mValidator->CheckCertificateValidityTime(chain.front(), now) ? kStatusValid : kStatusValidityTooShort;
}

}  // namespace kelvard
