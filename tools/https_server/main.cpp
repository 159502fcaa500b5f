// https_server: the scripted loopback HTTPS server of the tests as a program.
//
//   https_server --script routes.json --ca-out ca.pem --port-out port.txt [--log requests.jsonl]
//
// Makes a fresh CA and server certificate, listens on 127.0.0.1 at an
// ephemeral port, writes the CA (PEM) and then the port to the given files
// (the port file appears last, so its presence means "ready"), logs every
// request as one JSON line, and runs until SIGTERM or SIGINT.
//
// Script: {"names": ["download.ravo.example", ...],
//          "routes": {"/path": [ {response}, ... ]}}
// A response: see tests/support/https_server_script.h. The n-th request of a
// path gets the n-th response, the last one repeating.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/https_server.h"
#include "support/https_server_script.h"

namespace {

using ravo::test::ScriptedResponse;
using Json = nlohmann::json;

void WriteAll(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string scriptPath, caOut, portOut, logPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--script") scriptPath = argv[i + 1];
    else if (flag == "--ca-out") caOut = argv[i + 1];
    else if (flag == "--port-out") portOut = argv[i + 1];
    else if (flag == "--log") logPath = argv[i + 1];
    else {
      std::cerr << "https_server: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (scriptPath.empty() || caOut.empty() || portOut.empty()) {
    std::cerr << "usage: https_server --script FILE --ca-out FILE --port-out FILE [--log FILE]\n";
    return 2;
  }
  try {
    std::ifstream scriptFile(scriptPath, std::ios::binary);
    if (!scriptFile) throw std::runtime_error("cannot read " + scriptPath);
    Json script = Json::parse(scriptFile);

    // Block the stop signals before any thread starts, then wait for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ravo::test::HttpsServerOptions options;
    if (script.contains("names")) options.names = script["names"].get<std::vector<std::string>>();
    std::mutex logMutex;
    std::ofstream log;
    if (!logPath.empty()) log.open(logPath, std::ios::app);
    options.onRequest = [&](const ravo::test::LoggedRequest& request) {
      if (!log.is_open()) return;
      Json headers = Json::array();
      for (const auto& [name, value] : request.headers) headers.push_back({name, value});
      Json line = {{"line", request.line}, {"headers", headers}, {"body", request.body}};
      std::lock_guard lock(logMutex);
      log << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
    };

    ravo::test::TestCertificateAuthority ca;
    ravo::test::HttpsServer server(ca, options);
    if (script.contains("routes")) {
      for (const auto& [path, responses] : script["routes"].items()) {
        std::vector<ScriptedResponse> list;
        if (responses.is_array()) {
          for (const auto& r : responses) list.push_back(ravo::test::ScriptedResponseFromJson(r));
        } else {
          list.push_back(ravo::test::ScriptedResponseFromJson(responses));
        }
        server.Script(path, std::move(list));
      }
    }
    WriteAll(caOut, ca.CertificatePem());
    WriteAll(portOut, std::to_string(server.Port()) + "\n");
    std::cerr << "https_server: listening on 127.0.0.1:" << server.Port() << "\n";

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "https_server: " << e.what() << "\n";
    return 1;
  }
}
