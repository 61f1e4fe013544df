/*
 * Declares a state machine that checks one downloaded container and answers another machine with
 * the event id handed to StartFsm. Its private steps report through ValidationStatus and share the
 * container, the time stamps and the bundles as members, so one object carries one validation at a
 * time; GorlanFsm makes a new one for each download.
 */
#ifndef GORLAN_FNDGALDERCONTAINERVALIDATORFSM_H
#define GORLAN_FNDGALDERCONTAINERVALIDATORFSM_H

#include "gorlan/ContainerValidatorFsmIf.h"
#include "trelk/sec/crypto/crypto.h"
#include "trelk/sec/galder/galder.h"

namespace gorlan {

class FsmFactory;

// Decodes the signed container against the root certificate "QUARN" of the
// key manager's store, checks its time stamp, and turns its payload
// ({trust-store id: [URL-safe Base64 DER, ...]}) into PEM bundles.
class FndGalderContainerValidatorFsm : public ContainerValidatorFsmIf {
public:
    explicit FndGalderContainerValidatorFsm(const FsmFactory* factory = nullptr);

    void OnTerminate() override;
    // The container comes by value so that the caller can move it in, as GorlanFsm does after the
    // download.
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<CorvaneFsmIf> connector,
                  std::shared_ptr<fsm::Fsm> target, int answerEventId, std::string container,
                  std::int64_t installedTimestamp) override;

private:
    void FsmStateCheckContainer(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo);
    bool InitializeGalderCrypto();
    ValidationStatus ProcessContainer();
    ValidationStatus DecodeContainer(std::string& payload, trelk::sec::galder::AuxiliaryData& aux);
    ValidationStatus CheckContainerTimestamp();
    ValidationStatus ValidateCertificateBundles(const std::string& payload,
                                                std::vector<std::pair<std::string, std::string>>& bundles);
    void SendValidationResponse(ValidationStatus status);

    std::vector<std::pair<std::string, std::string>> mCertificateBundles;
    std::string mContainer;
    std::string mContainerId;
    // Differs from the initial 0 of mContainerTimestamp, so two unset time stamps do not look
    // equal.
    std::int64_t mInstalledTimestamp = -1;
    std::int64_t mContainerTimestamp = 0;
    std::shared_ptr<trelk::sec::crypto::ICryptoServiceProvider> mCryptoProvider;
    std::shared_ptr<trelk::sec::crypto::store::ITrustStore> mTrustStore;
    std::shared_ptr<trelk::sec::crypto::store::IQUARNStore> mQuarnStore;
    std::shared_ptr<const trelk::sec::crypto::common::ICertID> mRootCertId;
};

// GorlanFsm later turns the resulting status into the code it reports to the backend.
ValidationStatus GALDERResultCodeToValidationStatus(trelk::sec::galder::GALDERResultCode code);

}  // namespace gorlan

#endif
