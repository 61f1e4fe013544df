#include "mirrowd/X509Validator.h"

#include "lumo_logging/LUMOLogging.h"

#include <botan/asn1_obj.h>
#include <botan/ber_dec.h>
#include <botan/data_src.h>
#include <botan/pem.h>
#include <botan/version.h>
#include <botan/x509cert.h>

#include <ctime>
#include <exception>
#include <vector>

namespace mirrowd {
namespace x509_validator {

using lumo_logging::LUMOLogging;

namespace {

constexpr std::chrono::seconds kOneYear{31536000};

// The certificate's notAfter as 14 digits "YYYYMMDDhhmmss" (UTC), read from
// the DER structure without judging the date; empty when the text holds
// no certificate of that shape. For validity ends that the library refuses
// to take as a time (it accepts no year past its sanity bound).
std::string RawNotAfter(const std::string& certificate) {
    try {
        std::vector<std::uint8_t> der(certificate.begin(), certificate.end());
        if (certificate.compare(0, 10, "-----BEGIN") == 0) {
            std::string label;
            const auto decoded = Botan::PEM_Code::decode(certificate, label);
            der.assign(decoded.begin(), decoded.end());
        }
        Botan::BER_Decoder outer(der);
        Botan::BER_Decoder signedPart = outer.start_cons(Botan::SEQUENCE);
        Botan::BER_Decoder tbs = signedPart.start_cons(Botan::SEQUENCE);
        Botan::BER_Object item = tbs.get_next_object();
        if (item.is_a(0, Botan::ASN1_Tag(Botan::CONSTRUCTED | Botan::CONTEXT_SPECIFIC))) {
            item = tbs.get_next_object();  // the version; the serial follows
        }
        tbs.get_next_object();  // signature algorithm
        tbs.get_next_object();  // issuer
        Botan::BER_Decoder validity(tbs.get_next_object());
        validity.get_next_object();  // notBefore
        const Botan::BER_Object notAfter = validity.get_next_object();
        std::string text(reinterpret_cast<const char*>(notAfter.bits()), notAfter.length());
        if (text.empty() || text.back() != 'Z') {
            return "";
        }
        text.pop_back();
        if (notAfter.is_a(Botan::UTC_TIME, Botan::UNIVERSAL) && text.size() == 12) {
            text.insert(0, text.compare(0, 2, "50") >= 0 ? "19" : "20");
        } else if (!notAfter.is_a(Botan::GENERALIZED_TIME, Botan::UNIVERSAL) || text.size() != 14) {
            return "";
        }
        return text.find_first_not_of("0123456789") == std::string::npos ? text : "";
    } catch (const std::exception&) {
        return "";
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
        const std::string notAfter = RawNotAfter(certificate);
        const std::string inAYear = Digits(now + kOneYear);
        if (!notAfter.empty() && !inAYear.empty() && notAfter.size() == inAYear.size() && notAfter >= inAYear &&
            notAfter.compare(0, 4, "3101") >= 0) {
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
