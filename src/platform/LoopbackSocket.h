// TCP on the loopback interface (the Linux form of the WinSock calls the live link makes): a
// non-blocking listener that is only ever bound to 127.0.0.1, and the connections it accepts.
// Nothing here waits: accept and receive answer at once. Sockets are closed on exec.
// One thread at a time per socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qs::platform {

// One socket handle, closed when the object goes. Move-only.
class LoopbackSocket {
 public:
  // What one receive found.
  enum class Received { kData, kNothingYet, kClosed, kFailed };

  // Why listening did not start.
  enum class ListenResult { kListening, kNoSocket, kAddressBusy };

  LoopbackSocket() = default;
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // Listens on 127.0.0.1:port (SO_REUSEADDR, no port sharing) with the backlog, non-blocking;
  // kNoSocket when no socket could be made, kAddressBusy when binding or listening failed
  // (the socket is closed again either way).
  ListenResult Listen(uint16_t port, int backlog);
  // Accepts one waiting connection as a non-blocking socket; a closed socket when none waits or
  // accepting failed.
  LoopbackSocket Accept();
  // Receives up to `size` bytes into `buffer` without waiting; `bytes` is set for kData.
  Received Receive(void* buffer, size_t size, size_t& bytes);
  // The port a listening socket is bound to; 0 when it isn't.
  uint16_t LocalPort() const;

  bool IsOpen() const { return m_fd >= 0; }
  // Closes the handle; harmless when closed.
  void Close();

 private:
  explicit LoopbackSocket(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

}  // namespace qs::platform
