#ifndef CORVANE_CORVTOKENSOCKETJOB_H
#define CORVANE_CORVTOKENSOCKETJOB_H

#include "corvane/CorvCallbacks.h"
#include "corvane/CorvJob.h"
#include "corvane/CorvaneTypes.h"
#include "svnd_zeph/SvndProtocol.h"

namespace corvane {

// One token request or rejection: its message to the token daemon and, for
// the non-blocking forms, the callback that receives the answer. Shared by
// the token client's list and, for the blocking forms, the waiting caller.
class CorvTokenSocketJob : public CorvJob {
public:
    static constexpr unsigned int kTimeoutMs = 25000;

    CorvTokenSocketJob();

    // The token client changes the message only under its job-list mutex;
    // a waiting caller reads the answer fields after the job completed.
    svnd_zeph::SvndProtocol::SvndProtocolMessage& GetMessageContents() { return mMessage; }
    CorvTokenCallbackIf* GetCallback() const { return mCallback; }
    void SetCallback(CorvTokenCallbackIf* callback) { mCallback = callback; }
    CorvPersonalizedTokenCallbackIf* GetPATokenCallback() const { return mPATokenCallback; }
    void SetPATokenCallback(CorvPersonalizedTokenCallbackIf* callback) { mPATokenCallback = callback; }

    // Block until answered or expired and fill the result.
    void WaitForReady(CorvTokenResult& result);
    void WaitForPATokenReady(PersonalizedTokenResult& result);

private:
    svnd_zeph::SvndProtocol::SvndProtocolMessage mMessage;
    CorvTokenCallbackIf* mCallback = nullptr;
    CorvPersonalizedTokenCallbackIf* mPATokenCallback = nullptr;
};

}  // namespace corvane

#endif
