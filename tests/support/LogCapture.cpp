/*
 * Registers a static callback together with the object's own address, and appends each line it
 * receives to a list. The callback, the queries and the clearing take the same mutex, so lines may
 * arrive from other threads while a test reads.
 */
#include "support/LogCapture.h"

#include "app/core/Log.h"

namespace qs::test {

LogCapture::LogCapture() { SetLogHook(&LogCapture::OnLine, this); }

LogCapture::~LogCapture() { SetLogHook(nullptr, nullptr); }

void LogCapture::OnLine(const char* level, const char* message, void* user) {
  auto* self = static_cast<LogCapture*>(user);
  std::lock_guard<std::mutex> guard(self->m_lock);
  self->m_lines.push_back({level, message});
}

// Returns a copy made under the lock, so the caller can walk it while new lines are still being
// added.
std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lines;
}

bool LogCapture::Has(const std::string& level, const std::string& text) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& line : m_lines)
    if (line.level == level && line.text == text) return true;
  return false;
}

bool LogCapture::Contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& line : m_lines)
    if (line.text.find(fragment) != std::string::npos) return true;
  return false;
}

int LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(m_lock);
  int n = 0;
  for (const auto& line : m_lines) n += line.text == text;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.clear();
}

}  // namespace qs::test
