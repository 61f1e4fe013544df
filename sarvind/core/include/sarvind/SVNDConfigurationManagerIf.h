#ifndef SARVIND_SVNDCONFIGURATIONMANAGERIF_H
#define SARVIND_SVNDCONFIGURATIONMANAGERIF_H

#include "ini_file_reader/IniFileReaderIf.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sarvind {

// The token service's configuration: read once from its INI file by
// LoadConfiguration on the main thread before any other thread of the
// service exists, then only read. Every getter returns the loaded value or
// its default.
class SVNDConfigurationManagerIf {
public:
    static std::shared_ptr<SVNDConfigurationManagerIf> Create(
        std::shared_ptr<ini_file_reader::IniFileReaderIf> iniFileReader);

    virtual ~SVNDConfigurationManagerIf() = default;

    // False when the file cannot be read or a required key is missing.
    virtual bool LoadConfiguration() = 0;
    virtual std::uint16_t GetSarvindPort() const = 0;
    virtual std::uint16_t GetFactoryResetPort() const = 0;
    virtual std::uint16_t GetRefreshTokenMgmtPort() const = 0;
    virtual std::uint8_t GetBackendErrorRetryCount() const = 0;
    virtual std::uint16_t GetBackendErrorRetryDelay() const = 0;  // milliseconds
    virtual std::string GetBackendSocksOid() const = 0;
    virtual std::uint16_t GetTokenExpiryHorizon() const = 0;      // seconds
    virtual std::uint16_t GetTokenExpiryCheckPeriod() const = 0;  // seconds
    virtual std::string GetConnectionStateTid() const = 0;
    virtual std::string GetSvndZephPrefix() const = 0;
    virtual bool GetSkipFqnCheck() const = 0;
    virtual void SetSkipFqnCheck(bool skipFqnCheck) = 0;
    virtual std::uint8_t GetDeleteRequestLimit() const = 0;
    virtual std::string GetVeskarOnlineFqn() const = 0;
    virtual std::uint8_t GetSecStorageRetryCount() const = 0;
    virtual std::uint16_t GetSecStorageRetryDelay() const = 0;  // milliseconds
    virtual std::uint8_t GetSecStorageSlotCount() const = 0;
    virtual std::uint16_t GetHealthStatusTimeout() const = 0;
};

}  // namespace sarvind

#endif
