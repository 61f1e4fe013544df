#include "yelvo_common/CertificateValidity.h"

#include <botan/data_src.h>
#include <botan/pem.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

namespace yelvo_common {

namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kVersionTag = 0xA0;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;

// One DER element: its tag, where its content starts and how long it is.
struct Element {
    std::uint8_t tag = 0;
    std::size_t content = 0;
    std::size_t length = 0;
    std::size_t End() const { return content + length; }
};

// The element at `at`, which must end by `end`. Definite lengths of up to
// four octets only, as DER has them in a certificate's header.
bool ReadElement(const std::string& der, std::size_t at, std::size_t end, Element& element) {
    if (at + 2 > end) {
        return false;
    }
    element.tag = static_cast<std::uint8_t>(der[at]);
    if ((element.tag & 0x1FU) == 0x1FU) {
        return false;  // a multi-octet tag has no place here
    }
    std::size_t next = at + 1;
    const auto first = static_cast<std::uint8_t>(der[next++]);
    std::size_t length = first;
    if (first & 0x80U) {
        const std::size_t octets = first & 0x7FU;
        if (octets == 0 || octets > 4 || next + octets > end) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) {
            length = (length << 8U) | static_cast<std::uint8_t>(der[next++]);
        }
    }
    if (length > end - next) {
        return false;
    }
    element.content = next;
    element.length = length;
    return true;
}

// The DER of the certificate: the first PEM block labelled CERTIFICATE, or
// the bytes themselves. Empty when a PEM block does not decode.
std::string Der(const std::string& certificate) {
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    const std::size_t begin = certificate.find(kBegin);
    if (begin == std::string::npos) {
        return certificate;
    }
    try {
        Botan::DataSource_Memory source(certificate.substr(begin));
        const auto der = Botan::PEM_Code::decode_check_label(source, "CERTIFICATE");
        return std::string(der.begin(), der.end());
    } catch (const std::bad_alloc&) {
        // Memory, not the block: the caller must not read it as undecodable.
        throw;
    } catch (const std::exception&) {
        return {};
    }
}

// The two time elements of the validity.
bool FindValidity(const std::string& der, Element times[2]) {
    Element certificate;
    Element tbs;
    Element item;
    if (!ReadElement(der, 0, der.size(), certificate) || certificate.tag != kSequence ||
        !ReadElement(der, certificate.content, certificate.End(), tbs) || tbs.tag != kSequence ||
        !ReadElement(der, tbs.content, tbs.End(), item)) {
        return false;
    }
    if (item.tag == kVersionTag && !ReadElement(der, item.End(), tbs.End(), item)) {
        return false;
    }
    // item is the serial number; the signature algorithm, the issuer and
    // the validity follow.
    for (int skip = 0; skip < 3; ++skip) {
        if (!ReadElement(der, item.End(), tbs.End(), item)) {
            return false;
        }
    }
    if (item.tag != kSequence || !ReadElement(der, item.content, item.End(), times[0]) ||
        !ReadElement(der, times[0].End(), item.End(), times[1])) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        const std::size_t digits = times[i].tag == kUtcTime ? 12 : times[i].tag == kGeneralizedTime ? 14 : 0;
        if (digits == 0 || times[i].length != digits + 1 || der[times[i].End() - 1] != 'Z') {
            return false;
        }
        for (std::size_t at = times[i].content; at + 1 < times[i].End(); ++at) {
            if (der[at] < '0' || der[at] > '9') {
                return false;
            }
        }
    }
    return true;
}

std::string FourDigitYearTime(const std::string& der, const Element& time) {
    std::string text = der.substr(time.content, time.length - 1);
    if (time.tag == kUtcTime) {
        text.insert(0, text.compare(0, 2, "50") >= 0 ? "19" : "20");
    }
    return text;
}

}  // namespace

bool ReadCertificateValidity(const std::string& certificate, CertificateValidity& validity) {
    const std::string der = Der(certificate);
    Element times[2];
    if (der.empty() || !FindValidity(der, times)) {
        return false;
    }
    validity.notBefore = FourDigitYearTime(der, times[0]);
    validity.notAfter = FourDigitYearTime(der, times[1]);
    return true;
}

std::string CertificateWithValidityYearsCapped(const std::string& certificate, int lastYear) {
    std::string der = Der(certificate);
    Element times[2];
    if (der.empty() || lastYear < 0 || lastYear > 9999 || !FindValidity(der, times)) {
        return {};
    }
    std::string year = std::to_string(lastYear);
    year.insert(0, 4 - year.size(), '0');
    const bool leapYear = (lastYear % 4 == 0 && lastYear % 100 != 0) || lastYear % 400 == 0;
    for (const Element& time : times) {
        // A UTCTime cannot name a year past 2049.
        if (time.tag == kGeneralizedTime && der.compare(time.content, 4, year) > 0) {
            der.replace(time.content, 4, year);
            // 29 February is no date of a common year: the last day of the
            // month keeps the copy readable.
            if (!leapYear && der.compare(time.content + 4, 4, "0229") == 0) {
                der.replace(time.content + 6, 2, "28");
            }
        }
    }
    return der;
}

std::string CertificateWithNotAfter(const std::string& certificate, const std::string& notAfter) {
    if (notAfter.size() != 14 || notAfter.find_first_not_of("0123456789") != std::string::npos) {
        return {};
    }
    std::string der = Der(certificate);
    Element times[2];
    if (der.empty() || !FindValidity(der, times)) {
        return {};
    }
    std::string text = notAfter;
    if (times[1].tag == kUtcTime) {
        // Written back as two digits, the year must read the same again.
        const bool lateCentury = text.compare(2, 2, "50") >= 0;
        if (text.compare(0, 2, lateCentury ? "19" : "20") != 0) {
            return {};
        }
        text.erase(0, 2);
    }
    der.replace(times[1].content, text.size(), text);
    return der;
}

}  // namespace yelvo_common
