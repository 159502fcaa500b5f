#include "support/json_lines.h"

#include <fstream>
#include <string>
#include <thread>

namespace ravo::test {

using nlohmann::json;

std::vector<json> ReadJsonLines(const std::filesystem::path& record) {
  std::vector<json> lines;
  std::ifstream in(record);
  std::string text;
  while (std::getline(in, text)) {
    auto line = json::parse(text, nullptr, false);
    if (!line.is_discarded()) lines.push_back(line);
  }
  return lines;
}

json WaitForJsonLine(const std::filesystem::path& record, const std::function<bool(const json&)>& match,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& line : ReadJsonLines(record)) {
      if (match(line)) return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ravo::test
