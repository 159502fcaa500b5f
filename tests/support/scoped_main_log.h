// Points the program's main log at a file for a fixture's life (truncated on
// start) and detaches it afterwards, so no later test writes into a removed folder.
#pragma once

#include <filesystem>
#include <utility>

#include "foundation/logger.h"

namespace ravo::test {

class ScopedMainLog {
 public:
  explicit ScopedMainLog(std::filesystem::path file) : file_(std::move(file)) {
    Logger::Instance().SetPath(file_);
    Logger::Instance().Open(true);
  }
  ~ScopedMainLog() {
    Logger::Instance().SetPath({});
    Logger::Instance().Open(false);
  }
  ScopedMainLog(const ScopedMainLog&) = delete;
  ScopedMainLog& operator=(const ScopedMainLog&) = delete;

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace ravo::test
