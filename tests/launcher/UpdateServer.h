// The updater tests' web server: update_server.py beside this file, run by python3 on loopback.
#pragma once

#include <filesystem>
#include <string>

namespace qs::test {

class UpdateServer {
 public:
  // Serves the folder; Url() is empty when the server didn't start.
  explicit UpdateServer(const std::filesystem::path& folder);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "http://127.0.0.1:<port>/" + path.
  std::string Url(const std::string& path = "") const;
  bool Running() const { return m_port > 0; }

 private:
  int m_pid = -1;
  int m_port = 0;
};

}  // namespace qs::test
