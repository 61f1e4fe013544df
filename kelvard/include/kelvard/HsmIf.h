#ifndef KELVARD_HSMIF_H
#define KELVARD_HSMIF_H

// The program's operations on its keys and certificates in the trusted key
// store. Called on the dispatcher thread only.

#include <string>
#include <vector>

namespace kelvard {

// Result of the check of the installed vehicle certificate.
enum StatusCode : int {
    kStatusValid = 0,
    kStatusNotStored = 2,
    kStatusCommonNameMismatch = 4,
    kStatusPathInvalid = 5,
    kStatusKeyMismatch = 6,
    kStatusValidityTooShort = 7,
    // An entry the check needs could not be read: no verdict, so nothing
    // is deleted or replaced.
    kStatusCheckNotMade = 8,
};

class HsmIf {
public:
    virtual ~HsmIf() = default;
    // A new key pair and its signing request for the VIN's common name;
    // empty on any failure.
    virtual std::vector<unsigned char> GenerateCsr(const std::string& vin) = 0;
    // The VIN named by the base certificate; empty on any failure.
    virtual std::string GetQuarnVin() const = 0;
    // The following three return true on failure.
    virtual bool StoreFalkCertificateToTrustStore(const std::string& certificate) const = 0;
    virtual bool DeleteFalkCertificateFromTrustStore() const = 0;
    virtual bool CheckFalkCertificate(const std::string& certificate, const std::string& vin) = 0;
    // Every check first puts back a pair set aside while none is installed,
    // then judges the installed one.
    virtual StatusCode CheckTrustStoreFalkValidity(const std::string& vin) = 0;
    // What a verdict does in place of a deletion: the installed pair is set
    // aside, deleted once a new pair is installed, put back by the next
    // check or start. True on failure (the pair then stays installed).
    virtual bool SetFalkCertificateAside() const = 0;
};

}  // namespace kelvard

#endif
