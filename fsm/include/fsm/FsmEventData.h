#ifndef FSM_FSMEVENTDATA_H
#define FSM_FSMEVENTDATA_H

namespace fsm {

// Base of every event payload. Payloads travel as std::unique_ptr<FsmEventData>;
// whoever holds the pointer owns the payload, and it is always deleted through
// this base.
class FsmEventData {
public:
    virtual ~FsmEventData() = default;
};

}  // namespace fsm

#endif
