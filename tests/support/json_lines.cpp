/*
 * Reads JSON-lines records and polls them until a wanted line or a count of lines appears. Both
 * waits re-read the whole file every 10 ms through WaitUntil, so lines written between polls are
 * seen on the next pass.
 */
#include "support/json_lines.h"

#include <fstream>
#include <string>

#include "support/test_time.h"

namespace ravo::test {

using nlohmann::json;

std::vector<json> ReadJsonLines(const std::filesystem::path& record) {
  std::vector<json> lines;
  std::ifstream in(record);
  std::string text;
  while (std::getline(in, text)) {
    // With exceptions off, parse returns a discarded value for text that is not valid JSON, such
    // as a half-written last line. That line is skipped instead of thrown.
    auto line = json::parse(text, nullptr, false);
    if (!line.is_discarded()) lines.push_back(line);
  }
  return lines;
}

json WaitForJsonLine(const std::filesystem::path& record, const std::function<bool(const json&)>& match,
                     std::chrono::milliseconds limit) {
  // Stays a null json when no line has matched by the limit.
  json found;
  WaitUntil(
      [&] {
        for (const auto& line : ReadJsonLines(record)) {
          if (match(line)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      limit, std::chrono::milliseconds(10));
  return found;
}

std::vector<json> WaitForJsonLines(const std::filesystem::path& record, std::size_t count,
                                   std::chrono::milliseconds limit) {
  std::vector<json> lines;
  // The assignment inside the predicate keeps the most recent read, so on timeout the result may
  // hold fewer than count lines.
  WaitUntil([&] { return (lines = ReadJsonLines(record)).size() >= count; }, limit, std::chrono::milliseconds(10));
  return lines;
}

}  // namespace ravo::test
