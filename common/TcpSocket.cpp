/*
 * Wraps a socket descriptor so that it is closed once, with -1 marking an empty object. A server
 * calls listenLoopback, then accept on the result for each connection, and exchanges data through
 * the accepted socket. Failures come back as results, with the errno value in error or in errno
 * itself.
 */
#include "common/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

TcpSocket TcpSocket::listenLoopback(uint16_t port, int backlog, int& error) {
    TcpSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        error = errno;
        return {};
    }
    // Here SO_REUSEADDR still refuses a second listener on the port; it only lets a restarted server bind
    // while connections of the previous one wait out TIME_WAIT.
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(socket.m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(socket.m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.m_fd, backlog) != 0 || !socket.setNonBlocking()) {
        // Copied before the return, because closing the socket on the way out may change errno.
        error = errno;
        return {};
    }
    error = 0;
    return socket;
}

// On Linux the new connection does not inherit O_NONBLOCK from the listener, so it blocks until
// setNonBlocking is called on it.
TcpSocket TcpSocket::accept(int& error) const {
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    error = fd < 0 ? errno : 0;
    return TcpSocket(fd);
}

bool TcpSocket::setNonBlocking() const {
    const int flags = ::fcntl(m_fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool TcpSocket::setNoDelay() const {
    const int on = 1;
    return ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

ssize_t TcpSocket::send(const void* data, size_t length) const {
    return ::send(m_fd, data, length, MSG_NOSIGNAL);
}

ssize_t TcpSocket::receive(void* buffer, size_t length) const {
    return ::recv(m_fd, buffer, length, 0);
}

// A send may take only part: if 6 of 10 bytes are taken, a second round sends the other 4. On a
// non-blocking socket a full send buffer also ends in false, perhaps with part of the data sent.
bool TcpSocket::sendAll(const void* data, size_t length) const {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t sent = send(bytes, length);
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// The peer reads the end of the data, while receive still works here.
void TcpSocket::shutdownSending() const {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_WR);
}

void TcpSocket::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}
