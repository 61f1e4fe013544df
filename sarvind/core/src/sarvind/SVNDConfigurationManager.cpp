/*
 * Loads the service's settings from one INI file into typed members, over defaults set by the
 * constructor. LoadConfiguration hands the reader a map of the wanted keys, then walks its key
 * table in order: numbers go through LoadNumber and Convert, texts are copied as they are. A bad
 * or absent optional value costs a warning and leaves the member alone; a failed read or an empty
 * required key makes the load return false. Nothing here locks the members.
 */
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

// Refusals are kept apart so that LoadNumber can log the cause; callers that need only success
// compare with kConverted.
enum class Conversion { kConverted, kNotANumber, kOutOfRange };

// A decimal number (blanks before it and a sign allowed, nothing after its
// digits) that the member can hold and that is at least `minimum`. A value
// the member cannot hold is refused rather than cut to its width: 70000 as
// a port would otherwise become 4464; "12x" is no number rather than 12.
template <typename T>
Conversion Convert(const std::string& text, T& member, unsigned minimum = 0) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    // This check precedes the range check, so an overlong number with trailing characters counts
    // as no number rather than as out of range.
    if (text.empty() || end == begin || *end != '\0') {
        return Conversion::kNotANumber;
    }
    // Compared as long long, before any narrowing: "300" for an 8-bit member exceeds 255 and "-1"
    // lies below a minimum of 0, so both are refused.
    if (errno == ERANGE || value < static_cast<long long>(minimum) ||
        value > static_cast<long long>(std::numeric_limits<T>::max())) {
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

// Convert writes the member only on success, so the fallback printed in the warnings is the value
// the member already held and keeps.
template <typename T>
void LoadNumber(const std::string& key, const std::string& text, T& member, unsigned minimum) {
    const char* fault = nullptr;
    switch (Convert(text, member, minimum)) {
    case Conversion::kConverted:
        return;
    case Conversion::kNotANumber:
        // An empty text also comes back as kNotANumber, but is reported as a key not found instead
        // of as a faulty value.
        if (text.empty()) {
            WarnDefault(key, std::to_string(member));
            return;
        }
        fault = " is not a number: ";
        break;
    case Conversion::kOutOfRange:
        fault = " out of range: ";
        break;
    }
    LUMOLogging::LogWarning(LUMOLogEntry(kLogPrefix)
                            << "Configuration parameter " << Quoted(key) << " of "
                            << SVNDConfigurationManager::kConfigurationFile << fault << text
                            << ". Using default: " << std::to_string(member));
}

}  // namespace

std::shared_ptr<SVNDConfigurationManagerIf> SVNDConfigurationManagerIf::Create(
    std::shared_ptr<ini_file_reader::IniFileReaderIf> iniFileReader) {
    return std::make_shared<SVNDConfigurationManager>(std::move(iniFileReader));
}

// The two members without an entry here, mBackendSocksOid and mConnectionStateTid, start empty and
// belong to the required keys. mSkipFqnCheck has no key in the file, so loading leaves it as it
// is.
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

// Convert's default minimum of 0 applies, so "0" is accepted here, while LoadConfiguration refuses
// it for keys with a minimum of 1.
bool SVNDConfigurationManager::SetUint16Value(const std::string& text, std::uint16_t& member) const {
    return Convert(text, member) == Conversion::kConverted;
}

bool SVNDConfigurationManager::SetUint8Value(const std::string& text, std::uint8_t& member) const {
    return Convert(text, member) == Conversion::kConverted;
}

bool SVNDConfigurationManager::LoadConfiguration() {
    // Keys in the order they are evaluated; a missing required key ends the
    // evaluation, so the keys after it keep their defaults.
    // A minimum of 1 refuses a value that would switch something off: a
    // port of 0 (a port the system picks, which no client knows), and a
    // storage without slots or attempts, which drops every refresh token.
    struct Key {
        const char* name;
        // The pointer type held selects the conversion and its upper limit: 65535, 255 or plain
        // text. A member that changes its width needs no other change in the table.
        std::variant<std::uint16_t*, std::uint8_t*, std::string*> member;
        bool required;
        unsigned minimum;
    };
    // The order matters on failure: with "backend-socks-oid" empty, the ports and backend retry
    // values above it are already loaded, while "token-expiry-horizon" and the rest are not
    // evaluated.
    const std::vector<Key> keys = {
        {"sarvind-listen-port", &mSarvindPort, false, 1},
        {"factory-reset-listen-port", &mFactoryResetPort, false, 1},
        {"refresh-tokenmgmt-listen-port", &mRefreshTokenMgmtPort, false, 1},
        {"backend-error-retries", &mBackendErrorRetryCount, false, 0},
        {"backend-error-retry-delay", &mBackendErrorRetryDelay, false, 0},
        {"backend-socks-oid", &mBackendSocksOid, true, 0},
        {"token-expiry-horizon", &mTokenExpiryHorizon, false, 0},
        {"token-expiry-check-period", &mTokenExpiryCheckPeriod, false, 0},
        {"connection-state-tid", &mConnectionStateTid, true, 0},
        {"svnd-zeph-prefix", &mSvndZephPrefix, false, 0},
        {"delete-request-limit", &mDeleteRequestLimit, false, 0},
        {"veskar-online-fqn", &mVeskarOnlineFqn, false, 0},
        {"sec-storage-retry-count", &mSecStorageRetryCount, false, 1},
        {"sec-storage-retry-delay", &mSecStorageRetryDelay, false, 0},
        {"sec-storage-slot-count", &mSecStorageSlotCount, false, 1},
        {"health-status-timeout", &mHealthStatusTimeout, false, 0},
    };

    // Only the keys entered here are taken from the file.
    auto values = std::make_shared<ini_file_reader::IniFileReaderIf::Settings>();
    // Each key starts with an empty text, which the evaluation below treats as not found.
    for (const Key& key : keys) {
        (*values)[key.name] = std::string();
    }
    LUMOLogging::LogInfo(LUMOLogEntry(kLogPrefix) << "Reading configuration file from " << kConfigurationFile);
    // The null test comes first, so a missing reader fails like an unreadable file. No setting has
    // been changed at this point.
    if (mIniFileReader == nullptr || mIniFileReader->ReadIniFile(kConfigurationFile, values) == -1) {
        LUMOLogging::LogError(LUMOLogEntry(kLogPrefix) << "Error reading ini file");
        return false;
    }

    for (const Key& key : keys) {
        const std::string& text = (*values)[key.name];
        // get_if yields a pointer to the stored pointer, hence the double dereference to reach the
        // member.
        if (auto* number16 = std::get_if<std::uint16_t*>(&key.member)) {
            LoadNumber(key.name, text, **number16, key.minimum);
        } else if (auto* number8 = std::get_if<std::uint8_t*>(&key.member)) {
            LoadNumber(key.name, text, **number8, key.minimum);
        } else {
            // Both number types are ruled out by now, so std::get cannot throw here.
            std::string& member = *std::get<std::string*>(key.member);
            if (!text.empty()) {
                member = text;
            } else if (key.required) {
                LUMOLogging::LogError(LUMOLogEntry(kLogPrefix) << "Required configuration parameter "
                                                               << Quoted(key.name) << " not found from INI file.");
                // Members set by earlier keys keep their new values; nothing is rolled back.
                return false;
            } else {
                WarnDefault(key.name, member);
            }
        }
    }
    // Also reached when optional values were refused: those show up only as warnings in the log.
    return true;
}

}  // namespace sarvind
