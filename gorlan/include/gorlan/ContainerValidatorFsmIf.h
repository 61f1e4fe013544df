#ifndef GORLAN_CONTAINERVALIDATORFSMIF_H
#define GORLAN_CONTAINERVALIDATORFSMIF_H

// A short-lived child machine that validates one downloaded trust-store
// container and answers its target once with a ContainerEventData, then
// stops. Dispatcher thread only.

#include "fsm/Fsm.h"
#include "gorlan/ValidationStatus.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace gorlan {

class CorvaneFsmIf;

class ContainerEventData : public fsm::FsmEventData {
public:
    std::string mContainerId;
    std::int64_t mContainerTimestamp = 0;
    std::vector<std::pair<std::string, std::string>> mCertificateBundles;
    ValidationStatus mValidationStatus = ValidationFailure;
};

class ContainerValidatorFsmIf : public fsm::Fsm {
public:
    using fsm::Fsm::Fsm;

    // False (no answer follows) when the crypto objects cannot be made.
    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<CorvaneFsmIf> connector,
                          std::shared_ptr<fsm::Fsm> target, int answerEventId, std::string container,
                          std::int64_t installedTimestamp) = 0;
};

}  // namespace gorlan

#endif
