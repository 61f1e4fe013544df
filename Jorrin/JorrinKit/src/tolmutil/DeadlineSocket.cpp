/*
 * Gives a Poco stream socket waits that end at a deadline, at a time-out or when the exchange is
 * cancelled. connect, sendBytes and receiveBytes do their waiting in poll, which watches the
 * socket together with the CancelToken's eventfd; awaitReady chooses how long that wait may be.
 * Transfers use MSG_DONTWAIT, so the kernel calls themselves do not block. Bytes sent and received
 * are reported to moved, which can push a moving deadline out as far as its outer limit. The token
 * is shared, so an owner can keep it and cancel from outside.
 */
#include "tolmutil/DeadlineSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketDefs.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tolmutil {

POCO_IMPLEMENT_EXCEPTION(ExchangeCancelledException, Poco::IOException, "Exchange cancelled")

namespace {

// A wait without an end: the peer or a cancel ends it.
const Poco::Timespan kWithoutEnd(24 * 3600, 0);

short pollEvents(int mode) {
    short events = 0;
    if ((mode & Poco::Net::Socket::SELECT_READ) != 0) {
        events |= POLLIN;
    }
    if ((mode & Poco::Net::Socket::SELECT_WRITE) != 0) {
        events |= POLLOUT;
    }
    // Errors and hang-ups are reported whatever is asked (SELECT_ERROR);
    // urgent data is not waited for, as nothing here reads it.
    return events;
}

}  // namespace

// Before C++17 a static constexpr member needs this definition once it is odr-used, as the count()
// call in poll does.
constexpr std::chrono::milliseconds CancelToken::CANCEL_POLL_SLICE;

// eventfd returns -1 when it fails; the token still works then, because poll falls back to looking
// at the flag in short slices.
CancelToken::CancelToken() : m_descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
    }
}

// exchange returns the earlier flag, so only the first call writes to the descriptor and repeated
// cancels have no further effect.
void CancelToken::cancel() {
    // The flag first: a wait that the descriptor wakes finds it set.
    if (m_cancelled.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (m_descriptor >= 0) {
        const std::uint64_t one = 1;
        // Never read back: the descriptor stays readable, so a wait that
        // begins after the cancel ends at once as well.
        const ssize_t written = ::write(m_descriptor, &one, sizeof one);
        (void)written;
    }
}

DeadlineSocket::DeadlineSocket() : m_token(std::make_shared<CancelToken>()) {}

DeadlineSocket::DeadlineSocket(std::shared_ptr<CancelToken> token)
    : m_token(token ? std::move(token) : std::make_shared<CancelToken>()) {}

DeadlineSocket::~DeadlineSocket() = default;

void DeadlineSocket::setDeadline(Clock::time_point deadline) {
    m_deadline = deadline;
    m_bounded = true;
    m_moving = false;
}

// The deadline moves on by window each time at least progress bytes have passed, but not beyond
// outer. With a window of 10 s and a progress of 1000, pieces of 600 and 500 bytes make 1100: the
// deadline becomes 10 s from then, and the count restarts at 0, dropping the surplus 100.
void DeadlineSocket::setMovingDeadline(std::chrono::milliseconds window, std::size_t progress,
                                       Clock::time_point outer) {
    m_window = window;
    m_progress = progress;
    m_movedSincePush = 0;
    m_outer = outer;
    m_deadline = std::min(Clock::now() + window, outer);
    m_bounded = true;
    m_moving = true;
}

void DeadlineSocket::clearDeadline() {
    m_bounded = false;
    m_moving = false;
}

// A copy is kept because the transfers do not block in the kernel, where the socket option would
// apply; awaitReady enforces the time-out from this copy.
void DeadlineSocket::setSendTimeout(const Poco::Timespan& timeout) {
    StreamSocketImpl::setSendTimeout(timeout);
    m_sendTimeout = timeout;
}

void DeadlineSocket::setReceiveTimeout(const Poco::Timespan& timeout) {
    StreamSocketImpl::setReceiveTimeout(timeout);
    m_receiveTimeout = timeout;
}

void DeadlineSocket::throwIfCancelled() const {
    if (m_token->cancelled()) {
        throw ExchangeCancelledException("the exchange was cancelled by its owner");
    }
}

// Returns the time to the deadline and throws once it is used up, so callers get a positive span.
// The cast truncates, so less than one microsecond counts as none. For a moving deadline the text
// tells whether the outer limit or the window ran out.
Poco::Timespan DeadlineSocket::left() const {
    const auto now = Clock::now();
    const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - now);
    if (rest.count() <= 0) {
        if (m_moving && now >= m_outer) {
            throw Poco::TimeoutException("the exchange took longer than its outer limit, though the server kept sending");
        }
        throw Poco::TimeoutException("the server took longer than the exchange's limit");
    }
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(rest.count()));
}

void DeadlineSocket::moved(int bytes) {
    if (!m_moving || bytes <= 0) {
        return;
    }
    m_movedSincePush += static_cast<std::size_t>(bytes);
    if (m_movedSincePush >= m_progress) {
        m_movedSincePush = 0;
        m_deadline = std::min(Clock::now() + m_window, m_outer);
    }
}

// Returns true when the socket is ready and false when the timeout has passed; a cancel throws. A
// negative timeout is taken as zero, which still checks the socket once.
bool DeadlineSocket::poll(const Poco::Timespan& timeout, int mode) {
    throwIfCancelled();
    if (sockfd() == POCO_INVALID_SOCKET) {
        throw Poco::Net::InvalidSocketException();
    }
    const auto end = Clock::now() + std::chrono::microseconds(std::max<Poco::Timespan::TimeDiff>(
                                        timeout.totalMicroseconds(), 0));
    pollfd watched[2] = {{sockfd(), pollEvents(mode), 0}, {m_token->waitDescriptor(), POLLIN, 0}};
    // Without an eventfd the second entry is left out, and the slice below bounds how late a
    // cancel is noticed.
    const nfds_t count = m_token->waitDescriptor() >= 0 ? 2 : 1;
    for (;;) {
        // Worked out anew from the fixed end each round, so an interrupted or sliced wait does not
        // lengthen the total. With 1500 microseconds left, (1500 + 999) / 1000 gives 2 ms.
        const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
        // Rounded up, so that a wait never ends before its time and spins.
        auto waitMs = std::max<std::int64_t>((rest.count() + 999) / 1000, 0);
        if (count == 1) {
            waitMs = std::min<std::int64_t>(waitMs, CancelToken::CANCEL_POLL_SLICE.count());
        }
        watched[0].revents = 0;
        watched[1].revents = 0;
        const int ready = ::poll(watched, count, static_cast<int>(std::min<std::int64_t>(waitMs, 1 << 30)));
        if (ready < 0) {
            const int err = errno;
            if (err == EINTR) {
                continue;
            }
            error(err);
        }
        // Checked before the socket's result, so a cancel wins even when data is ready.
        throwIfCancelled();
        // Any event counts, including an error or hang-up that was not asked for; the send or recv
        // that follows then reports it.
        if (ready > 0 && watched[0].revents != 0) {
            return true;
        }
        if (Clock::now() >= end) {
            return false;
        }
    }
}

// Returns once the socket is ready, otherwise throws. A set deadline takes precedence over the
// socket's own time-outs; with neither, the wait repeats until the peer moves or a cancel arrives.
void DeadlineSocket::awaitReady(int mode) {
    if (m_bounded) {
        // A poll may end a little early (its clock is coarser): it waits
        // again for what is left, until left() finds the deadline passed.
        while (!poll(left(), mode)) {
        }
        return;
    }
    const Poco::Timespan own =
        (mode & Poco::Net::Socket::SELECT_WRITE) != 0 ? m_sendTimeout : m_receiveTimeout;
    if (own.totalMicroseconds() <= 0) {
        while (!poll(kWithoutEnd, mode)) {
        }
        return;
    }
    if (!poll(own, mode)) {
        throw Poco::TimeoutException("the peer did not move within the socket's time-out");
    }
}

void DeadlineSocket::connect(const Poco::Net::SocketAddress& address) { connect(address, kWithoutEnd); }

void DeadlineSocket::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) {
    throwIfCancelled();
    // A deadline can shorten the caller's timeout but not extend it; left() throws here if it has
    // already passed.
    const Poco::Timespan limit = m_bounded ? std::min(timeout, left()) : timeout;
    if (sockfd() == POCO_INVALID_SOCKET) {
        init(address.af());
    }
    // Not blocking, so that the wait for the peer's answer is one of ours,
    // which a cancel ends.
    setBlocking(false);
    try {
        if (::connect(sockfd(), address.addr(), address.length()) != 0) {
            const int err = errno;
            // After any of these the connection attempt goes on in the background, so the code
            // waits for its outcome instead of failing.
            if (err != EINPROGRESS && err != EWOULDBLOCK && err != EINTR) {
                error(err, address.toString());
            }
            if (!poll(limit, Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_WRITE |
                                 Poco::Net::Socket::SELECT_ERROR)) {
                if (m_bounded) {
                    left();  // the deadline's own text once it has passed
                }
                throw Poco::TimeoutException("connect timed out", address.toString());
            }
            // Readiness alone does not mean success: a refused connection wakes the wait too, and
            // the socket's pending error tells them apart.
            const int pending = socketError();
            if (pending != 0) {
                error(pending, address.toString());
            }
        }
    } catch (...) {
        // Blocking mode is restored on failure as well, so the socket does not stay non-blocking
        // after an exception.
        setBlocking(true);
        throw;
    }
    setBlocking(true);
}

// Adds the cancel check only; no wait takes place here, and the deadline is not consulted.
void DeadlineSocket::connectNB(const Poco::Net::SocketAddress& address) {
    throwIfCancelled();
    StreamSocketImpl::connectNB(address);
}

// Sends the whole buffer unless it throws: if 4 of 10 bytes go out first, the next round sends 6
// from offset 4. An exception can therefore come after part of the data has left.
int DeadlineSocket::sendBytes(const void* buffer, int length, int flags) {
    throwIfCancelled();
    if (sockfd() == POCO_INVALID_SOCKET) {
        throw Poco::Net::InvalidSocketException();
    }
    const char* bytes = static_cast<const char*>(buffer);
    int sent = 0;
    // Each piece waits for room in a wait of ours (bounded, cancellable)
    // and then never blocks in the kernel.
    while (sent < length) {
        awaitReady(Poco::Net::Socket::SELECT_WRITE);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would by default end the process.
        const ssize_t n = ::send(sockfd(), bytes + sent, static_cast<std::size_t>(length - sent),
                                 flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                continue;
            }
            error(err);
        }
        sent += static_cast<int>(n);
        moved(static_cast<int>(n));
    }
    return sent;
}

// Returns after the first successful recv, which may give fewer bytes than length; 0 means that
// the peer closed its side, or that length was not positive.
int DeadlineSocket::receiveBytes(void* buffer, int length, int flags) {
    throwIfCancelled();
    if (sockfd() == POCO_INVALID_SOCKET) {
        throw Poco::Net::InvalidSocketException();
    }
    if (length <= 0) {
        return 0;
    }
    for (;;) {
        awaitReady(Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR);
        const ssize_t n = ::recv(sockfd(), buffer, static_cast<std::size_t>(length), flags | MSG_DONTWAIT);
        if (n < 0) {
            const int err = errno;
            // Readiness can be gone by the time recv runs, so these results lead back to waiting
            // under the same limits.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                continue;
            }
            error(err);
        }
        moved(static_cast<int>(n));
        return static_cast<int>(n);
    }
}

}  // namespace tolmutil
