#ifndef KELVARD_HSM_H
#define KELVARD_HSM_H

#include "kelvard/HsmIf.h"
#include "kelvard/X509ValidatorIf.h"
#include "trelk/tee/ClientCertInitializerAPI.h"

#include <memory>
#include <string>
#include <vector>

namespace kelvard {

// The key and certificate operations over the client-certificate API and
// the X.509 validator. No state besides the two; dispatcher thread only.
class Hsm : public HsmIf {
public:
    // Throws std::runtime_error when the crypto service cannot be reached.
    Hsm();
    Hsm(std::shared_ptr<trelk::tee::ClientCertInitializerAPI> api, std::shared_ptr<X509ValidatorIf> validator);

    std::vector<unsigned char> GenerateCsr(const std::string& vin) override;
    std::string GetQuarnVin() const override;
    bool StoreFalkCertificateToTrustStore(const std::string& certificate) const override;
    bool DeleteFalkCertificateFromTrustStore() const override;
    bool CheckFalkCertificate(const std::string& certificate, const std::string& vin) override;
    StatusCode CheckTrustStoreFalkValidity(const std::string& vin) override;
    bool SetFalkCertificateAside() const override;

    std::string GetCommonName(const std::string& vin) const;
    bool CompareCommonNames(const std::string& expected, const std::string& actual) const;

private:
    // One check of the installed certificate, from its first read.
    StatusCode CheckInstalledOnce(const std::string& vin);
    // Puts back a pair owed back while no whole pair is installed; false
    // (logged) when the put-back failed. putBack is set when one moved.
    bool PutBackOwedPair(bool& putBack);

    std::shared_ptr<trelk::tee::ClientCertInitializerAPI> mClientCertApi;
    std::shared_ptr<X509ValidatorIf> mValidator;
};

}  // namespace kelvard

#endif
