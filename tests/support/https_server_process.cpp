/*
 * Runs the scripted HTTPS server as a child process and hands tests its port, CA file and request
 * log. The constructor writes the script into `folder` and spawns bin/https_server with paths for
 * its script, CA, port and log output. It then polls for the port file until a stretched deadline,
 * and throws if the child exits first or never listens. pid_ holds the live child and is -1 after
 * any failed start, so the destructor only signals and reaps a child that was listening.
 */
#include "support/https_server_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_machine.h"
#include "support/test_time.h"

extern char** environ;

namespace ravo::test {

namespace fs = std::filesystem;

HttpsServerProcess::HttpsServerProcess(const fs::path& folder, const std::string& scriptJson) {
  fs::create_directories(folder);
  fs::path script = folder / "https_script.json";
  fs::path portFile = folder / "https_port.txt";
  caFile_ = folder / "https_ca.pem";
  logFile_ = folder / "https_requests.jsonl";
  WriteFile(script, scriptJson);
  std::error_code ec;
  // A port file left by an earlier run would be read at once as this server's port; removing it
  // makes the poll wait for the new child. The error_code keeps a missing file from throwing.
  fs::remove(portFile, ec);

  std::vector<std::string> args = {BinPath("https_server").string(), "--script", script.string(), "--ca-out",
                                   caFile_.string(), "--port-out", portFile.string(), "--log", logFile_.string()};
  std::vector<char*> argv;
  // posix_spawn takes non-const char*, so argv points into the strings of args, which must outlive
  // the call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start https_server");
  }
  // The port file is written last, so its presence means "listening".
  auto deadline = std::chrono::steady_clock::now() + Limit(std::chrono::seconds(20));
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = fs::exists(portFile) ? ReadFile(portFile) : "";
    // An empty read counts as not yet written, so a port file that exists but is still empty keeps
    // the loop polling.
    if (!text.empty()) {
      port_ = std::stoi(text);
      return;
    }
    int status = 0;
    // WNOHANG reaps a child that has already exited without blocking. pid_ is cleared because the
    // process is gone and must not be signalled or waited for again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("https_server ended before listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  throw std::runtime_error("https_server did not start listening");
}

HttpsServerProcess::~HttpsServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string HttpsServerProcess::ConnectTo(const std::string& hosts) const {
  std::stringstream in(hosts);
  std::string out;
  for (std::string host; std::getline(in, host, ',');) {
    // Empty items are skipped: "a,,b" gives two mappings, and an empty input gives an empty
    // string.
    if (!host.empty()) out += (out.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(port_);
  }
  return out;
}

}  // namespace ravo::test
