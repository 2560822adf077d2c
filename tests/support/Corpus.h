// Size and seed of a mutated-file corpus. `make test` runs each corpus at its own small size;
// `make sanitize` sets QS_CORPUS_FILES (and may set QS_CORPUS_SEED) for a larger run. Each file's
// mutations come from its own generator of (seed, file number), so the failure message's seed and
// file number replay it: QS_CORPUS_SEED=<seed> QS_CORPUS_FILES=<file + 1>.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace qs::test {

struct Corpus {
  int files = 0;
  uint32_t seed = 20240611;

  // The corpus of defaultFiles files and the default seed, unless the environment gives others.
  static Corpus FromEnvironment(int defaultFiles) {
    Corpus c;
    c.files = defaultFiles;
    if (const char* v = std::getenv("QS_CORPUS_FILES"); v && std::atoi(v) > 0) c.files = std::atoi(v);
    if (const char* v = std::getenv("QS_CORPUS_SEED"); v && *v) c.seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    return c;
  }
  // The generator of one file's mutations.
  std::mt19937 Random(int file) const {
    std::seed_seq sequence{seed, static_cast<uint32_t>(file)};
    return std::mt19937(sequence);
  }
  // "seed S, file N", for a failure message.
  std::string Name(int file) const { return "seed " + std::to_string(seed) + ", file " + std::to_string(file); }
};

}  // namespace qs::test
