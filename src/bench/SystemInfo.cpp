// The machine a benchmark ran on, in the report's five lines. On this platform the processor comes
// from CPUID, the memory from sysinfo, the system from "/etc/os-release" and the kernel release.
#include "bench/BenchmarkReport.h"

#include "app/core/GlLoader.h"

#include <cpuid.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qs::bench {
namespace {

// Extended leaf 0x80000000 tells the highest one the processor has. When the brand leaves are
// lacking, brand stays zeroed and CpuBrand answers from the leaf number alone.
std::string ReadProcessor() {
  unsigned int regs[4] = {0, 0, 0, 0};
  const unsigned int highest = __get_cpuid_max(0x80000000u, nullptr);
  char brand[48] = {};
  if (highest >= 0x80000004u) {
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
      __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
      // Each leaf yields 16 characters, already in text order across the four registers; three
      // leaves fill the 48 bytes.
      std::memcpy(brand + leaf * 16, regs, 16);
    }
  }
  return CpuBrand(highest, brand);
}

// An unreadable file leaves the text empty, which OsDescription turns into "unknown OS", without
// the kernel release.
std::string ReadSystem() {
  std::ifstream file("/etc/os-release");
  std::stringstream text;
  if (file) text << file.rdbuf();
  struct utsname names {};
  const std::string release = uname(&names) == 0 ? names.release : "?";
  return OsDescription(text.str(), release);
}

double MemoryGb() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0.0;
  // totalram counts units of mem_unit bytes: 4194304 units of 4096 give 16. Converting to double
  // first keeps the product from overflowing an integer.
  return static_cast<double>(info.totalram) * info.mem_unit / (1024.0 * 1024.0 * 1024.0);
}

}  // namespace

std::string CpuBrand(uint32_t highestExtendedLeaf, const char brand[48]) {
  if (highestExtendedLeaf < 0x80000004u) return "unknown CPU";
  // The 48 bytes may hold no terminator, so the length is bounded. Leading spaces are dropped; a
  // blank brand gives an empty string, not "unknown CPU".
  std::string text(brand, strnlen(brand, 48));
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string OsDescription(const std::string& osRelease, const std::string& kernelRelease) {
  std::istringstream lines(osRelease);
  for (std::string line; std::getline(lines, line);) {
    // Only a line that starts with the key counts, and 12 is the key's length with its equals
    // sign. The first non-empty name is used; an empty one ends the search.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
      name = name.substr(1, name.size() - 2);
    if (name.empty()) break;
    return name + " (build " + kernelRelease + ")";
  }
  return "unknown OS";
}

// Needs a current OpenGL context; "?" stands in when the function isn't loaded or returns null.
std::string GlString(uint32_t name) {
  const GLubyte* text = glGetString ? glGetString(name) : nullptr;
  return text ? reinterpret_cast<const char*>(text) : "?";
}

// A non-empty gpuName selects the Vulkan lines. With an empty one the names are asked of OpenGL,
// so call it on the thread that holds the context.
std::string SystemInfo(const std::string& gpuName) {
  const std::string cpu = ReadProcessor();
  const std::string os = ReadSystem();
  const unsigned threads = std::thread::hardware_concurrency();
  char text[1024];
  if (!gpuName.empty()) {
    std::snprintf(text, sizeof text, "CPU: %s (%u threads)\nRAM: %.0f GB\nGPU: %s\nGraphics API: Vulkan 1.3\nOS: %s",
                  cpu.c_str(), threads, MemoryGb(), gpuName.c_str(), os.c_str());
  } else {
    std::snprintf(text, sizeof text, "CPU: %s (%u threads)\nRAM: %.0f GB\nGPU: %s\nOpenGL: %s\nOS: %s", cpu.c_str(),
                  threads, MemoryGb(), GlString(GL_RENDERER).c_str(), GlString(GL_VERSION).c_str(), os.c_str());
  }
  return text;
}

}  // namespace qs::bench
