// libFuzzer's entry for one target, chosen when the program is built (QS_FUZZ_TARGET).
#include <cstdio>
#include <cstdlib>

#include "FuzzTarget.h"

namespace {
const qs::fuzz::Target* g_target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_target = qs::fuzz::FindTarget(QS_FUZZ_TARGET);
  if (!g_target) {
    std::fprintf(stderr, "no fuzz target %s\n", QS_FUZZ_TARGET);
    std::exit(2);
  }
  if (g_target->start) g_target->start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_target->run(std::span<const uint8_t>(data, size));
  return 0;
}
