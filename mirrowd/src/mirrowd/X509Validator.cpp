#include "mirrowd/X509Validator.h"

#include "lumo_logging/LUMOLogging.h"

#include <botan/asn1_obj.h>
#include <botan/data_src.h>
#include <botan/version.h>
#include <botan/x509cert.h>

#include <ctime>
#include <exception>

namespace mirrowd {
namespace x509_validator {

using lumo_logging::LUMOLogging;

namespace {
constexpr std::chrono::seconds kOneYear{31536000};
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
        LUMOLogging::LogInfo(e.what());
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace x509_validator
}  // namespace mirrowd
