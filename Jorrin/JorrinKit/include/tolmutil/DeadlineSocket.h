#ifndef TOLMUTIL_DEADLINESOCKET_H
#define TOLMUTIL_DEADLINESOCKET_H

// A client socket whose waits on the peer end at a deadline: while one is
// set, connecting, each send and each receive wait at most until it,
// however the peer trickles its bytes, and throw Poco::TimeoutException
// once it has passed. Without a deadline it is a plain stream socket with
// its own time-outs.
//
// Set and cleared by the one thread that uses the socket at the time (under
// the lock that holds its exchange together).

#include "tolmutil/TolmUtilExport.h"

#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <chrono>

namespace tolmutil {

// The longest that one exchange with a Tolm server may take: connecting,
// sending a request and reading its whole answer (a REST request, or a
// WebSocket upgrade), and the longest wait for the next byte of a frame.
// The services answer in well under a second; a server that takes longer
// is taken for stalled and the exchange fails.
constexpr std::chrono::milliseconds SERVER_EXCHANGE_LIMIT{5000};

class TOLMUTIL_EXPORT DeadlineSocket : public Poco::Net::StreamSocketImpl {
public:
    using Clock = std::chrono::steady_clock;
    using Poco::Net::StreamSocketImpl::connect;
    using Poco::Net::StreamSocketImpl::receiveBytes;
    using Poco::Net::StreamSocketImpl::sendBytes;

    DeadlineSocket() = default;

    // From now on every wait ends at `deadline`.
    void setDeadline(Clock::time_point deadline);
    // Back to the socket's own time-outs.
    void clearDeadline();

    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;
    int sendBytes(const void* buffer, int length, int flags) override;
    int receiveBytes(void* buffer, int length, int flags) override;

protected:
    ~DeadlineSocket() override;

private:
    // The time left before the deadline; throws Poco::TimeoutException when
    // none is left.
    Poco::Timespan left() const;

    bool m_bounded = false;
    Clock::time_point m_deadline{};
};

}  // namespace tolmutil

#endif
