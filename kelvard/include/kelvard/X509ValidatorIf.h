#ifndef KELVARD_X509VALIDATORIF_H
#define KELVARD_X509VALIDATORIF_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelvard {

// Checks the certificates of the registration program's key and
// certificate component: the chain the backend returns and the installed
// client certificate. No keys of its own; called on the dispatcher thread.
class X509ValidatorIf {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Throws std::runtime_error when the crypto service cannot be reached.
    static std::shared_ptr<X509ValidatorIf> CreateX509Validator();

    virtual ~X509ValidatorIf() = default;
    virtual std::vector<std::string> SplitCertificateChain(std::string chain) const = 0;
    virtual std::string EncodePemToDer(const std::string& pem) const = 0;
    // Each certificate verified against the next (the last against the root
    // bundle), and that path passing every other rule of the X.509
    // library's path validation (issuers that are CAs allowed to sign
    // certificates, path length and name constraints, critical extensions,
    // trusted hashes, ...). Validity times are not judged
    // (CheckCertificateValidityTime does); now is not used.
    virtual bool ValidateCertificatePath(const std::vector<std::string>& chain, const std::string& rootCertificate,
                                         const std::string& commonName, TimePoint now) const = 0;
    virtual bool CheckCertificatePublicKey(const std::string& certificate, const std::string& publicKey) const = 0;
    virtual std::string GetCertificateCommonName(const std::string& certificate) const = 0;
    // Valid at now and for at least 365 days more.
    virtual bool CheckCertificateValidityTime(const std::string& certificate, TimePoint now) const = 0;
    virtual bool VerifySignature(const std::string& certificate, const std::vector<unsigned char>& data,
                                 const std::vector<unsigned char>& signature, const std::string& algorithmName) const = 0;
    // The same checks, telling one that ran (made true: the result is its
    // verdict) from one the crypto service could not make (made false: its
    // scratch entry could not be stored or read, or it refused the call for
    // any other reason than the content itself), which says nothing about
    // the certificate.
    virtual std::vector<std::string> SplitCertificateChain(std::string chain, bool& made) const = 0;
    virtual std::string GetCertificateCommonName(const std::string& certificate, bool& made) const = 0;
    virtual bool CheckCertificateValidityTime(const std::string& certificate, TimePoint now, bool& made) const = 0;
    virtual bool ValidateCertificatePath(const std::vector<std::string>& chain, const std::string& rootCertificate,
                                         const std::string& commonName, TimePoint now, bool& made) const = 0;
    virtual bool CheckCertificatePublicKey(const std::string& certificate, const std::string& publicKey,
                                           bool& made) const = 0;
    virtual bool VerifySignature(const std::string& certificate, const std::vector<unsigned char>& data,
                                 const std::vector<unsigned char>& signature, const std::string& algorithmName,
                                 bool& made) const = 0;
};

}  // namespace kelvard

#endif
