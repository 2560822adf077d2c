// Every corpus and regression file under tests/fuzz-corpus/<target>/ through its fuzz target once,
// in the normal build: an input that ever crashed a target, or made it see a frozen world or a
// body posed at no number, fails here without a fuzzing run (make sanitize replays them sanitized).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "net/netns.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;

struct FaultSeen : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowFault(const char* what) { throw FaultSeen(what); }

std::vector<fs::path> CorpusFiles(const std::string& target) {
  std::vector<fs::path> files;
  const fs::path folder = SourceDir() / "tests" / "fuzz-corpus" / target;
  if (fs::is_directory(folder))
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Runs each file; a fault names its file and the command that replays it under libFuzzer.
void ReplayAll(const fuzz::Target& target, const std::vector<fs::path>& files) {
  LogCapture quiet;
  fuzz::SetFaultHandler(ThrowFault);
  if (target.start) target.start();
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::fprintf(stderr, "replaying %s\n", file.c_str());
    try {
      target.run(bytes);
    } catch (const FaultSeen& fault) {
      ADD_FAILURE() << file << ": " << fault.what() << "\n  replay: build-fuzz/fuzz_" << target.name << " " << file;
    }
  }
  fuzz::SetFaultHandler(nullptr);
}

class FuzzCorpus : public ::testing::TestWithParam<const char*> {};

TEST_P(FuzzCorpus, EveryFileRunsThroughItsTargetWithoutAFault) {
  const fuzz::Target* target = fuzz::FindTarget(GetParam());
  ASSERT_NE(target, nullptr);
  const std::vector<fs::path> files = CorpusFiles(target->name);
  ASSERT_FALSE(files.empty()) << "no corpus in tests/fuzz-corpus/" << target->name << " (fuzz_write_corpus makes it)";
  const std::string name = target->name;
  if (name == "net_session" || name == "lobby") {
    InOwnNetwork([&] { ReplayAll(*target, files); });  // a bent address must reach nothing real
  } else {
    ReplayAll(*target, files);
  }
}

std::vector<const char*> TargetNames() {
  std::vector<const char*> names;
  for (const fuzz::Target& t : fuzz::Targets()) names.push_back(t.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(TargetNames()),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace qs::test
