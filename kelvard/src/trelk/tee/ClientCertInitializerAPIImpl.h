#ifndef TRELK_TEE_CLIENTCERTINITIALIZERAPIIMPL_H
#define TRELK_TEE_CLIENTCERTINITIALIZERAPIIMPL_H

#include "trelk/tee/ClientCertInitializerAPI.h"

#include "trelk/sec/crypto/crypto.h"

#include <cstdint>
#include <memory>
#include <string>

namespace trelk {
namespace tee {
namespace impl {

class ClientCertInitializerAPIImpl : public ClientCertInitializerAPI {
public:
    // Throws std::runtime_error when the crypto service or a store is missing.
    ClientCertInitializerAPIImpl();
    ~ClientCertInitializerAPIImpl() override;

    int generate_private_key(std::string keyName) override;
    std::vector<unsigned char> generate_csr(std::string commonName, std::string keyName) override;
    std::vector<unsigned char> generate_signature(std::string keyName, std::vector<unsigned char> content,
                                                  std::string algorithmName) override;
    std::string get_public_key(std::string keyName) override;
    std::string get_client_cert(std::string certName) override;
    int set_client_cert_and_move_key(std::string certificateChain, std::string srcKeyName,
                                     std::string destKeyName) override;
    std::string get_root_cert_bundle(std::string trustStoreId) override;
    std::string get_quarn_vin() override;
    std::vector<unsigned char> generate_signature(std::string keyName, std::vector<unsigned char> content,
                                                  std::string algorithmName, ReadResult& result) override;
    std::string get_public_key(std::string keyName, ReadResult& result) override;
    std::string get_client_cert(std::string certName, ReadResult& result) override;
    std::string get_root_cert_bundle(std::string trustStoreId, ReadResult& result) override;
    int set_aside_client_cert(std::string keyName) override;
    int restore_client_cert(std::string keyName) override;
    int restore_client_cert(std::string keyName, bool& putBack) override;
    int keep_client_cert(std::string keyName) override;

    void Init();
    void Deinit();
    bool DeleteKeyPair(const std::string& keyName);
    int ClearClientCertStore(const std::string& keyName);
    int InstallCertificate(std::string certificateChain, const std::string& srcKeyName, const std::string& destKeyName);
    static int CryptoResultCodeToMockTeeError(sec::crypto::common::CryptoResultCode code);

    // Value blob of the client store that records an installation from
    // before its first move until after its last.
    static constexpr std::uint8_t kInstallationRecord = 0;
    // What the record holds when a verdict set the pair aside: a start
    // leaves that pair for the next check instead of putting it back.
    static constexpr std::uint8_t kVerdictMark = 2;

private:
    // Called by Init and before an installation: the pair that an
    // unfinished installation set aside, with none installed, goes back in
    // place. False (logged under the operation) when it may still be owed.
    bool RestoreSetAsideKeyPair(const char* operation);
    // The same; with putBack false, a pair owed back stays set aside and
    // owed says so; atStart leaves a verdict's set-aside pair owed too, and
    // sets a whole pair installed under a verdict's record aside again;
    // moved, if given, says whether a pair put back waits for its check.
    bool RestoreSetAsideKeyPair(const char* operation, bool putBack, bool& owed, bool atStart = false,
                                bool* moved = nullptr);
    // Sets the installed pair aside under the installation record, after
    // putting back what is owed and removing an older set-aside pair. The
    // crypto service's code of the move: 0 set aside, 4 none installed,
    // any other a failure (the record is then cleared again, logged). The
    // record holds mark: 1 for an installation's, kVerdictMark for a
    // verdict's. alreadyAside, if given, says a pair was set aside already.
    sec::crypto::common::CryptoResultCode SetInstalledPairAside(const char* operation, const sec::crypto::common::IKeyID& installed,
                                                const sec::crypto::common::IKeyID& previous, std::uint8_t mark,
                                                bool* alreadyAside = nullptr);
    // Moves the whole installed pair under a verdict's record back to the
    // set-aside place, keeping the record; false (logged) when it failed.
    bool SetVerdictsPairAsideAgain(const char* operation, const sec::crypto::common::IKeyID& installed,
                                   const sec::crypto::common::IKeyID& previous);
    // Clears the installation record; a failure is logged under the operation.
    void ForgetInstallation(const char* operation);

    std::shared_ptr<sec::crypto::ICryptoServiceProvider> mCryptoLib;
    std::shared_ptr<sec::crypto::store::ITrustStore> mClientCertStore;
    std::shared_ptr<sec::crypto::store::IQUARNStore> mQuarnStore;
};

}  // namespace impl
}  // namespace tee
}  // namespace trelk

#endif
