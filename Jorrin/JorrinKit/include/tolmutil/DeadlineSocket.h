#ifndef TOLMUTIL_DEADLINESOCKET_H
#define TOLMUTIL_DEADLINESOCKET_H

// A client socket whose waits on the peer end at a deadline: while one is
// set, connecting, each send and each receive wait at most until it, and
// throw Poco::TimeoutException once it has passed. A fixed deadline holds
// however the peer trickles its bytes; a moving one is pushed on while the
// peer keeps moving bytes at a least rate, up to an outer deadline that
// nothing pushes. Without a deadline each wait ends at the socket's own
// send or receive time-out.
//
// Every wait on the peer (connecting, sending, receiving, poll) also ends
// at once when the socket's cancel token is cancelled, with an
// ExchangeCancelledException, and so does every later use of the socket:
// a cancelled socket is never used again. The owner of an exchange cancels
// it through the token from any thread; nothing else of the socket is
// touched by another thread. Sends and receives never return early because
// of a cancel: a cancelled exchange fails, it never looks whole.
//
// Set and cleared by the one thread that uses the socket at the time (under
// the lock that holds its exchange together).

#include "tolmutil/TolmUtilExport.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace tolmutil {

// How long an exchange with a Tolm server may go without moving: connecting,
// sending the request and the first SERVER_PROGRESS_BYTES of its answer (a
// REST request, or a WebSocket upgrade, whose answer is shorter), each
// further SERVER_PROGRESS_BYTES of a longer answer, and the wait for the next
// byte of a frame. The services answer in well under a second; a server that
// moves less in that time is taken for stalled and the exchange fails.
constexpr std::chrono::milliseconds SERVER_EXCHANGE_LIMIT{5000};
// The bytes that count as moving within SERVER_EXCHANGE_LIMIT: a server that
// trickles fewer fails like one that stalls.
constexpr std::size_t SERVER_PROGRESS_BYTES = 4096;
// The longest that one REST exchange may take in all, however steadily its
// answer moves: far above the time of the lists the services send (hundreds
// of KB, in a few seconds at worst), and above that of the largest answer
// the client takes (16 MiB, some seconds under a sanitizer on a loaded
// machine).
constexpr std::chrono::milliseconds SERVER_EXCHANGE_OUTER_LIMIT{60000};

// What a wait on the peer throws once its exchange was cancelled.
POCO_DECLARE_EXCEPTION(TOLMUTIL_EXPORT, ExchangeCancelledException, Poco::IOException)

// Cancels the exchanges of the sockets made with it, at once and for good.
// Shared by the owner and its sockets; any thread may cancel. The token's
// descriptor becomes readable at the cancel and stays so, which wakes every
// wait of every socket on it, also one that begins later. Without a
// descriptor (none left in the process) a wait looks at the token every
// CANCEL_POLL_SLICE instead.
class TOLMUTIL_EXPORT CancelToken {
public:
    static constexpr std::chrono::milliseconds CANCEL_POLL_SLICE{50};

    CancelToken();
    ~CancelToken();
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel();
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    // The descriptor that becomes readable at the cancel; -1 without one.
    int waitDescriptor() const { return m_descriptor; }

private:
    std::atomic<bool> m_cancelled{false};
    const int m_descriptor;
};

class TOLMUTIL_EXPORT DeadlineSocket : public Poco::Net::StreamSocketImpl {
public:
    using Clock = std::chrono::steady_clock;
    using Poco::Net::StreamSocketImpl::receiveBytes;
    using Poco::Net::StreamSocketImpl::sendBytes;

    // A socket with a token of its own, or with the owner's token (which
    // may serve several sockets).
    DeadlineSocket();
    explicit DeadlineSocket(std::shared_ptr<CancelToken> token);

    const std::shared_ptr<CancelToken>& cancelToken() const { return m_token; }

    // From now on every wait ends at `deadline`.
    void setDeadline(Clock::time_point deadline);
    // From now on every wait ends `window` after now, and each time
    // `progress` more bytes have been sent or received, `window` after
    // that; never after `outer`.
    void setMovingDeadline(std::chrono::milliseconds window, std::size_t progress, Clock::time_point outer);
    // Back to the socket's own time-outs.
    void clearDeadline();

    void connect(const Poco::Net::SocketAddress& address) override;
    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;
    void connectNB(const Poco::Net::SocketAddress& address) override;
    // Sends the whole buffer, waiting for room before each piece.
    int sendBytes(const void* buffer, int length, int flags) override;
    int receiveBytes(void* buffer, int length, int flags) override;
    // Whether the socket became ready for mode within timeout; throws
    // ExchangeCancelledException once cancelled.
    bool poll(const Poco::Timespan& timeout, int mode) override;
    void setSendTimeout(const Poco::Timespan& timeout) override;
    void setReceiveTimeout(const Poco::Timespan& timeout) override;

protected:
    ~DeadlineSocket() override;

private:
    // The time left before the deadline; throws Poco::TimeoutException when
    // none is left.
    Poco::Timespan left() const;
    // Counts bytes moved; pushes a moving deadline on.
    void moved(int bytes);
    // Waits until the socket is ready for mode (Poco::Net::Socket's select
    // modes); throws Poco::TimeoutException once the deadline (without one:
    // the socket's own time-out of that direction) has passed.
    void awaitReady(int mode);
    void throwIfCancelled() const;

    const std::shared_ptr<CancelToken> m_token;
    // The socket's own time-outs (zero: none), for waits without a deadline.
    Poco::Timespan m_sendTimeout;
    Poco::Timespan m_receiveTimeout;
    bool m_bounded = false;
    Clock::time_point m_deadline{};
    // A moving deadline: its window, the bytes that push it, the bytes moved
    // since it was last pushed, and the deadline beyond which it never goes.
    bool m_moving = false;
    std::chrono::milliseconds m_window{0};
    std::size_t m_progress = 0;
    std::size_t m_movedSincePush = 0;
    Clock::time_point m_outer{};
};

}  // namespace tolmutil

#endif
