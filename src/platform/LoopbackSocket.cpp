// POSIX sockets behind the loopback listener. The address is fixed to 127.0.0.1 here, so no
// caller can open the port to the network.
#include "platform/LoopbackSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace qs::platform {

LoopbackSocket::~LoopbackSocket() { Close(); }

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

void LoopbackSocket::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

LoopbackSocket::ListenResult LoopbackSocket::Listen(uint16_t port, int backlog) {
  Close();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenResult::kNoSocket;
  // Lets a restarted player take the port while the old connection lingers in TIME_WAIT; on Linux
  // it never lets two listeners share the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return ListenResult::kAddressBusy;
  }
  m_fd = fd;
  return ListenResult::kListening;
}

LoopbackSocket LoopbackSocket::Accept() {
  if (m_fd < 0) return LoopbackSocket();
  const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return LoopbackSocket(fd >= 0 ? fd : -1);
}

LoopbackSocket::Received LoopbackSocket::Receive(void* buffer, size_t size, size_t& bytes) {
  bytes = 0;
  if (m_fd < 0) return Received::kFailed;
  ssize_t got;
  do {
    got = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    bytes = static_cast<size_t>(got);
    return Received::kData;
  }
  if (got == 0) return Received::kClosed;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? Received::kNothingYet : Received::kFailed;
}

uint16_t LoopbackSocket::LocalPort() const {
  if (m_fd < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace qs::platform
