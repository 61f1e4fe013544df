#ifndef YELVO_COMMON_CERTIFICATEVALIDITY_H
#define YELVO_COMMON_CERTIFICATEVALIDITY_H

// The validity period of an X.509 certificate read from its bytes, for the
// backend programs that check certificates with a library whose time type
// refuses years past its sanity bound (Botan 2: 3100), though RFC 5280
// names 99991231235959Z for a certificate with no well-defined end. Plain
// functions without state; any thread.

#include <string>

namespace yelvo_common {

// notBefore and notAfter as written in the certificate, each as 14 digits
// "YYYYMMDDhhmmss" (UTC); a UTCTime's two-digit year is completed as
// RFC 5280 says (50 to 99: 19xx, else 20xx).
struct CertificateValidity {
    std::string notBefore;
    std::string notAfter;
};

// The certificate (DER, or text whose first PEM block is a CERTIFICATE)
// read up to its validity; false, with `validity` untouched, when the bytes
// are no certificate of that shape or a time is not "YYMMDDhhmmssZ" /
// "YYYYMMDDhhmmssZ" with digits only. Nothing is judged: not the date, not
// the rest of the certificate.
bool ReadCertificateValidity(const std::string& certificate, CertificateValidity& validity);

// The certificate's DER in which every validity year past lastYear reads
// lastYear (same length, nothing else changed but 29 February, which reads
// 28 February when lastYear is no leap year), so that such a library can
// read its names, key and extensions. Its signature no longer fits: the
// copy is for reading, never for verifying. Empty when the validity cannot
// be read as above.
std::string CertificateWithValidityYearsCapped(const std::string& certificate, int lastYear);

// The certificate's DER with notAfter reading `notAfter` ("YYYYMMDDhhmmss",
// UTC) in the time type the certificate has there; nothing else changed,
// so that a library's refusal of the original can be told apart from one
// of the rest. A UTCTime takes years 1950 to 2049 only. Like the capped
// copy, it is for reading, never for verifying. Empty when the validity
// cannot be read as above or the time does not fit.
std::string CertificateWithNotAfter(const std::string& certificate, const std::string& notAfter);

}  // namespace yelvo_common

#endif
