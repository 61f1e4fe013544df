#include "mirrowd/X509Validator.h"

#include "lumo_logging/LUMOLogging.h"
#include "yelvo_common/CertificateValidity.h"

#include <botan/asn1_obj.h>
#include <botan/ber_dec.h>
#include <botan/data_src.h>
#include <botan/pem.h>
#include <botan/version.h>
#include <botan/x509_obj.h>
#include <botan/x509cert.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

namespace mirrowd {
namespace x509_validator {

using lumo_logging::LUMOLogging;

namespace {

constexpr std::chrono::seconds kOneYear{31536000};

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

// The certificate that the library takes from the bytes, found as it finds
// it: bytes that start as DER (a SEQUENCE) and show no PEM header within
// the stretch it searches for one are read as DER; any other bytes as PEM,
// from their first block, which must be a certificate's. The first object
// read is the certificate; what follows it goes unread. Given as one PEM
// block, the form in which the shared date reader takes that very object
// (in DER, PEM text in one of its fields would be read instead). Empty when
// the library would find none.
std::string TakenCertificate(const std::string& bytes) {
    try {
        Botan::DataSource_Memory source(bytes);
        std::uint8_t first = 0;
        if (source.peek_byte(first) == 0) {
            return "";
        }
        std::string der;
        const unsigned sequence = static_cast<unsigned>(Botan::SEQUENCE) | static_cast<unsigned>(Botan::CONSTRUCTED);
        if (first == sequence && !Botan::PEM_Code::matches(source)) {
            der = bytes;
        } else {
            std::string label;
            const auto decoded = Botan::PEM_Code::decode(source, label);
            const Botan::X509_Certificate blank;
            const Botan::X509_Object& object = blank;  // the labels it takes
            const auto alternates = object.alternate_PEM_labels();
            if (label != object.PEM_label() &&
                std::find(alternates.begin(), alternates.end(), label) == alternates.end()) {
                return "";
            }
            der.assign(decoded.begin(), decoded.end());
        }
        Botan::DataSource_Memory objects(der);
        Botan::BER_Decoder decoder(objects);
        const Botan::BER_Object certificate = decoder.get_next_object();
        if (!certificate.is_a(Botan::SEQUENCE, Botan::CONSTRUCTED)) {
            return "";
        }
        return Botan::PEM_Code::encode(reinterpret_cast<const std::uint8_t*>(der.data()), objects.get_bytes_read(),
                                       "CERTIFICATE");
    } catch (const std::exception&) {
        return "";
    }
}

// Whether the library refused the certificate (one PEM block) for its
// validity end alone: it refuses that date on its own, and it reads the
// certificate with a date it accepts in the same place. Any other fault (a
// mismatched signature algorithm, a broken name) still makes the
// certificate unreadable.
bool RefusedForTheDateAlone(const std::string& certificate, const std::string& notAfter) {
    // A UTCTime the calendar knows is a year 1950 to 2049, which the
    // library takes in either time type.
    try {
        const Botan::X509_Time parsed(notAfter + "Z", Botan::GENERALIZED_TIME);
        (void)parsed;
        return false;
    } catch (const std::exception&) {
    }
    const std::string accepted = yelvo_common::CertificateWithNotAfter(certificate, "20300101000000");
    if (accepted.empty()) {
        return false;
    }
    try {
        // Decoded as the library decodes the certificate it has found.
        Botan::X509_Certificate x509;
        Botan::BER_Decoder decoder(reinterpret_cast<const std::uint8_t*>(accepted.data()), accepted.size());
        x509.decode_from(decoder);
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
        // Only for the certificate the library refused, as it found it.
        const std::string taken = TakenCertificate(certificate);
        yelvo_common::CertificateValidity validity;
        const std::string inAYear = Digits(now + kOneYear);
        const bool readable = !taken.empty() && yelvo_common::ReadCertificateValidity(taken, validity) &&
                              IsCalendarTime(validity.notAfter);
        const std::string& notAfter = validity.notAfter;
        if (readable && !inAYear.empty() && notAfter.size() == inAYear.size() && notAfter >= inAYear &&
            RefusedForTheDateAlone(taken, notAfter)) {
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
