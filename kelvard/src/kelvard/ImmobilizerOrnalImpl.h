#ifndef KELVARD_IMMOBILIZERORNALIMPL_H
#define KELVARD_IMMOBILIZERORNALIMPL_H

// The registration program's immobilizer adapter over the immobilizer
// client. Created, started, asked and destroyed by the main state machine's
// thread; the client's callbacks come on the Tolm client's threads and are
// passed on to the main state machine at once.

#include "immobilizerclient/ImmobilizerCallbackIf.h"
#include "immobilizerclient/ImmobilizerClient.h"
#include "kelvard/ImmobilizerIf.h"

#include <atomic>
#include <memory>
#include <string>

namespace kelvard {

class ImmobilizerOrnalImpl : public ImmobilizerIf, public immobilizerclient::ImmobilizerCallbackIf {
public:
    explicit ImmobilizerOrnalImpl(ImmobilizerCbIf& cb);
    ~ImmobilizerOrnalImpl() override;
    ImmobilizerOrnalImpl(const ImmobilizerOrnalImpl&) = delete;
    ImmobilizerOrnalImpl& operator=(const ImmobilizerOrnalImpl&) = delete;

    bool ImmobilizerInit() override;
    bool GetVin() override;

    void ImmobilizerVinReceived(const std::string& vin) override;
    void ConnectionStateNotification(bool connected) override;

private:
    ImmobilizerCbIf& mImmobilizerCb;
    std::atomic<bool> mIsConnected{false};
    std::shared_ptr<immobilizerclient::ImmobilizerClient> mImmobilizerClient;
};

}  // namespace kelvard

#endif
