#include "mirrowd/X509Validator.h"

#include "lumo_logging/LUMOLogging.h"

#include <botan/asn1_obj.h>
#include <botan/data_src.h>
#include <botan/pem.h>
#include <botan/version.h>
#include <botan/x509cert.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <vector>

namespace mirrowd {
namespace x509_validator {

using lumo_logging::LUMOLogging;

namespace {

constexpr std::chrono::seconds kOneYear{31536000};

// One DER item: where its value starts and how long it is.
struct DerItem {
    std::uint8_t tag = 0;
    std::size_t valueAt = 0;
    std::size_t length = 0;
    std::size_t End() const { return valueAt + length; }
};

// The item at `at`, which must end by `end`; single-octet tags only.
bool ReadItem(const std::vector<std::uint8_t>& der, std::size_t at, std::size_t end, DerItem& item) {
    if (at + 2 > end || (der[at] & 0x1FU) == 0x1FU) {
        return false;
    }
    item.tag = der[at];
    std::size_t length = der[at + 1];
    std::size_t next = at + 2;
    if ((length & 0x80U) != 0) {
        const std::size_t octets = length & 0x7FU;
        if (octets == 0 || octets > 4 || next + octets > end) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) {
            length = (length << 8U) | der[next++];
        }
    }
    if (length > end - next) {
        return false;
    }
    item.valueAt = next;
    item.length = length;
    return true;
}

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;

// The certificate's notAfter as it stands in the DER, found without judging
// the date: for validity ends that the library refuses to take as a time
// (it accepts no year past its sanity bound).
struct RawNotAfter {
    std::vector<std::uint8_t> der;
    DerItem item;
    std::string digits;  // "YYYYMMDDhhmmss" (UTC)
};

bool ReadRawNotAfter(const std::string& certificate, RawNotAfter& raw) {
    try {
        raw.der.assign(certificate.begin(), certificate.end());
        if (certificate.compare(0, 10, "-----BEGIN") == 0) {
            std::string label;
            const auto decoded = Botan::PEM_Code::decode(certificate, label);
            raw.der.assign(decoded.begin(), decoded.end());
        }
    } catch (const std::exception&) {
        return false;
    }
    const auto& der = raw.der;
    DerItem outer;
    DerItem tbs;
    DerItem item;
    if (!ReadItem(der, 0, der.size(), outer) || outer.tag != kSequence ||
        !ReadItem(der, outer.valueAt, outer.End(), tbs) || tbs.tag != kSequence ||
        !ReadItem(der, tbs.valueAt, tbs.End(), item)) {
        return false;
    }
    // The optional version, then serial, signature algorithm and issuer.
    int skip = item.tag == 0xA0 ? 4 : 3;
    while (skip-- > 0) {
        if (!ReadItem(der, item.End(), tbs.End(), item)) {
            return false;
        }
    }
    DerItem notBefore;
    if (item.tag != kSequence || !ReadItem(der, item.valueAt, item.End(), notBefore) ||
        !ReadItem(der, notBefore.End(), item.End(), raw.item)) {
        return false;
    }
    std::string text(der.begin() + static_cast<std::ptrdiff_t>(raw.item.valueAt),
                     der.begin() + static_cast<std::ptrdiff_t>(raw.item.End()));
    if (text.empty() || text.back() != 'Z') {
        return false;
    }
    text.pop_back();
    if (raw.item.tag == kUtcTime && text.size() == 12) {
        text.insert(0, text.compare(0, 2, "50") >= 0 ? "19" : "20");
    } else if (raw.item.tag != kGeneralizedTime || text.size() != 14) {
        return false;
    }
    if (text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    raw.digits = text;
    return true;
}

// Whether the digits name a moment of the calendar.
bool IsCalendarTime(const std::string& digits) {
    const auto number = [&](std::size_t at, std::size_t count) { return std::stoi(digits.substr(at, count)); };
    const int year = number(0, 4);
    const int month = number(4, 2);
    const int day = number(6, 2);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= days && number(8, 2) < 24 && number(10, 2) < 60 && number(12, 2) < 60;
}

// Whether the library refused the certificate for its validity end alone:
// it refuses that date on its own, and it reads the certificate with a date
// it accepts in the same place. Any other fault (a mismatched signature
// algorithm, a broken name) still makes the certificate unreadable.
bool RefusedForTheDateAlone(const RawNotAfter& raw) {
    const auto at = raw.der.begin() + static_cast<std::ptrdiff_t>(raw.item.valueAt);
    const std::string date(at, at + static_cast<std::ptrdiff_t>(raw.item.length));
    const Botan::ASN1_Tag tag = raw.item.tag == kUtcTime ? Botan::UTC_TIME : Botan::GENERALIZED_TIME;
    try {
        const Botan::X509_Time parsed(date, tag);
        (void)parsed;
        return false;
    } catch (const std::exception&) {
    }
    // Same length and type, so the DER around it stays as it was.
    const std::string accepted = raw.item.tag == kUtcTime ? "300101000000Z" : "20300101000000Z";
    if (accepted.size() != raw.item.length) {
        return false;
    }
    std::vector<std::uint8_t> der = raw.der;
    std::copy(accepted.begin(), accepted.end(), der.begin() + static_cast<std::ptrdiff_t>(raw.item.valueAt));
    try {
        Botan::DataSource_Memory source(der.data(), der.size());
        const Botan::X509_Certificate x509(source);
        (void)x509;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The same 14 digits for a time point.
std::string Digits(std::chrono::system_clock::time_point time) {
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
    std::tm calendar{};
    char text[32] = {0};
    if (gmtime_r(&seconds, &calendar) == nullptr || std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &calendar) == 0) {
        return "";
    }
    return text;
}

}  // namespace

void VersionCheck() {
    const std::string answer = Botan::runtime_version_check(2, 11, 0);
    if (!answer.empty()) {
        LUMOLogging::LogWarning("Botan runtime version: " + answer);
    } else {
        LUMOLogging::LogInfo(std::string("Botan Version ") + "2" + "." + "11" + "." + "0");
    }
}

std::string TimePointToString(std::chrono::system_clock::time_point time) {
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
    std::tm calendar{};
    if (gmtime_r(&seconds, &calendar) == nullptr) {
        LUMOLogging::LogError(std::string("TimePointToString") + "Error: gmtime returned nullptr");
        return "";
    }
    char text[64];
    if (std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S UTC", &calendar) == 0) {
        return "";
    }
    return text;
}

bool IsCertificateValid(const std::string& certificate, std::chrono::system_clock::time_point now) {
    try {
        Botan::DataSource_Memory source(reinterpret_cast<const std::uint8_t*>(certificate.data()), certificate.size());
        const Botan::X509_Certificate x509(source);
        // Compared as calendar times, not as clock values: a validity end
        // beyond the clock's range (99991231235959Z) is far in the future,
        // not an error that would ask for a download at every clamp-on.
        const Botan::X509_Time notAfter = x509.not_after();
        const Botan::X509_Time nowTime(now);
        const Botan::X509_Time inAYear(now + kOneYear);
        LUMOLogging::LogInfo("Current system time is " + TimePointToString(now));
        // The library's readable form is the same "YYYY/MM/DD hh:mm:ss UTC"
        // and covers every year a certificate can name.
        LUMOLogging::LogInfo("The Base Certificate expires at " + notAfter.readable_string());
        if (notAfter < nowTime) {
            LUMOLogging::LogInfo("The Base Certificate is expired. Starting the DLC Update");
            return false;
        }
        if (notAfter >= inAYear) {
            LUMOLogging::LogInfo("Certificate is valid for more than one year, no DLC Update needed");
            return true;
        }
        LUMOLogging::LogInfo("The Base Certificate expires in less than a year");
        return false;
    } catch (const std::exception& e) {
        // A validity end the library will not take as a time but that the
        // certificate does name (99991231235959Z, "no well-defined
        // expiration") lies beyond every clock we compare with.
        RawNotAfter raw;
        const std::string inAYear = Digits(now + kOneYear);
        const bool readable = ReadRawNotAfter(certificate, raw) && IsCalendarTime(raw.digits);
        const std::string& notAfter = raw.digits;
        if (readable && !inAYear.empty() && notAfter.size() == inAYear.size() && notAfter >= inAYear &&
            RefusedForTheDateAlone(raw)) {
            LUMOLogging::LogInfo("Current system time is " + TimePointToString(now));
            LUMOLogging::LogInfo("The Base Certificate expires at " + notAfter.substr(0, 4) + "/" +
                                 notAfter.substr(4, 2) + "/" + notAfter.substr(6, 2) + " " + notAfter.substr(8, 2) +
                                 ":" + notAfter.substr(10, 2) + ":" + notAfter.substr(12, 2) + " UTC");
            LUMOLogging::LogInfo("Certificate is valid for more than one year, no DLC Update needed");
            return true;
        }
        if (*e.what() != '\0') {
            LUMOLogging::LogInfo(e.what());
        }
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace x509_validator
}  // namespace mirrowd
