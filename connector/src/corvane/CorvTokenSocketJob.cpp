/*
 * Waits for a token job to end and turns its message into the caller's result. A completed job has
 * its daemon status mapped for the program; otherwise the caller gets the time-out status and an
 * empty token.
 */
#include "corvane/CorvTokenSocketJob.h"

#include "corvane/CorvTokenStatusMapper.h"

namespace corvane {

CorvTokenSocketJob::CorvTokenSocketJob() : CorvJob(kTimeoutMs) {}

void CorvTokenSocketJob::WaitForReady(CorvTokenResult& result) {
    const bool completed = Wait();
    result.operationTypeId = mMessage.operationTypeId;
    if (completed) {
        result.status = CorvTokenStatusMapper::MapTokenStatus(mMessage.status);
        result.token = mMessage.token;
    } else {
        result.status = token_status::kTimeout;
        result.token.clear();
    }
}

void CorvTokenSocketJob::WaitForPATokenReady(PersonalizedTokenResult& result) {
    const bool completed = Wait();
    // Both identifiers are copied before the outcome is checked, so a timed-out result still names
    // its request.
    result.operationTypeId = mMessage.operationTypeId;
    result.ssoId = mMessage.singleSignOnId;
    if (completed) {
        result.status = CorvTokenStatusMapper::MapPersonalizedTokenStatus(mMessage.status);
        result.token = mMessage.token;
    } else {
        result.status = personalized_token_status::kTimeout;
        result.token.clear();
    }
}

}  // namespace corvane
