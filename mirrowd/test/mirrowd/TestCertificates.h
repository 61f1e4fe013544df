#ifndef MIRROWD_TEST_TESTCERTIFICATES_H
#define MIRROWD_TEST_TESTCERTIFICATES_H

// Certificates with a chosen end of validity, made with the X.509 library
// for the base-certificate tests.

#include <botan/asn1_obj.h>
#include <botan/auto_rng.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pem.h>
#include <botan/x509_ca.h>
#include <botan/x509self.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mirrowd_test {

// PEM of a certificate valid from 2020 until `end`.
inline std::string CertificateUntil(const Botan::X509_Time& end) {
    Botan::AutoSeeded_RNG rng;
    const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
    Botan::X509_Cert_Options options("ECU BASE/DE/Test/Test");
    options.start = Botan::X509_Time("20200101000000Z", Botan::GENERALIZED_TIME);
    options.end = end;
    return Botan::X509::create_self_signed_cert(options, key, "SHA-256", rng).PEM_encode();
}

// The DER of a certificate made to end in 3099, with the given
// GeneralizedTime text (15 characters) in place of that end, also one that
// the library would refuse to make (the signature then no longer matches,
// which a validity check does not look at).
inline std::string WithNotAfterText(const std::vector<std::uint8_t>& der, const std::string& generalized) {
    std::string text(der.begin(), der.end());
    const auto at = text.find("30990101000000Z");
    if (at != std::string::npos && generalized.size() == 15) {
        text.replace(at, 15, generalized);
    }
    return text;
}

inline Botan::X509_Cert_Options OptionsUntil3099(const std::string& name) {
    Botan::X509_Cert_Options options(name);
    options.start = Botan::X509_Time("20200101000000Z", Botan::GENERALIZED_TIME);
    options.end = Botan::X509_Time("30990101000000Z", Botan::GENERALIZED_TIME);
    return options;
}

// DER of a self-signed certificate whose notAfter is the given
// GeneralizedTime text (see WithNotAfterText).
inline std::string DerCertificateWithNotAfter(const std::string& generalized) {
    Botan::AutoSeeded_RNG rng;
    const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
    const auto certificate =
        Botan::X509::create_self_signed_cert(OptionsUntil3099("ECU BASE/DE/Test/Test"), key, "SHA-256", rng);
    return WithNotAfterText(certificate.BER_encode(), generalized);
}

// DER of a self-signed certificate valid until 2040 whose alternative name
// (a URI) holds the given PEM text, its line breaks left out, after 4096
// other characters (the library takes a PEM header in a DER certificate's
// first 4096 bytes for PEM, this one's too).
inline std::string DerCertificateNamingPem(std::string pem) {
    pem.erase(std::remove(pem.begin(), pem.end(), '\n'), pem.end());
    Botan::AutoSeeded_RNG rng;
    const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
    Botan::X509_Cert_Options options("ECU BASE/DE/Test/Test");
    options.start = Botan::X509_Time("20200101000000Z", Botan::GENERALIZED_TIME);
    options.end = Botan::X509_Time("20400101000000Z", Botan::GENERALIZED_TIME);
    options.uri = std::string(4096, 'x') + pem;
    const auto der = Botan::X509::create_self_signed_cert(options, key, "SHA-256", rng).BER_encode();
    return std::string(der.begin(), der.end());
}

// DER of a certificate and of the CA certificate that issued it, each with
// the given notAfter text (see WithNotAfterText).
struct IssuedCertificate {
    std::string der;
    std::string issuerDer;
};
inline IssuedCertificate DerIssuedCertificateWithNotAfter(const std::string& generalized) {
    Botan::AutoSeeded_RNG rng;
    const Botan::ECDSA_PrivateKey caKey(rng, Botan::EC_Group("secp256r1"));
    Botan::X509_Cert_Options caOptions = OptionsUntil3099("ECU BASE CA/DE/Test/Test");
    caOptions.CA_key();
    const Botan::X509_Certificate ca = Botan::X509::create_self_signed_cert(caOptions, caKey, "SHA-256", rng);
    const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
    const Botan::X509_CA authority(ca, caKey, "SHA-256", rng);
    const Botan::X509_Certificate issued = authority.sign_request(
        Botan::X509::create_cert_req(OptionsUntil3099("ECU BASE/DE/Test/Test"), key, "SHA-256", rng), rng,
        Botan::X509_Time("20200101000000Z", Botan::GENERALIZED_TIME),
        Botan::X509_Time("30990101000000Z", Botan::GENERALIZED_TIME));
    return {WithNotAfterText(issued.BER_encode(), generalized), WithNotAfterText(ca.BER_encode(), generalized)};
}

// The certificate with the signature algorithm inside the signed part
// changed from ECDSA with SHA-256 to ECDSA with SHA-384, so that it no longer
// matches the one outside (which the library refuses to read).
inline std::string WithMismatchedSignatureAlgorithm(std::string der) {
    const std::string ecdsaWithSha256("\x06\x08\x2A\x86\x48\xCE\x3D\x04\x03\x02", 10);
    const auto at = der.find(ecdsaWithSha256);  // the inner one comes first
    if (at != std::string::npos) {
        der[at + ecdsaWithSha256.size() - 1] = '\x03';
    }
    return der;
}

// The PEM block of a DER certificate.
inline std::string Pem(const std::string& der) {
    return Botan::PEM_Code::encode(reinterpret_cast<const std::uint8_t*>(der.data()), der.size(), "CERTIFICATE");
}

inline std::string CertificateUntil(std::chrono::system_clock::time_point end) {
    return CertificateUntil(Botan::X509_Time(end));
}

// The current time in whole seconds (certificate times have no fractions).
inline std::chrono::system_clock::time_point NowSeconds() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace mirrowd_test

#endif
