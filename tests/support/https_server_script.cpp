/*
 * Converts between ScriptedResponse and the JSON objects that the server program reads as its
 * script. ScriptedResponseFromJson starts from a default ScriptedResponse and overwrites only the
 * members that are present. ScriptedResponseToJson writes every field, and the optional ones only
 * when they are set. Both functions map DateMode to and from its script name through the single
 * table kDateModes.
 */
#include "support/https_server_script.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ravo::test {

namespace {

using Json = nlohmann::json;
using DateMode = ScriptedResponse::DateMode;

// This table gives the script name of each mode. When reading, a name that is not found here
// leaves the mode at its default, kNow.
constexpr std::pair<DateMode, const char*> kDateModes[] = {
    {DateMode::kNow, "now"}, {DateMode::kChosen, "chosen"}, {DateMode::kAbsent, "absent"}, {DateMode::kLowerCase, "lower"}};

std::string ReadBodyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A body_file that cannot be opened throws, so a wrong path in a script fails while loading
  // instead of serving an empty body.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

ScriptedResponse ScriptedResponseFromJson(const Json& j) {
  ScriptedResponse r;
  r.status = j.value("status", 200);
  if (j.contains("headers")) {
    for (const auto& h : j["headers"]) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  }
  r.body = j.value("body", std::string());
  // body_file is assigned after body, so it wins when both are given.
  if (j.contains("body_file")) r.body = ReadBodyFile(j["body_file"].get<std::string>());
  r.redirectTo = j.value("redirect", std::string());
  r.dateText = j.value("date", std::string());
  // Without date_mode, the mode follows from date. For example, {"date": "x"} alone reads as
  // kChosen, and no date reads as kNow.
  const std::string mode = j.value("date_mode", r.dateText.empty() ? "now" : "chosen");
  for (const auto& [value, name] : kDateModes) {
    if (mode == name) r.dateMode = value;
  }
  r.chunked = j.value("chunked", false);
  r.chunkSize = j.value("chunk_size", std::size_t{4096});
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.chunkDelay = std::chrono::milliseconds(j.value("chunk_delay_ms", 0));
  if (j.contains("stall_after")) r.stallAfter = j["stall_after"].get<std::size_t>();
  if (j.contains("close_after")) r.closeAfter = j["close_after"].get<std::size_t>();
  r.serveRanges = j.value("ranges", false);
  return r;
}

Json ScriptedResponseToJson(const ScriptedResponse& r) {
  Json headers = Json::array();
  // Each header becomes a two-element array, the [name, value] form that the reader takes apart
  // with at(0) and at(1).
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  Json j = {{"status", r.status},
            {"headers", headers},
            {"body", r.body},
            {"redirect", r.redirectTo},
            {"date", r.dateText},
            {"chunked", r.chunked},
            {"chunk_size", r.chunkSize},
            {"delay_ms", r.delay.count()},
            {"chunk_delay_ms", r.chunkDelay.count()},
            {"ranges", r.serveRanges}};
  // date_mode is written for all four modes. Without it, a kAbsent or kLowerCase response with
  // empty date text would read back as kNow.
  for (const auto& [value, name] : kDateModes) {
    if (r.dateMode == value) j["date_mode"] = name;
  }
  if (r.stallAfter) j["stall_after"] = *r.stallAfter;
  if (r.closeAfter) j["close_after"] = *r.closeAfter;
  return j;
}

}  // namespace ravo::test
