// getrandom never blocks once the kernel's pool is ready, which it is long before a level starts.
#include "platform/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace qs::platform {

uint32_t SystemRandom32() {
  uint32_t value = 0;
  ssize_t got = -1;
  do {
    got = getrandom(&value, sizeof value, 0);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device source;
  return source();
}

}  // namespace qs::platform
