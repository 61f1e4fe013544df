/*
 * Starts callback entries with a request call context that points at one shared null object,
 * created on first use, so a new entry's pointer is never null.
 */
#include "OEMInterface/CallbackEntry.h"

namespace OEMInterface {

NullRequestCallContext_t& NullRequestCallContext_t::instance() {
    static NullRequestCallContext_t context;
    return context;
}

CallbackEntryBase::CallbackEntryBase()
    : m_id(ORNAL_CB_NONE), m_ctx(nullptr), m_requestCallContext(&NullRequestCallContext_t::instance()) {}

CallbackEntryBase::CallbackEntryBase(CallbackID_t id, void const* context)
    : m_id(id), m_ctx(context), m_requestCallContext(&NullRequestCallContext_t::instance()) {}

}  // namespace OEMInterface
