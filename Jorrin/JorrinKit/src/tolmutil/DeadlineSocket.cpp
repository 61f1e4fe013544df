#include "tolmutil/DeadlineSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>

#include <algorithm>

namespace tolmutil {

DeadlineSocket::~DeadlineSocket() = default;

void DeadlineSocket::setDeadline(Clock::time_point deadline) {
    m_deadline = deadline;
    m_bounded = true;
    m_moving = false;
}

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

void DeadlineSocket::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) {
    if (!m_bounded) {
        StreamSocketImpl::connect(address, timeout);
        return;
    }
    StreamSocketImpl::connect(address, std::min(timeout, left()));
}

int DeadlineSocket::sendBytes(const void* buffer, int length, int flags) {
    // Room for the first byte by the deadline; a send that then blocks
    // midway is bounded by the socket's own send time-out.
    if (m_bounded && length > 0) {
        awaitReady(Poco::Net::Socket::SELECT_WRITE);
    }
    const int sent = StreamSocketImpl::sendBytes(buffer, length, flags);
    moved(sent);
    return sent;
}

int DeadlineSocket::receiveBytes(void* buffer, int length, int flags) {
    if (m_bounded && length > 0) {
        awaitReady(Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR);
    }
    const int received = StreamSocketImpl::receiveBytes(buffer, length, flags);
    moved(received);
    return received;
}

void DeadlineSocket::awaitReady(int mode) {
    // A poll may end a little early (its clock is coarser): it waits again
    // for what is left, until left() finds the deadline passed and throws.
    while (!poll(left(), mode)) {
    }
}

}  // namespace tolmutil
