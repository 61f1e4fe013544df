#ifndef LUMO_TEST_IDLELISTENER_H
#define LUMO_TEST_IDLELISTENER_H

// A TCP listener on loopback that never accepts: the kernel completes a
// client's connection into the backlog, and nobody ever reads the request
// or answers it. A peer that hangs without a word. With a backlog of 0 and
// one connection in it, the queue is full: the kernel drops a further
// client's handshake, and its connect waits for an answer that never comes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace lumo_test {

class IdleListener {
public:
    explicit IdleListener(int backlog = 16) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, backlog) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (m_fd >= 0) {
                ::close(m_fd);
            }
            throw std::runtime_error("no idle listener on loopback");
        }
        m_port = ntohs(address.sin_port);
    }
    ~IdleListener() { ::close(m_fd); }
    IdleListener(const IdleListener&) = delete;
    IdleListener& operator=(const IdleListener&) = delete;

    int port() const { return m_port; }
    std::string baseUri() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace lumo_test

#endif
