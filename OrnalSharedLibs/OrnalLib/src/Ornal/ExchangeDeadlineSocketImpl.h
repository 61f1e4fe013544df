#ifndef ORNAL_EXCHANGEDEADLINESOCKETIMPL_H
#define ORNAL_EXCHANGEDEADLINESOCKETIMPL_H

// A stream socket whose request/answer exchanges each have one deadline.
//
// A socket time-out bounds every single read, so a peer that sends its
// answer a byte at a time just below it can hold a reader for as long as it
// likes. Here the first write on a new connection or after a read opens an
// exchange that must end within the budget: every read and write first waits
// for the socket with what is left of it, and throws Poco::TimeoutException
// once nothing is left and the socket is not ready. Data that has already
// arrived is still read after the deadline.
//
// An owner with a time limit of its own for all its exchanges (limitTo)
// gets no exchange and no connection attempt that ends after it; one that
// follows a limit shared with other threads (follow) reads it at each new
// connection and exchange, so a limit set meanwhile cuts the next one.
//
// Used by one thread at a time (the HTTP session that owns it).

#include "Ornal/ServiceRegistryConnection.h"

#include <Poco/Clock.h>
#include <Poco/Exception.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

namespace Ornal {

class ExchangeDeadlineSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    explicit ExchangeDeadlineSocketImpl(const Poco::Timespan& budget) : m_budget(budget) {}

    using Poco::Net::StreamSocketImpl::connect;
    using Poco::Net::StreamSocketImpl::receiveBytes;
    using Poco::Net::StreamSocketImpl::sendBytes;

    // The HTTP session connects with its connection time-out; a new
    // connection starts with no exchange open.
    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override {
        m_inExchange = false;
        Poco::Timespan limit = timeout;
        Poco::Clock end;
        if (limitedTo(end)) {
            const Poco::Clock::ClockDiff left = end - Poco::Clock();
            if (left <= 0) {
                throw Poco::TimeoutException("ServiceRegistry exchanges exceeded their time limit");
            }
            if (left < limit.totalMicroseconds()) {
                limit = UpToTheEnd(left);
            }
        }
        Poco::Net::StreamSocketImpl::connect(address, limit);
    }

    // Every later exchange ends by end at the latest.
    void limitTo(const Poco::Clock& end) {
        m_end = end;
        m_limited = true;
    }

    // Every later connection and exchange also ends by the limit's end,
    // read anew each time.
    void follow(const ServiceRegistryTimeLimit& limit) { m_shared = &limit; }

    int sendBytes(const void* buffer, int length, int flags) override {
        if (!m_inExchange || m_answering) {
            open();
        }
        waitUntilReady(SELECT_WRITE);
        return Poco::Net::StreamSocketImpl::sendBytes(buffer, length, flags);
    }

    int receiveBytes(void* buffer, int length, int flags) override {
        if (!m_inExchange) {
            open();
        }
        m_answering = true;
        waitUntilReady(SELECT_READ);
        return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    }

private:
    // A new exchange once the limit has passed is not begun at all: its
    // request would still be written (the socket is ready to write), and
    // the peer would act on it with no one to read its answer.
    void open() {
        m_deadline.update();
        m_deadline += m_budget.totalMicroseconds();
        Poco::Clock end;
        if (limitedTo(end)) {
            if (end - Poco::Clock() <= 0) {
                throw Poco::TimeoutException("ServiceRegistry exchanges exceeded their time limit");
            }
            if (end < m_deadline) {
                m_deadline = end;
            }
        }
        m_inExchange = true;
        m_answering = false;
    }

    // The earlier of the own end and the shared limit's; false for none.
    bool limitedTo(Poco::Clock& end) const {
        Poco::Clock shared;
        const bool hasShared = m_shared != nullptr && m_shared->end(shared);
        if (m_limited) {
            end = hasShared && shared < m_end ? shared : m_end;
            return true;
        }
        if (hasShared) {
            end = shared;
        }
        return hasShared;
    }

    // Poco's waits take whole milliseconds and drop the rest: a wait for
    // what is left would end up to a millisecond before the end, and an
    // owner that reads its own clock then would still see time left and
    // take the cut exchange for one that failed. Rounded up, a wait that
    // times out has reached the end.
    static Poco::Timespan UpToTheEnd(Poco::Clock::ClockDiff left) {
        return Poco::Timespan(left > 0 ? (left + 999) / 1000 * 1000 : 0);
    }

    // A wait can still end before the end (a signal handled meanwhile makes
    // Poco wait again for what it thinks is left, cut to whole milliseconds):
    // it is waited again until the own clock has reached the end.
    void waitUntilReady(int mode) {
        for (;;) {
            const Poco::Clock::ClockDiff left = m_deadline - Poco::Clock();
            if (poll(UpToTheEnd(left), mode)) {
                return;
            }
            if (left <= 0 || m_deadline - Poco::Clock() <= 0) {
                throw Poco::TimeoutException("ServiceRegistry exchange exceeded its time limit");
            }
        }
    }

    const Poco::Timespan m_budget;
    Poco::Clock m_deadline;
    Poco::Clock m_end;
    bool m_limited = false;
    const ServiceRegistryTimeLimit* m_shared = nullptr;
    bool m_inExchange = false;
    bool m_answering = false;
};

}  // namespace Ornal

#endif
