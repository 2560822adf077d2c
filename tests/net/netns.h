// Network namespaces for the tests that search the LAN: a search broadcasts, so it runs only in a
// namespace the test made itself, in a child process, never on this machine's own network.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace qs::test {

inline constexpr int kNoNamespace = 77;

// A new network namespace for this thread, with its loopback up; false when the system refuses.
inline bool EnterNewNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  close(fd);
  return up;
}

// Runs the body in a child process; its test failures fail the test here. `setUp` runs first in
// the child and returns false when namespaces can't be made here (the test is skipped).
inline void InChild(const std::function<bool()>& setUp, const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!setUp()) {
      std::fflush(nullptr);
      _exit(kNoNamespace);
    }
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no network namespaces here (needs root or user namespaces)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace side failed (its messages are above)";
}

// The body in a network namespace of its own with nothing but its loopback.
inline void InOwnNetwork(const std::function<void()>& body) { InChild(EnterNewNetwork, body); }

// Two namespaces joined by a veth pair, 10.213.0.1/24 in the first and 10.213.0.2/24 in the second;
// the body switches between them with Enter (sockets stay in the namespace they were made in).
struct VethPair {
  int first = -1, second = -1;
  void Enter(int which) const { ASSERT_EQ(setns(which, CLONE_NEWNET), 0); }
};

inline void OnVethPair(const std::function<void(const VethPair&)>& body) {
  VethPair pair;
  auto setUp = [&] {
    if (!EnterNewNetwork()) return false;
    pair.first = open("/proc/self/ns/net", O_RDONLY);
    if (!EnterNewNetwork()) return false;
    pair.second = open("/proc/self/ns/net", O_RDONLY);
    const std::string first = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pair.first);
    // `ip` runs in the second namespace and puts the pair's other end in the first.
    const std::string inSecond = "ip link add qsvb type veth peer name qsva netns " + first +
                                 " && ip addr add 10.213.0.2/24 broadcast + dev qsvb && ip link set qsvb up";
    if (std::system(inSecond.c_str()) != 0) {
      ADD_FAILURE() << "could not make the veth pair (is iproute2 installed?)";
      return true;
    }
    if (setns(pair.first, CLONE_NEWNET) != 0) return false;
    if (std::system("ip addr add 10.213.0.1/24 broadcast + dev qsva && ip link set qsva up") != 0)
      ADD_FAILURE() << "could not set up the first namespace's end";
    return true;
  };
  InChild(setUp, [&] {
    if (!::testing::Test::HasFailure()) body(pair);
  });
}

}  // namespace qs::test
