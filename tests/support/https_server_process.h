// The scripted HTTPS server as a separate process (bin/https_server), for
// end-to-end tests whose program under test runs in its own process too.
// Started with a JSON script; stopped (SIGTERM, then waited for) when the
// object dies.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace ravo::test {

class HttpsServerProcess {
 public:
  // Writes `scriptJson` into `folder` and starts the server there; throws
  // std::runtime_error when it is not listening within 20 s (stretched by
  // RAVO_TEST_TIME_SCALE).
  HttpsServerProcess(const std::filesystem::path& folder, const std::string& scriptJson);
  ~HttpsServerProcess();
  HttpsServerProcess(const HttpsServerProcess&) = delete;
  HttpsServerProcess& operator=(const HttpsServerProcess&) = delete;

  int Port() const { return port_; }
  const std::filesystem::path& CaFile() const { return caFile_; }
  const std::filesystem::path& RequestLog() const { return logFile_; }  // one JSON line per request
  // "host:443:127.0.0.1:<port>" for each host, comma-separated (RAVO_CONNECT_TO).
  std::string ConnectTo(const std::string& hosts) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path caFile_;
  std::filesystem::path logFile_;
};

}  // namespace ravo::test
