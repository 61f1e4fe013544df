/*
 * Declares checks on X509 certificates: splitting a chain, validating its path up to a root, and
 * testing names, keys, validity times and signatures. An object keeps a crypto provider, a
 * certificate handler and a temporary trust store as shared state for its methods. Operations such
 * as the path check come in two forms, the second adding a made flag that sets a failure of the
 * machine apart from a verdict on the content.
 */
#ifndef KELVARD_X509CRYPTOAPIVALIDATOR_H
#define KELVARD_X509CRYPTOAPIVALIDATOR_H

#include "kelvard/X509ValidatorIf.h"

#include "trelk/sec/crypto/crypto.h"

#include <memory>
#include <string>

namespace kelvard {

class X509CryptoApiValidator : public X509ValidatorIf {
public:
    X509CryptoApiValidator();
    // Does not call Deinit: the members drop their references in reverse order of declaration, the
    // trust store first and the provider last.
    ~X509CryptoApiValidator() override = default;

    std::vector<std::string> SplitCertificateChain(std::string chain) const override;
    std::string EncodePemToDer(const std::string& pem) const override;
    bool ValidateCertificatePath(const std::vector<std::string>& chain, const std::string& rootCertificate,
                                 const std::string& commonName, TimePoint now) const override;
    bool CheckCertificatePublicKey(const std::string& certificate, const std::string& publicKey) const override;
    std::string GetCertificateCommonName(const std::string& certificate) const override;
    bool CheckCertificateValidityTime(const std::string& certificate, TimePoint now) const override;
    std::vector<std::string> SplitCertificateChain(std::string chain, bool& made) const override;
    std::string GetCertificateCommonName(const std::string& certificate, bool& made) const override;
    bool CheckCertificateValidityTime(const std::string& certificate, TimePoint now, bool& made) const override;
    bool VerifySignature(const std::string& certificate, const std::vector<unsigned char>& data,
                         const std::vector<unsigned char>& signature, const std::string& algorithmName) const override;
    // A false result is a verdict on the chain only while made is not false; with made false the
    // chain has been neither accepted nor rejected.
    bool ValidateCertificatePath(const std::vector<std::string>& chain, const std::string& rootCertificate,
                                 const std::string& commonName, TimePoint now, bool& made) const override;
    bool CheckCertificatePublicKey(const std::string& certificate, const std::string& publicKey,
                                   bool& made) const override;
    bool VerifySignature(const std::string& certificate, const std::vector<unsigned char>& data,
                         const std::vector<unsigned char>& signature, const std::string& algorithmName,
                         bool& made) const override;

    // False when the certificate is empty or could not be stored; made
    // false for the latter.
    bool StoreTempCertificate(const std::string& certificate) const;
    // Const although it stores: constness covers the shared pointers, not the objects behind them,
    // so const calls on one validator can still change what they share.
    bool StoreTempCertificate(const std::string& certificate, bool& made) const;
    void Deinit();
    static std::string timePointToString(TimePoint tp);

private:
    // Made false when an error of the machine, not the content, stopped it.
    bool CheckPath(const std::vector<std::string>& chain, const std::string& rootCertificate, bool& made) const;

    std::shared_ptr<trelk::sec::crypto::ICryptoServiceProvider> mCryptoProvider;
    std::shared_ptr<trelk::sec::crypto::operation::ICertificateHandler> mCertificateHandler;
    std::shared_ptr<trelk::sec::crypto::store::ITrustStore> mTempTrustStore;
};

}  // namespace kelvard

#endif
