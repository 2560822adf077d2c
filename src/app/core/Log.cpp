// The log's state lives here, behind one mutex; the crash path reads only what it can read without
// taking that mutex (a published copy of the error tail and the log file's descriptor).
#include "app/core/Log.h"

#include "platform/Crash.h"
#include "platform/MessageBox.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace qs {
namespace {

// Log formats a line on the stack, then under the state's lock sends it to standard error and to
// the file or the early buffer; an error also enters the tail, which is republished for the crash
// path. OpenLogFile moves the early lines into the file and publishes its descriptor. CrashFilter
// writes straight to descriptors from the published copy, while ShowFatalError goes through the
// locked state and a message box.
constexpr size_t kMessageBytes = 8192;
constexpr size_t kEarlyLimit = 65536;
constexpr size_t kTailLimit = 3000;
constexpr size_t kPathBytes = 4096;

struct LogState {
  std::mutex lock;
  FILE* file = nullptr;
  std::filesystem::path path;
  std::string early;
  std::string tail;
  LogHook hook = nullptr;
  void* hookUser = nullptr;
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: logging may run during exit
  return *state;
}

// Shared by CrashFilter and ShowFatalError: whichever sets it first gives the report, and the
// other leaves it out.
std::atomic_flag g_fatalShown = ATOMIC_FLAG_INIT;

// What the crash path may read without the lock: two copies of the tail and the path, published by
// an atomic index after each change, and the log file's descriptor.
struct CrashCopy {
  char tail[kTailLimit + 1];
  size_t tailSize;
  char path[kPathBytes];
  size_t pathSize;
};
CrashCopy g_crashCopies[2];
std::atomic<int> g_crashCopyIndex{0};
std::atomic<int> g_logFd{-1};

void PublishCrashCopy(const LogState& s) {
  // Fills the copy that isn't published, then switches the index, so a half-written copy isn't the
  // current one. Callers hold the state's lock, which keeps writers apart and lets this load be
  // relaxed.
  int next = 1 - g_crashCopyIndex.load(std::memory_order_relaxed);
  CrashCopy& copy = g_crashCopies[next];
  copy.tailSize = std::min(s.tail.size(), kTailLimit);
  std::memcpy(copy.tail, s.tail.data(), copy.tailSize);
  // The path becomes text here because that allocates, which the crash path must not do.
  std::string path = s.path.string();
  copy.pathSize = std::min(path.size(), kPathBytes);
  std::memcpy(copy.path, path.data(), copy.pathSize);
  g_crashCopyIndex.store(next, std::memory_order_release);
}

void AppendTail(LogState& s, const char* message) {
  s.tail += message;
  s.tail += '\n';
  // Drops the oldest bytes, so the tail may begin in mid-line: 2990 bytes plus a 20-byte message
  // and its newline make 3011, and the first 11 go.
  if (s.tail.size() > kTailLimit) s.tail.erase(0, s.tail.size() - kTailLimit);
}

std::string BuildReport(const std::string& message, const std::string& tail,
                        const std::filesystem::path& path) {
  std::string text = message + "\n\n";
  if (!tail.empty()) text += tail + "\n";
  if (!path.empty()) text += "The full log is in:\n" + path.string();
  return text;
}

// ---- async-signal-safe helpers for the crash path ----
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // A short write continues with the rest; an error or zero ends the attempt, so the crash path
    // can't spin here.
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteBoth(const char* data, size_t size) {
  WriteAll(STDERR_FILENO, data, size);
  int fd = g_logFd.load(std::memory_order_acquire);
  if (fd >= 0) WriteAll(fd, data, size);
}

void WriteBoth(const char* text) { WriteBoth(text, std::strlen(text)); }

// "0x%08lx" without snprintf.
void FormatHex8(unsigned long value, char out[11]) {
  static const char digits[] = "0123456789abcdef";
  out[0] = '0';
  out[1] = 'x';
  // Fills from the last digit backwards, keeping the low 32 bits: 11 becomes 0x0000000b.
  for (int i = 9; i >= 2; --i) {
    out[i] = digits[value & 0xF];
    value >>= 4;
  }
  out[10] = '\0';
}

}  // namespace

void Log(const char* level, const char* format, ...) {
  char message[kMessageBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::fprintf(stderr, "[Emberwell] %s %s\n", level, message);
  std::fflush(stderr);
  std::string line = std::string(level) + " " + message + "\n";
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    // Flushed line by line, because the crash path writes to the descriptor directly and would
    // bypass text still in the stdio buffer.
    std::fflush(s.file);
  } else if (s.early.size() < kEarlyLimit) {
    // The limit is tested before the line is added, so the last one may take the buffer past it;
    // later lines are left out.
    s.early += line;
  }
  // The first letter alone marks an error.
  if (level[0] == 'e') {
    AppendTail(s, message);
    PublishCrashCopy(s);
  }
  if (s.hook) s.hook(level, message, s.hookUser);
}

void OpenLogFile(const std::filesystem::path& path) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.file) {
    // Withdrawn before the close, so that the crash path stops using a number the system may hand
    // to another file.
    g_logFd.store(-1, std::memory_order_release);
    std::fclose(s.file);
    s.file = nullptr;
  }
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  s.file = std::fopen(path.c_str(), "w");
  s.path = path;
  if (s.file) {
    std::fwrite(s.early.data(), 1, s.early.size(), s.file);
    std::fflush(s.file);
    s.early.clear();
    s.early.shrink_to_fit();
    // Published after the early lines are flushed, so crash output lands behind them.
    g_logFd.store(fileno(s.file), std::memory_order_release);
  }
  PublishCrashCopy(s);
}

void InstallCrashHandler() { platform::InstallCrashSignals(&CrashFilter); }

void CrashFilter(long code) {
  // Async-signal-safe: no lock, no allocation, no stdio formatting.
  char hex[11];
  FormatHex8(static_cast<unsigned long>(code), hex);
  // The 28 characters here, 10 of hex and 3 of ending make 41, which fits in 64; lineSize carries
  // the length from here on.
  char crashLine[64] = "The game crashed (exception ";
  size_t lineSize = std::strlen(crashLine);
  for (const char* part : {static_cast<const char*>(hex), ").\n"}) {
    std::memcpy(crashLine + lineSize, part, std::strlen(part));
    lineSize += std::strlen(part);
  }
  WriteBoth("[Emberwell] error ");
  WriteBoth(crashLine, lineSize);
  platform::WriteBacktrace(STDERR_FILENO);
  int fd = g_logFd.load(std::memory_order_acquire);
  if (fd >= 0) platform::WriteBacktrace(fd);

  // Tested only now, so the crash line and backtrace are written even when a fatal report has
  // already been given.
  if (g_fatalShown.test_and_set()) return;
  // The crash line is an error line like any other: it ends the box's tail, which keeps its last
  // 3000 bytes.
  const CrashCopy& copy = g_crashCopies[g_crashCopyIndex.load(std::memory_order_acquire)];
  // Bytes to cut from the front of the tail to make room for the crash line: 2990 + 41 is 31 over
  // 3000, so the first 31 are skipped.
  const size_t over = copy.tailSize + lineSize > kTailLimit ? copy.tailSize + lineSize - kTailLimit : 0;
  WriteBoth("[Emberwell] Can't run the game\nThe game crashed.\n\n");
  if (over < copy.tailSize) WriteBoth(copy.tail + over, copy.tailSize - over);
  WriteBoth(crashLine, lineSize);
  WriteBoth("\n");
  if (copy.pathSize > 0) {
    WriteBoth("The full log is in:\n");
    WriteBoth(copy.path, copy.pathSize);
    WriteBoth("\n");
  }
}

void ShowFatalError(const std::string& message) {
  if (g_fatalShown.test_and_set()) return;
  // Must run before the lock below is taken, since FatalReportText locks the same mutex. The box
  // is also shown unlocked, so other threads can log while it is up.
  std::string text = FatalReportText(message);
  platform::ShowMessageBox("Can't run the game", text);
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // The box itself went to standard error; the log keeps its text too.
  if (s.file) {
    std::string block = "Can't run the game\n" + text + "\n";
    std::fwrite(block.data(), 1, block.size(), s.file);
    std::fflush(s.file);
  }
}

std::string FatalReportText(const std::string& message) {
  LogState& s = State();
  std::string tail;
  std::filesystem::path path;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    tail = s.tail;
    path = s.path;
  }
  return BuildReport(message, tail, path);
}

std::string LogErrorTail() {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.tail;
}

std::string LogEarlyBuffer() {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.early;
}

void SetLogHook(LogHook hook, void* user) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Both change under one lock, so Log can't pair the new hook with the old user pointer.
  s.hook = hook;
  s.hookUser = user;
}

}  // namespace qs
