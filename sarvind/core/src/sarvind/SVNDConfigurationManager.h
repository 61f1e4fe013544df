/*
 * Keeps the loaded settings as plain members behind getters, with the strings returned as copies.
 * Until LoadConfiguration has run, the getters return the constructor's defaults, and after a
 * failed load possibly a mix of defaults and file values. One flag does not come from the file and
 * changes only through its setter.
 */
#ifndef SARVIND_SVNDCONFIGURATIONMANAGER_H
#define SARVIND_SVNDCONFIGURATIONMANAGER_H

#include "sarvind/SVNDConfigurationManagerIf.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sarvind {

// The configuration read from the token service's INI file (see the
// interface for the threading rule).
class SVNDConfigurationManager : public SVNDConfigurationManagerIf {
public:
    // Public because the logging helper in the source file, a free function, names the path in its
    // warnings.
    static constexpr const char* kConfigurationFile = "/var/run/lumo/config/sarvind/sarvind.ini";

    // A null reader is accepted here; LoadConfiguration then logs an error and returns false.
    explicit SVNDConfigurationManager(std::shared_ptr<ini_file_reader::IniFileReaderIf> iniFileReader);

    bool LoadConfiguration() override;
    std::uint16_t GetSarvindPort() const override { return mSarvindPort; }
    std::uint16_t GetFactoryResetPort() const override { return mFactoryResetPort; }
    std::uint16_t GetRefreshTokenMgmtPort() const override { return mRefreshTokenMgmtPort; }
    std::uint8_t GetBackendErrorRetryCount() const override { return mBackendErrorRetryCount; }
    std::uint16_t GetBackendErrorRetryDelay() const override { return mBackendErrorRetryDelay; }
    std::string GetBackendSocksOid() const override { return mBackendSocksOid; }
    std::uint16_t GetTokenExpiryHorizon() const override { return mTokenExpiryHorizon; }
    std::uint16_t GetTokenExpiryCheckPeriod() const override { return mTokenExpiryCheckPeriod; }
    std::string GetConnectionStateTid() const override { return mConnectionStateTid; }
    std::string GetSvndZephPrefix() const override { return mSvndZephPrefix; }
    bool GetSkipFqnCheck() const override { return mSkipFqnCheck; }
    void SetSkipFqnCheck(bool skipFqnCheck) override { mSkipFqnCheck = skipFqnCheck; }
    std::uint8_t GetDeleteRequestLimit() const override { return mDeleteRequestLimit; }
    std::string GetVeskarOnlineFqn() const override { return mVeskarOnlineFqn; }
    std::uint8_t GetSecStorageRetryCount() const override { return mSecStorageRetryCount; }
    std::uint16_t GetSecStorageRetryDelay() const override { return mSecStorageRetryDelay; }
    std::uint8_t GetSecStorageSlotCount() const override { return mSecStorageSlotCount; }
    std::uint16_t GetHealthStatusTimeout() const override { return mHealthStatusTimeout; }

    // Store the text's number in the member and return true when it is a
    // decimal number that the member can hold; otherwise false, and the
    // member keeps its value.
    bool SetUint16Value(const std::string& text, std::uint16_t& member) const;
    // The limit is 255: "255" is stored, "256" is refused and leaves the member unchanged.
    bool SetUint8Value(const std::string& text, std::uint8_t& member) const;

private:
    std::shared_ptr<ini_file_reader::IniFileReaderIf> mIniFileReader;
    // Required in the file, as is mConnectionStateTid: empty until loaded, and an empty text in
    // the file fails the load.
    std::string mBackendSocksOid;
    std::string mConnectionStateTid;
    std::string mSvndZephPrefix;
    std::string mVeskarOnlineFqn;
    // The three ports share one default and are never 0, since loading refuses values below 1.
    std::uint16_t mSarvindPort;
    std::uint16_t mFactoryResetPort;
    std::uint16_t mRefreshTokenMgmtPort;
    std::uint16_t mBackendErrorRetryDelay;
    std::uint16_t mTokenExpiryHorizon;
    std::uint16_t mTokenExpiryCheckPeriod;
    std::uint16_t mSecStorageRetryDelay;
    std::uint16_t mHealthStatusTimeout;
    // This count and the slot count below stay within 1 to 255: loading refuses 0, and the type
    // sets the upper limit.
    std::uint8_t mSecStorageRetryCount;
    std::uint8_t mSecStorageSlotCount;
    std::uint8_t mBackendErrorRetryCount;
    std::uint8_t mDeleteRequestLimit;
    bool mSkipFqnCheck;
};

}  // namespace sarvind

#endif
