// Records every log line of this process while it lives, so a test can assert exact texts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qs::test {

class LogCapture {
 public:
  struct Line {
    std::string level;
    std::string text;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const;
  // True when a line of this level holds exactly this text.
  bool Has(const std::string& level, const std::string& text) const;
  // True when some line's text contains the fragment.
  bool Contains(const std::string& fragment) const;
  // How many lines hold exactly this text.
  int Count(const std::string& text) const;
  void Clear();

 private:
  static void OnLine(const char* level, const char* message, void* user);
  mutable std::mutex m_lock;
  std::vector<Line> m_lines;
};

}  // namespace qs::test
