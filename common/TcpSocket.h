#pragma once
// One TCP socket, closed once by its owner. Sends never raise SIGPIPE: a peer that closed gives a failed
// send, not the end of the process.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

class TcpSocket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : m_fd(fd) {}
    ~TcpSocket() { close(); }
    TcpSocket(TcpSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // A non-blocking listener on 127.0.0.1:port. Binding fails while another socket listens on the port.
    // On failure the socket is empty and error holds the errno value of the step that failed.
    static TcpSocket listenLoopback(uint16_t port, int backlog, int& error);
    // A pending connection, or an empty socket (error = EAGAIN when none is waiting).
    TcpSocket accept(int& error) const;

    bool setNonBlocking() const;
    bool setNoDelay() const;
    // Bytes sent or received, 0 when the peer closed (receive) or nothing was taken (send), -1 on error with
    // errno set.
    ssize_t send(const void* data, size_t length) const;
    ssize_t receive(void* buffer, size_t length) const;
    // Every byte, or false as soon as a send gives 0 or an error.
    bool sendAll(const void* data, size_t length) const;
    void shutdownSending() const;
    void close();

    int fd() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
