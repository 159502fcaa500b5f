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
// A response: "status", "headers" ([[name, value], ...]), "body" or
// "body_file", "redirect", "date" (a chosen value), "date_mode" ("now",
// "chosen", "absent", "lower"), "chunked", "chunk_size", "delay_ms",
// "chunk_delay_ms", "stall_after", "close_after", "ranges". The n-th request
// of a path gets the n-th response, the last one repeating.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/https_server.h"

namespace {

using ravo::test::ScriptedResponse;
using Json = nlohmann::json;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

ScriptedResponse ParseResponse(const Json& j) {
  ScriptedResponse r;
  r.status = j.value("status", 200);
  if (j.contains("headers")) {
    for (const auto& h : j["headers"]) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  }
  r.body = j.value("body", std::string());
  if (j.contains("body_file")) r.body = ReadAll(j["body_file"].get<std::string>());
  r.redirectTo = j.value("redirect", std::string());
  r.dateText = j.value("date", std::string());
  std::string mode = j.value("date_mode", r.dateText.empty() ? "now" : "chosen");
  if (mode == "chosen") r.dateMode = ScriptedResponse::DateMode::kChosen;
  else if (mode == "absent") r.dateMode = ScriptedResponse::DateMode::kAbsent;
  else if (mode == "lower") r.dateMode = ScriptedResponse::DateMode::kLowerCase;
  r.chunked = j.value("chunked", false);
  r.chunkSize = j.value("chunk_size", std::size_t{4096});
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.chunkDelay = std::chrono::milliseconds(j.value("chunk_delay_ms", 0));
  if (j.contains("stall_after")) r.stallAfter = j["stall_after"].get<std::size_t>();
  if (j.contains("close_after")) r.closeAfter = j["close_after"].get<std::size_t>();
  r.serveRanges = j.value("ranges", false);
  return r;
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
    Json script = Json::parse(ReadAll(scriptPath));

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
          for (const auto& r : responses) list.push_back(ParseResponse(r));
        } else {
          list.push_back(ParseResponse(responses));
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
