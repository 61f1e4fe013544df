// Certificates come from the backend. Whatever the bytes, reading their
// validity answers without crashing; a validity that is read has two times
// of 14 digits, and the capped copy differs from the certificate in year
// digits only and reads back with no year past the bound.

#include "yelvo_common/CertificateValidity.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool Digits14(const std::string& text) {
    return text.size() == 14 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    yelvo_common::CertificateValidity validity;
    const bool read = yelvo_common::ReadCertificateValidity(bytes, validity);
    const std::string capped = yelvo_common::CertificateWithValidityYearsCapped(bytes, 3100);
    Check(read == !capped.empty());
    if (!read) {
        return 0;
    }
    Check(Digits14(validity.notBefore) && Digits14(validity.notAfter));
    yelvo_common::CertificateValidity after;
    Check(yelvo_common::ReadCertificateValidity(capped, after));
    Check(after.notBefore.compare(0, 4, "3100") <= 0 && after.notAfter.compare(0, 4, "3100") <= 0);
    Check(after.notBefore.substr(4) == validity.notBefore.substr(4));
    Check(after.notAfter.substr(4) == validity.notAfter.substr(4));
    return 0;
}
