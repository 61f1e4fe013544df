#ifndef WENRA_WENRACLIENTCALLBACKIF_H
#define WENRA_WENRACLIENTCALLBACKIF_H

namespace wenra {

// Told when the connection that keeps a session identity token valid is
// gone. Called on the client's monitoring thread; an implementation must
// not destroy the client from there, nor block on an IssueToken of its own.
class WenraClientCallbackIf {
public:
    enum EWenraClientErrorCode {
        kWenraConnectionClosed = 0,  // the token is no longer valid
    };

    virtual ~WenraClientCallbackIf() = default;
    virtual void WenraClientError(EWenraClientErrorCode code) = 0;
};

}  // namespace wenra

#endif
