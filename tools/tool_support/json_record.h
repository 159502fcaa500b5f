// What the test programs in tools/ share: the JSON-lines record that a test
// reads back while the program still runs. Header only; a tool that uses it
// adds the tools/ folder to its include path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace ravo::tools {

// Appends `line` with its wall-clock time "t" (ms since 1970) to `record`.
// Opened and closed per line, so a reader always sees whole lines.
inline void AppendJsonLine(const std::string& record, nlohmann::json line) {
  line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  const std::string text = line.dump() + "\n";
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Lower-case hex of `size` bytes.
inline std::string HexBytes(const void* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

}  // namespace ravo::tools
