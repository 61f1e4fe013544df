#include "sarvind/SVNDConfigurationManager.h"

#include "lumo_logging/LUMOLogging.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace sarvind {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr const char* kLogPrefix = "SVNDConfigurationManager: ";

enum class Conversion { kConverted, kNotANumber, kOutOfRange };

// A decimal number as the standard string-to-int conversion reads it (blanks
// before it, a sign, digits up to the first other character), which the
// member must be able to hold. A value it cannot hold is refused rather than
// cut to the member's width: 70000 as a port would otherwise become 4464.
template <typename T>
Conversion Convert(const std::string& text, T& member) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (text.empty() || end == begin) {
        return Conversion::kNotANumber;
    }
    if (errno == ERANGE || value < 0 || value > static_cast<long long>(std::numeric_limits<T>::max())) {
        return Conversion::kOutOfRange;
    }
    member = static_cast<T>(value);
    return Conversion::kConverted;
}

std::string Quoted(const std::string& key) {
    return "\"" + key + "\"";
}

void WarnDefault(const std::string& key, const std::string& defaultText) {
    LUMOLogging::LogWarning(LUMOLogEntry(kLogPrefix) << "Configuration parameter " << Quoted(key)
                                                     << " not found from INI file. Using default: "
                                                     << defaultText);
}

template <typename T>
void LoadNumber(const std::string& key, const std::string& text, T& member) {
    switch (Convert(text, member)) {
    case Conversion::kConverted:
        return;
    case Conversion::kNotANumber:
        WarnDefault(key, std::to_string(member));
        return;
    case Conversion::kOutOfRange:
        LUMOLogging::LogWarning(LUMOLogEntry(kLogPrefix)
                                << "Configuration parameter " << Quoted(key) << " out of range: " << text
                                << ". Using default: " << std::to_string(member));
        return;
    }
}

}  // namespace

std::shared_ptr<SVNDConfigurationManagerIf> SVNDConfigurationManagerIf::Create(
    std::shared_ptr<ini_file_reader::IniFileReaderIf> iniFileReader) {
    return std::make_shared<SVNDConfigurationManager>(std::move(iniFileReader));
}

SVNDConfigurationManager::SVNDConfigurationManager(
    std::shared_ptr<ini_file_reader::IniFileReaderIf> iniFileReader)
    : mIniFileReader(std::move(iniFileReader)),
      mSvndZephPrefix("SVND_ZEPH."),
      mVeskarOnlineFqn("jvm.0107"),
      mSarvindPort(29777),
      mFactoryResetPort(29777),
      mRefreshTokenMgmtPort(29777),
      mBackendErrorRetryDelay(3000),
      mTokenExpiryHorizon(300),
      mTokenExpiryCheckPeriod(120),
      mSecStorageRetryDelay(100),
      mHealthStatusTimeout(0),
      mSecStorageRetryCount(5),
      mSecStorageSlotCount(64),
      mBackendErrorRetryCount(3),
      mDeleteRequestLimit(3),
      mSkipFqnCheck(false) {}

bool SVNDConfigurationManager::SetUint16Value(const std::string& text, std::uint16_t& member) const {
    return Convert(text, member) == Conversion::kConverted;
}

bool SVNDConfigurationManager::SetUint8Value(const std::string& text, std::uint8_t& member) const {
    return Convert(text, member) == Conversion::kConverted;
}

bool SVNDConfigurationManager::LoadConfiguration() {
    // Keys in the order they are evaluated; a missing required key ends the
    // evaluation, so the keys after it keep their defaults.
    struct Key {
        const char* name;
        std::variant<std::uint16_t*, std::uint8_t*, std::string*> member;
        bool required;
    };
    const std::vector<Key> keys = {
        {"sarvind-listen-port", &mSarvindPort, false},
        {"factory-reset-listen-port", &mFactoryResetPort, false},
        {"refresh-tokenmgmt-listen-port", &mRefreshTokenMgmtPort, false},
        {"backend-error-retries", &mBackendErrorRetryCount, false},
        {"backend-error-retry-delay", &mBackendErrorRetryDelay, false},
        {"backend-socks-oid", &mBackendSocksOid, true},
        {"token-expiry-horizon", &mTokenExpiryHorizon, false},
        {"token-expiry-check-period", &mTokenExpiryCheckPeriod, false},
        {"connection-state-tid", &mConnectionStateTid, true},
        {"svnd-zeph-prefix", &mSvndZephPrefix, false},
        {"delete-request-limit", &mDeleteRequestLimit, false},
        {"veskar-online-fqn", &mVeskarOnlineFqn, false},
        {"sec-storage-retry-count", &mSecStorageRetryCount, false},
        {"sec-storage-retry-delay", &mSecStorageRetryDelay, false},
        {"sec-storage-slot-count", &mSecStorageSlotCount, false},
        {"health-status-timeout", &mHealthStatusTimeout, false},
    };

    // Only the keys entered here are taken from the file.
    auto values = std::make_shared<ini_file_reader::IniFileReaderIf::Settings>();
    for (const Key& key : keys) {
        (*values)[key.name] = std::string();
    }
    LUMOLogging::LogInfo(LUMOLogEntry(kLogPrefix) << "Reading configuration file from " << kConfigurationFile);
    if (mIniFileReader == nullptr || mIniFileReader->ReadIniFile(kConfigurationFile, values) == -1) {
        LUMOLogging::LogError(LUMOLogEntry(kLogPrefix) << "Error reading ini file");
        return false;
    }

    for (const Key& key : keys) {
        const std::string& text = (*values)[key.name];
        if (auto* number16 = std::get_if<std::uint16_t*>(&key.member)) {
            LoadNumber(key.name, text, **number16);
        } else if (auto* number8 = std::get_if<std::uint8_t*>(&key.member)) {
            LoadNumber(key.name, text, **number8);
        } else {
            std::string& member = *std::get<std::string*>(key.member);
            if (!text.empty()) {
                member = text;
            } else if (key.required) {
                LUMOLogging::LogError(LUMOLogEntry(kLogPrefix) << "Required configuration parameter "
                                                               << Quoted(key.name) << " not found from INI file.");
                return false;
            } else {
                WarnDefault(key.name, member);
            }
        }
    }
    return true;
}

}  // namespace sarvind
