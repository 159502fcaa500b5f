// Points one category of the process-wide category log at a file for a
// fixture's life and detaches it afterwards, so no later test writes into a
// removed folder. A sink the category had before (say from InitYorl) is dropped.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "foundation/category_logger.h"

namespace ravo::test {

class ScopedCategorySink {
 public:
  ScopedCategorySink(std::string category, std::filesystem::path file)
      : category_(std::move(category)), file_(std::move(file)) {
    std::filesystem::create_directories(file_.parent_path());
    auto logger = CategoryLogger::Instance();
    logger->RemoveFileSink(category_);
    logger->AddFileSink(category_, file_);
    logger->SetLevel(kCategoryInfo);
  }
  ~ScopedCategorySink() { CategoryLogger::Instance()->RemoveFileSink(category_); }
  ScopedCategorySink(const ScopedCategorySink&) = delete;
  ScopedCategorySink& operator=(const ScopedCategorySink&) = delete;

  const std::filesystem::path& path() const { return file_; }

 private:
  std::string category_;
  std::filesystem::path file_;
};

}  // namespace ravo::test
