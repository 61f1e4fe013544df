#include "tolmutil/DeadlineSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>

#include <algorithm>

namespace tolmutil {

DeadlineSocket::~DeadlineSocket() = default;

void DeadlineSocket::setDeadline(Clock::time_point deadline) {
    m_deadline = deadline;
    m_bounded = true;
}

void DeadlineSocket::clearDeadline() { m_bounded = false; }

Poco::Timespan DeadlineSocket::left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - Clock::now());
    if (rest.count() <= 0) {
        throw Poco::TimeoutException("the server took longer than the exchange's limit");
    }
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(rest.count()));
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
    if (m_bounded && length > 0 && !poll(left(), Poco::Net::Socket::SELECT_WRITE)) {
        throw Poco::TimeoutException("the server took no request byte within the exchange's limit");
    }
    return StreamSocketImpl::sendBytes(buffer, length, flags);
}

int DeadlineSocket::receiveBytes(void* buffer, int length, int flags) {
    if (m_bounded && length > 0 &&
        !poll(left(), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) {
        throw Poco::TimeoutException("the server's answer did not come within the exchange's limit");
    }
    return StreamSocketImpl::receiveBytes(buffer, length, flags);
}

}  // namespace tolmutil
